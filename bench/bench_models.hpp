#pragma once

// The conventional rock-salt cell the benchmarks expand into their supercells.

#include "model/records.hpp"

namespace orv_bench {

// Four Na+ sites first, then four Cl- sites, in a cube of side 5.64 A.
inline orv::ReadyModel rock_salt_cell() {
    orv::ReadyModel m;
    const orv::Real a = 5.64L;
    m.lattice.a = {a, 0, 0};
    m.lattice.b = {0, a, 0};
    m.lattice.c = {0, 0, a};
    const orv::Real na[4][3] = {{0, 0, 0}, {0, .5L, .5L}, {.5L, 0, .5L}, {.5L, .5L, 0}};
    const orv::Real cl[4][3] = {{.5L, 0, 0}, {0, .5L, 0}, {0, 0, .5L}, {.5L, .5L, .5L}};
    for (const auto& p : na) {
        m.atoms.push_back({"Na", 1, p[0], p[1], p[2]});
    }
    for (const auto& p : cl) {
        m.atoms.push_back({"Cl", -1, p[0], p[1], p[2]});
    }
    return m;
}

} // namespace orv_bench
