#pragma once

// Dictionary forms of the records that many module functions share. Readers follow a fixed read
// order (it decides which failure a caller sees first); writers insert keys in a fixed order.
// Where two callers differ only in a message or a key order, the shared piece takes it as an
// argument.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "guide/guide_input.hpp"
#include "model/energy_cache.hpp"
#include "model/records.hpp"
#include "search/enumerate/energy_table.hpp"
#include "search/enumerate/search_space.hpp"

namespace orvpy {

namespace py = pybind11;
namespace ss = orv::solve_steps;

std::string require_string(const py::dict& d, const char* key);
orv::Real require_long_double(const py::dict& d, const char* key);
std::int32_t require_int(const py::dict& d, const char* key);

// Reads an optional key into `target`, converting to the target's type; absent keys keep it.
template <typename T> void read_optional(const py::dict& d, const char* key, T& target) {
    if (d.contains(key)) {
        target = d[key].template cast<T>();
    }
}

// Nested values: a dict is used as it is, anything else goes through dict() / list().
py::dict as_dict(const py::handle& value);
py::list as_list(const py::handle& value);

// Raises the binding library's TypeError when the object is not a sequence.
py::sequence as_sequence(const py::handle& value);

// Each entry of a list of records goes through mapping conversion and `parse`, appended in order.
template <typename Record, typename Parse>
void append_records(const py::handle& list, std::vector<Record>& target, Parse&& parse) {
    for (const auto& entry : as_list(list)) {
        target.push_back(parse(as_dict(entry)));
    }
}

// The same for an optional key; an absent key keeps `target`.
template <typename Record, typename Parse>
void read_optional_records(const py::dict& d, const char* key, std::vector<Record>& target,
                           Parse&& parse) {
    if (d.contains(key)) {
        append_records(d[key], target, parse);
    }
}

// Exactly three elements, converted in order; `length_message` names the caller's argument.
template <typename T>
std::array<T, 3> parse_length3(const py::handle& value, const char* length_message) {
    py::sequence seq = as_sequence(value);
    if (seq.size() != 3) {
        throw std::runtime_error(length_message);
    }
    return {seq[0].template cast<T>(), seq[1].template cast<T>(), seq[2].template cast<T>()};
}

std::array<orv::Real, 3> parse_vec3(const py::handle& value,
                                    const char* length_message = "Expected length-3 sequence");

// One value per element, narrowed to double.
template <std::size_t N> py::list make_real_list(const std::array<orv::Real, N>& values) {
    py::list out;
    for (orv::Real x : values) {
        out.append(static_cast<double>(x));
    }
    return out;
}

// One entry per item, in order, each as `write` makes it.
template <typename Items, typename Write> py::list make_list(const Items& items, Write&& write) {
    py::list out;
    for (const auto& item : items) {
        out.append(write(item));
    }
    return out;
}

orv::Lattice parse_lattice(const py::dict& d);
py::dict make_lattice_dict(const orv::Lattice& lattice);

// The shared structure dict lists a site's oxidation last; the swap-loop result lists it right
// after the kind, as the ready dict's atoms do.
enum class SiteKeyOrder { oxidation_last, oxidation_after_kind };

orv::StructureSite parse_site(const py::dict& d);
orv::StructureModel parse_structure_model(const py::dict& d);
py::dict make_structure_dict(const orv::StructureModel& structure,
                             SiteKeyOrder order = SiteKeyOrder::oxidation_last);

// {"kind", "count"} entries, both keys required.
orv::CompositionEntry parse_composition_entry(const py::dict& d);
py::list make_composition_list(const std::vector<orv::CompositionEntry>& entries);

// A ready dict's recipes take "from_kind" before "from", and a row's "kind" when it has no "to";
// a lone recipe for decoding names its keys exactly.
enum class RecipeKeys { with_alternatives, exact };

orv::ReadyRecipe parse_ready_recipe(const py::dict& d, RecipeKeys keys);
// Modification rows; the allocation result counts them under "number", the ready dict "count".
py::list make_modification_list(const std::vector<orv::RecipeModification>& rows,
                                const char* count_key);

orv::ReadyModel parse_ready_model(const py::dict& d);
py::dict make_ready_dict(const orv::ReadyModel& model);

orv::EnergyTableStats parse_energy_table(const py::dict& d);
py::dict make_energy_table_dict(const orv::EnergyTableStats& table);

// The swap probe leaves out the real and point incremental-update counters, which it never
// moves; every other writer has all thirteen, in the record's field order.
enum class CacheStatsKeys { all, without_real_point_updates };

py::dict make_cache_stats_dict(const ss::CacheStats& stats,
                               CacheStatsKeys keys = CacheStatsKeys::all);

// One recipe's entry of a search space, as both the analysis and the solve result write it.
py::dict make_search_space_entry_dict(const orv::RecipeSearchSummary& entry);

orv::ChargeMap parse_charge_map(const py::dict& d);
orv::RecipeSpec parse_recipe_spec(const py::dict& d);
py::dict make_recipe_spec_dict(const orv::RecipeSpec& spec);

// A 3 x 4 matrix given as rows; the two messages name the caller's argument.
orv::SymmetryOperation parse_symmetry_operation(const py::handle& matrix,
                                                const char* row_count_message,
                                                const char* column_count_message);
py::list make_symmetry_operation_rows(const orv::SymmetryOperation& operation);
py::list make_symmetry_operations_list(const std::vector<orv::SymmetryOperation>& operations);

} // namespace orvpy
