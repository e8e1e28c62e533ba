#pragma once

// Models, rules and probes shared by the generalised swap-loop tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "search/swap_loops/generalized_swap_loop.hpp"
#include "tests/cpp/swap_loop_fixtures.hpp"

namespace gswap_fixtures {

using orv::ReadyModel;
using orv::Real;
using orv::solve_steps::CacheStats;
using orv::solve_steps::GeneralizedSwapOptions;
using orv::solve_steps::GeneralizedSwapResult;
using orv::solve_steps::SiteGroupRule;
using swap_fixtures::full_total;

inline const char* const kBeforeStartLine =
    "[GENERALIZED_SWAP] time budget exhausted before next start";
inline const char* const kDuringSearchLine =
    "[GENERALIZED_SWAP] time budget exhausted during local search";

// Rock salt doubled along a (16 sites): Na at 0-3 and 8-11, Cl at 4-7 and 12-15. The canonical
// fill puts Mg on sites 0 and 1 and O on sites 4 and 5, neighbours with room to improve.
inline ReadyModel clustered_ready() {
    ReadyModel m = orv_test::rock_salt_model();
    m.supercell_expansion = {2, 1, 1};
    m.recipes = {swap_fixtures::recipe("Na", 1, {{"Mg", 2, 2}}),
                 swap_fixtures::recipe("Cl", -1, {{"O", -2, 2}})};
    return m;
}

inline SiteGroupRule rule(const char* name, const char* source, std::vector<std::string> allowed,
                          std::vector<std::uint64_t> indices = {}) {
    return {name, source, std::move(allowed), std::move(indices)};
}

// Cations and anions in their own groups, each kind with its usual charge; one start.
inline GeneralizedSwapOptions charged_options() {
    GeneralizedSwapOptions o;
    o.site_groups = {rule("cation", "Na", {"Na", "Mg"}), rule("anion", "Cl", {"Cl", "O"})};
    o.element_charges = {{"Na", 1}, {"Mg", 2}, {"Cl", -1}, {"O", -2}};
    o.number_starts = 1;
    return o;
}

// Rock salt 2 x 2 x 2 (64 sites) with eight Mg among the 32 cations, the cations one group
// (wide_options): every scan prices 8 x 24 = 192 pairs, enough to pass check points inside it.
inline ReadyModel wide_ready() {
    ReadyModel m = orv_test::rock_salt_model();
    m.supercell_expansion = {2, 2, 2};
    m.recipes = {swap_fixtures::recipe("Na", 1, {{"Mg", 2, 8}})};
    return m;
}

inline GeneralizedSwapOptions wide_options() {
    GeneralizedSwapOptions o;
    o.site_groups = {rule("cation", "Na", {"Na", "Mg"})};
    o.element_charges = {{"Na", 1}, {"Mg", 2}};
    o.number_starts = 1;
    return o;
}

inline constexpr int kWidePairsPerScan = 192;

// Counts its calls; answers true from call `cancel_at` on (never when 0) and sleeps `sleep` on
// call `sleep_at`, so that a budget runs out at a chosen check point.
struct CallProbe {
    int calls = 0;
    int cancel_at = 0;
    int sleep_at = 0;
    std::chrono::milliseconds sleep{0};
    std::function<bool()> callback() {
        return [this] {
            ++calls;
            if (calls == sleep_at) {
                std::this_thread::sleep_for(sleep);
            }
            return cancel_at > 0 && calls >= cancel_at;
        };
    }
};

// The moves of one start, in commit order.
inline std::vector<orv::solve_steps::AcceptedMove> moves_of(const GeneralizedSwapResult& r,
                                                            std::int32_t start) {
    std::vector<orv::solve_steps::AcceptedMove> out;
    for (const auto& m : r.accepted) {
        if (m.start_index == start) {
            out.push_back(m);
        }
    }
    return out;
}

inline std::vector<std::int32_t> start_indices(const GeneralizedSwapResult& r) {
    std::vector<std::int32_t> out;
    for (const auto& s : r.starts) {
        out.push_back(s.start_index);
    }
    return out;
}

} // namespace gswap_fixtures
