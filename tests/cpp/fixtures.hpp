#pragma once

// Small crystals shared by the C++ tests.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/records.hpp"

namespace orv_test {

using orv::Real;

// Names the instances of a parameter table after its `name` column.
struct ByName {
    template <class P> std::string operator()(const ::testing::TestParamInfo<P>& p) const {
        return p.param.name;
    }
};

inline constexpr Real kRockSaltA = 5.64L;

// e^2 / (4 pi eps0) in eV angstrom (CODATA), written out here rather than taken from the code.
inline constexpr Real kCoulomb = 14.39964547058623L;
// Textbook Madelung constants, per ion pair with r0 the nearest-neighbour distance.
inline constexpr Real kMadelungRockSalt = 1.747565L;
inline constexpr Real kMadelungCaesiumChloride = 1.762675L;

inline orv::Lattice cubic_lattice(Real a) {
    orv::Lattice cell;
    cell.a = {a, 0, 0};
    cell.b = {0, a, 0};
    cell.c = {0, 0, a};
    return cell;
}

// Conventional rock-salt cell: the four Na sites first, then the four Cl sites.
inline const std::array<std::array<Real, 3>, 4>& rock_salt_cation_sites() {
    static const std::array<std::array<Real, 3>, 4> sites{
        {{0, 0, 0}, {0, .5L, .5L}, {.5L, 0, .5L}, {.5L, .5L, 0}}};
    return sites;
}

inline const std::array<std::array<Real, 3>, 4>& rock_salt_anion_sites() {
    static const std::array<std::array<Real, 3>, 4> sites{
        {{.5L, 0, 0}, {0, .5L, 0}, {0, 0, .5L}, {.5L, .5L, .5L}}};
    return sites;
}

inline orv::ReadyModel rock_salt_model(Real a = kRockSaltA) {
    orv::ReadyModel model;
    model.lattice = cubic_lattice(a);
    model.output_prefix = "NaCl";
    for (const auto& p : rock_salt_cation_sites()) {
        model.atoms.push_back({"Na", 1, p[0], p[1], p[2]});
    }
    for (const auto& p : rock_salt_anion_sites()) {
        model.atoms.push_back({"Cl", -1, p[0], p[1], p[2]});
    }
    return model;
}

inline orv::StructureModel rock_salt_structure(Real a = kRockSaltA) {
    orv::StructureModel s;
    s.title = "NaCl";
    s.lattice = cubic_lattice(a);
    for (const auto& p : rock_salt_cation_sites()) {
        s.sites.push_back({"Na", p[0], p[1], p[2], 1});
    }
    for (const auto& p : rock_salt_anion_sites()) {
        s.sites.push_back({"Cl", p[0], p[1], p[2], -1});
    }
    return s;
}

struct Species {
    const char* kind;
    Real oxidation;
};

// Two conventional rock-salt cells side by side along a (16 sites, built by hand rather than
// through the supercell code under test): cell 0's eight sites, then cell 1's, each cell in the
// order of rock_salt_structure. `kinds` gives the species of the 16 sites in that order.
inline orv::StructureModel rock_salt_pair_structure(const std::vector<Species>& kinds,
                                                    Real a = kRockSaltA) {
    orv::StructureModel s;
    s.title = "pair";
    s.lattice = cubic_lattice(a);
    s.lattice.a = {2 * a, 0, 0};
    std::size_t next = 0;
    for (int cell = 0; cell < 2; ++cell) {
        for (const auto* group : {&rock_salt_cation_sites(), &rock_salt_anion_sites()}) {
            for (const auto& p : *group) {
                const Species& sp = kinds.at(next++);
                s.sites.push_back({sp.kind, (p[0] + cell) / 2, p[1], p[2], sp.oxidation});
            }
        }
    }
    return s;
}

// A charge-neutral mixed arrangement on the 16-site pair of cells: Na+, Mg2+ and an empty
// cation (charge 0) on the cation sublattice, Cl-, O2- and an empty anion on the anion one.
inline orv::StructureModel mixed_rock_salt_structure() {
    const Species na{"Na", 1}, mg{"Mg", 2}, xc{"Xc", 0};
    const Species cl{"Cl", -1}, o{"O", -2}, xa{"Xa", 0};
    return rock_salt_pair_structure({
        na, mg, xc, na, //
        cl, o, xa, cl,  //
        mg, na, xc, na, //
        o, cl, cl, xa,  //
    });
}

} // namespace orv_test
