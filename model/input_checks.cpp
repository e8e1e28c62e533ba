/*
 * Turns bad numbers and oversized requests into readable errors. The finite checks walk a lattice,
 * site list or whole model in a fixed order and throw std::runtime_error at the first NaN or
 * infinity, naming the entry through entry_name and the value through non_finite_message. The size
 * helpers supply the other half: they read the machine's memory limits, count supercell sites,
 * multiply without overflow and word the refusal, while the comparison itself is left to the
 * caller. Nothing here keeps state between calls.
 */
#include "model/input_checks.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace orv {

namespace {

// Only a non-finite value is ever reported, so three spellings cover every case.
std::string spell_non_finite(Real value) {
    // NaN has to be caught first: it compares false with everything, so the sign test below would
    // spell it "-inf".
    if (std::isnan(value)) {
        return "nan";
    }
    return value > 0 ? "inf" : "-inf";
}

const char* const kAxes[3] = {"a", "b", "c"};

// Tests x, y, z in that order and throws at the first bad one; the message is put together only
// then, so entries that pass cost no formatting here.
void require_finite_position(Real x, Real y, Real z, const std::string& kind,
                             const std::string& owner, std::size_t index) {
    const Real values[3] = {x, y, z};
    const char* const names[3] = {"x", "y", "z"};
    for (int axis = 0; axis < 3; ++axis) {
        if (!std::isfinite(values[axis])) {
            throw std::runtime_error(
                non_finite_message(entry_name(owner, index, kind), names[axis], values[axis]));
        }
    }
}

void require_finite_oxidation(Real oxidation, const std::string& kind, const std::string& owner,
                              std::size_t index) {
    if (!std::isfinite(oxidation)) {
        throw std::runtime_error(
            non_finite_message(entry_name(owner, index, kind), "oxidation", oxidation));
    }
}

} // namespace

std::string entry_name(const std::string& owner, std::size_t index, const std::string& kind) {
    return owner + " " + std::to_string(index) + " (" + kind + ")";
}

std::string non_finite_message(const std::string& field, const std::string& part, Real value) {
    return field + " has a non-finite " + part + ": " + spell_non_finite(value);
}

void require_finite(const std::array<Real, 3>& v, const std::string& field, const char* part) {
    for (Real x : v) {
        require_finite(x, field, part);
    }
}

// `prefix` is joined directly to "lattice vector", so it must bring its own trailing space.
void require_finite_lattice(const Lattice& lattice, const std::string& prefix) {
    const std::array<Real, 3>* vectors[3] = {&lattice.a, &lattice.b, &lattice.c};
    for (int i = 0; i < 3; ++i) {
        for (Real x : *vectors[i]) {
            if (!std::isfinite(x)) {
                throw std::runtime_error(
                    non_finite_message(prefix + "lattice vector " + kAxes[i], "component", x));
            }
        }
    }
}

void require_finite_sites(const std::vector<StructureSite>& sites, const std::string& owner,
                          SiteValues values) {
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const StructureSite& s = sites[i];
        // Both tests exclude one value of the enum, so coordinates_and_oxidation passes each of
        // them and gets both checks, position first.
        if (values != SiteValues::oxidation) {
            require_finite_position(s.x, s.y, s.z, s.kind, owner, i);
        }
        if (values != SiteValues::coordinates) {
            require_finite_oxidation(s.oxidation, s.kind, owner, i);
        }
    }
}

void require_finite_structure(const StructureModel& structure) {
    require_finite_lattice(structure.lattice);
    require_finite_sites(structure.sites, "site", SiteValues::coordinates_and_oxidation);
}

