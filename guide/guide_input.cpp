#include "guide/guide_input.hpp"

namespace orv {

Real charge_of(const ChargeMap& charges, const std::string& kind) {
    for (const auto& entry : charges.values) {
        if (entry.kind == kind) {
            return entry.oxidation;
        }
    }
    return 0;
}

} // namespace orv