void require_finite_ready_model(const ReadyModel& model) {
    require_finite_lattice(model.lattice);
    for (std::size_t i = 0; i < model.atoms.size(); ++i) {
        const ReadyAtom& a = model.atoms[i];
        require_finite_position(a.x, a.y, a.z, a.kind, "atom", i);
        require_finite_oxidation(a.oxidation, a.kind, "atom", i);
    }
    require_finite(model.chop_level, "chop_level");
    for (std::size_t r = 0; r < model.recipes.size(); ++r) {
        const ReadyRecipe& recipe = model.recipes[r];
        // Recipes and their rows carry `from` and `to` in place of `kind`, so
        // require_finite_oxidations cannot take them and the checks are written out.
        if (!std::isfinite(recipe.oxidation)) {
            throw std::runtime_error(non_finite_message(entry_name("recipe", r, recipe.from),
                                                        "oxidation", recipe.oxidation));
        }
        for (std::size_t m = 0; m < recipe.modifications.size(); ++m) {
            const RecipeModification& row = recipe.modifications[m];
            if (!std::isfinite(row.oxidation)) {
                // A bad third row of the first recipe is named "recipe 0 modification 2 (<to>)".
                const std::string owner = "recipe " + std::to_string(r) + " modification";
                throw std::runtime_error(
                    non_finite_message(entry_name(owner, m, row.to), "oxidation", row.oxidation));
            }
        }
    }
}

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 for a value it cannot supply; cast to unsigned, that would become an
    // enormous size, hence the sign test before the casts.
    if (pages > 0 && page_size > 0) {
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
    return 0;
}

std::uint64_t address_space_limit_bytes() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return static_cast<std::uint64_t>(limit.rlim_cur);
    }
    return 0;
}

std::uint64_t memory_limit_bytes() {
    // Zero means unknown, both in the two readings and in `smallest` before one is found. With 16
    // GiB installed and an 8 GiB address-space limit, the result is 2 GiB.
    std::uint64_t smallest = 0;
    for (std::uint64_t known : {physical_memory_bytes(), address_space_limit_bytes()}) {
        if (known != 0) {
            smallest = smallest == 0 ? known : std::min(smallest, known);
        }
    }
    return smallest == 0 ? std::numeric_limits<std::uint64_t>::max() : smallest / 4;
}

// Exact below 2^64; three significant digits beyond, where no count is meant literally.
std::string budget_amount(Real amount) {
    // The range test also guards the cast, which is undefined for values outside uint64. NaN and
    // negative amounts fail it and are printed by snprintf; 2^64 itself comes out as 1.84e+19.
    if (amount >= 0 && amount < 18446744073709551616.0L) {
        return std::to_string(static_cast<std::uint64_t>(amount));
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3Lg", amount);
    return text;
}

std::string budget_message(const std::string& what, Real amount, const char* unit, Real limit) {
    return what + " would need " + budget_amount(amount) + " " + unit +
           ", more than the limit of " + budget_amount(limit) + " " + unit;
}

std::string size_limit_message(const std::string& what, Real limit, const char* unit) {
    return what + " is larger than the limit of " + budget_amount(limit) + " " + unit;
}

std::optional<std::int64_t> checked_product(std::initializer_list<std::int64_t> factors) {
    std::int64_t product = 1;
    for (std::int64_t f : factors) {
        // The builtin reports overflow instead of invoking undefined behaviour, and the wrapped
        // value it stores is dropped by returning at once. An empty list gives 1.
        if (__builtin_mul_overflow(product, f, &product)) {
            return std::nullopt;
        }
    }
    return product;
}

Real supercell_site_need(const ReadyModel& model) {
    const auto& e = model.supercell_expansion;
    // Without this test two negative factors would cancel: (-2, -2, 1) would count as 4 cells.
    // Each factor is converted before multiplying, so no integer product can overflow; (2, 2, 3)
    // with 10 atoms gives 120.
    if (e[0] < 1 || e[1] < 1 || e[2] < 1) {
        return 0;
    }
    return static_cast<Real>(e[0]) * static_cast<Real>(e[1]) * static_cast<Real>(e[2]) *
           static_cast<Real>(model.atoms.size());
}

} // namespace orv
