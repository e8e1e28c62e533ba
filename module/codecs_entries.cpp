/*
 * Builds the Python result dict of each candidate entry, reusing the immutable Python objects that
 * neighboring entries have in common. One writer lives for the length of a call and walks the
 * entries in order. For each entry it first brings its cached layout and primary candidate up to
 * date, then assembles fresh dicts and lists around the cached strings and numbers. The caches are
 * keyed by address, so they pay off when entries with the same primary or layout follow one
 * another. Entries without a primary or layout take a separate, uncached path.
 */
#include "module/codecs_entries.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "module/codecs_results.hpp"

namespace orvpy {

namespace ss = orv::solve_steps;

namespace {

// Takes a new reference, or raises the pending Python error when there is none.
py::object own(PyObject* object) {
    // A null result means the C API call has already set a Python error, so this must run right
    // after that call, before another one can disturb the error.
    if (object == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(object);
}

// Interned strings let dict operations match a key by identity before comparing text.
py::object key(const char* text) {
    return own(PyUnicode_InternFromString(text));
}

// PyDict_SetItem takes its own references to key and value, so callers may pass the pointer of a
// temporary that dies at the end of the statement.
void put(PyObject* dict, const py::object& k, PyObject* value) {
    if (PyDict_SetItem(dict, k.ptr(), value) < 0) {
        throw py::error_already_set();
    }
}

// A new list of shared items.
template <typename Items> py::object list_of(const Items& items) {
    py::object list = own(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        // PyList_SET_ITEM steals a reference, so each item gets a new one first; without it the
        // list and the cache would both release the same reference. Every item must hold an
        // object, since Py_NewRef does not accept null.
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i].ptr()));
    }
    return list;
}

// Members of the writer rather than statics, so these references are dropped when the call ends.
struct Keys {
    py::object candidate_index = key("candidate_index");
    py::object energy = key("energy");
    py::object candidate_indices = key("candidate_indices");
    py::object candidate_labels = key("candidate_labels");
    py::object snapshot = key("snapshot");
    py::object structure = key("structure");
    py::object label = key("label");
    py::object title = key("title");
    py::object lattice = key("lattice");
    py::object sites = key("sites");
    py::object fractional_coordinates = key("fractional_coordinates");
    std::array<py::object, 3> axes{key("a"), key("b"), key("c")};
    py::object kind = key("kind");
    py::object x = key("x");
    py::object y = key("y");
    py::object z = key("z");
    py::object oxidation = key("oxidation");
};

// Holds the caches for one pass over the entries. Layouts and primaries are recognised by address,
// so they must stay alive and unchanged while the writer is in use.
class EntryWriter {
public:
    py::object write(const ss::CandidateEnergyEntry& entry) {
        if (!entry.primary || !entry.primary->layout) {
            return plain(entry);
        }
        // Must come first: structure() and the primary_ members read below rely on the caches that
        // this call selects.
        use_primary(*entry.primary);
        py::object energy = own(PyFloat_FromDouble(static_cast<double>(entry.energy)));
        // The primary's own entry reuses the cached int. With a primary index of 7, entry 7 shares
        // that object and entry 9 gets a new one.
        py::object index = entry.candidate_index == entry.primary->candidate_index
                               ? primary_index_
                               : own(PyLong_FromUnsignedLongLong(entry.candidate_index));

        py::object snapshot = own(PyDict_New());
        put(snapshot.ptr(), keys_.structure, structure(entry).ptr());
        put(snapshot.ptr(), keys_.energy, energy.ptr());
        put(snapshot.ptr(), keys_.label, primary_label_.ptr());

        py::object out = own(PyDict_New());
        put(out.ptr(), keys_.candidate_index, index.ptr());
        put(out.ptr(), keys_.energy, energy.ptr());
        put(out.ptr(), keys_.candidate_indices, list_of(primary_indices_).ptr());
        put(out.ptr(), keys_.candidate_labels, list_of(primary_labels_).ptr());
        put(out.ptr(), keys_.snapshot, snapshot.ptr());
        return out;
    }

private:
    // An entry made by hand, outside any search.
    static py::object plain(const ss::CandidateEnergyEntry& entry) {
        py::dict d;
        d["candidate_index"] = entry.candidate_index;
        d["energy"] = static_cast<double>(entry.energy);
        d["candidate_indices"] = py::list();
        d["candidate_labels"] = py::list();
        // With no layout to draw on, the entry builds its own snapshot and the general snapshot
        // codec writes it.
        d["snapshot"] = make_candidate_snapshot_dict(entry.snapshot());
        return d;
    }

    // The returned reference stays valid through later insertions, because std::map does not move
    // its nodes.
    const py::object& text(const std::string& value) {
        auto found = texts_.find(value);
        if (found == texts_.end()) {
            // A null error mode means strict decoding, so invalid UTF-8 raises. The map is touched
            // only after decoding succeeds and therefore never holds an empty object.
            py::object made = own(
                PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr));
            found = texts_.emplace(value, std::move(made)).first;
        }
        return found->second;
    }

    void use_layout(const ss::EntryLayout& layout) {
        if (&layout == layout_) {
            return;
        }
        layout_ = &layout;
        title_ = text(layout.base.title);
        fractional_ = py::bool_(layout.base.fractional_coordinates);
        const std::array<const std::array<orv::Real, 3>*, 3> rows{
            &layout.base.lattice.a, &layout.base.lattice.b, &layout.base.lattice.c};
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t k = 0; k < 3; ++k) {
                lattice_[r][k] = own(PyFloat_FromDouble(static_cast<double>((*rows[r])[k])));
            }
        }
        const std::size_t n = layout.base.sites.size();
        // Inverts pooled_sites, which maps slot to site, into a lookup from site to slot. With
        // four sites and pooled_sites {2, 0}, the result is {1, -1, 0, -1}.
        pooled_slot_.assign(n, -1);
        for (std::size_t j = 0; j < layout.pooled_sites.size(); ++j) {
            pooled_slot_[layout.pooled_sites[j]] = static_cast<std::int64_t>(j);
        }
        // Old templates must go, because they hold the kinds and coordinates of the previous
        // layout. The strings in texts_ do not depend on a layout and are kept.
        coordinates_.assign(n, {});
        templates_.assign(n, {});
        for (std::size_t i = 0; i < n; ++i) {
            const orv::StructureSite& site = layout.base.sites[i];
            coordinates_[i] = {own(PyFloat_FromDouble(static_cast<double>(site.x))),
                               own(PyFloat_FromDouble(static_cast<double>(site.y))),
                               own(PyFloat_FromDouble(static_cast<double>(site.z)))};
        }
    }

    // The site dict in one of its states, made the first time it is needed; entries copy it.
    PyObject* site_template(std::size_t site, std::uint8_t state) {
        // The pointer returned is borrowed from templates_, so callers must copy the dict and
        // neither release nor change it.
        std::vector<py::object>& made = templates_[site];
        if (state >= made.size()) {
            // Grows just far enough to index the state: state 2 on an empty vector gives three
            // places, with 0 and 1 left null until they are needed.
            made.resize(static_cast<std::size_t>(state) + 1);
        }
        if (!made[state]) {
            const std::int64_t slot = pooled_slot_[site];
            const orv::StructureSite& base = layout_->base.sites[site];
            // states is indexed by pooled slot, not by site, and the state must be a valid index
            // within that slot. A site that is not pooled keeps the kind and charge of the base
            // structure.
            const std::string& kind =
                slot < 0 ? base.kind : layout_->states[static_cast<std::size_t>(slot)][state].kind;
            const orv::Real oxidation =
                slot < 0 ? base.oxidation
                         : layout_->states[static_cast<std::size_t>(slot)][state].oxidation;
            py::object d = own(PyDict_New());
            put(d.ptr(), keys_.kind, text(kind).ptr());
            put(d.ptr(), keys_.x, coordinates_[site][0].ptr());
            put(d.ptr(), keys_.y, coordinates_[site][1].ptr());
            put(d.ptr(), keys_.z, coordinates_[site][2].ptr());
            put(d.ptr(), keys_.oxidation,
                own(PyFloat_FromDouble(static_cast<double>(oxidation))).ptr());
            made[state] = std::move(d);
        }
        return made[state].ptr();
    }

    void use_primary(const ss::EntryPrimary& primary) {
        // Runs before the early return and may itself do nothing: a new primary on the same layout
        // keeps the site templates and refreshes only the members below.
        use_layout(*primary.layout);
        if (&primary == primary_) {
            return;
        }
        primary_ = &primary;
        primary_index_ = own(PyLong_FromUnsignedLongLong(primary.candidate_index));
        primary_indices_.clear();
        for (std::int32_t index : primary.candidate_indices) {
            primary_indices_.push_back(own(PyLong_FromLong(index)));
        }
        primary_labels_.clear();
        for (const std::string& label : primary.candidate_labels) {
            primary_labels_.push_back(text(label));
        }
        primary_label_ = text(primary.label);
    }

    py::object structure(const ss::CandidateEnergyEntry& entry) {
        const std::size_t n = layout_->base.sites.size();
        py::object sites = own(PyList_New(static_cast<Py_ssize_t>(n)));
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t slot = pooled_slot_[i];
            // Sites that are not pooled use state 0, and so do pooled sites beyond the end of
            // site_states. With two recorded states, slot 3 falls back to 0.
            const std::uint8_t state =
                slot >= 0 && static_cast<std::size_t>(slot) < entry.site_states.size()
                    ? entry.site_states[static_cast<std::size_t>(slot)]
                    : 0;
            // A copy of a dict of strs and floats shares them and is not tracked by the GC.
            PyObject* site = PyDict_Copy(site_template(i, state));
            if (site == nullptr) {
                throw py::error_already_set();
            }
            // PyDict_Copy returned a new reference, which the list takes over here. If a later
            // copy fails, the list releases the sites already placed.
            PyList_SET_ITEM(sites.ptr(), static_cast<Py_ssize_t>(i), site);
        }
        py::object lattice = own(PyDict_New());
        for (std::size_t r = 0; r < 3; ++r) {
            // The three axis lists are new for each entry, while the floats inside them are
            // shared.
            put(lattice.ptr(), keys_.axes[r], list_of(lattice_[r]).ptr());
        }
        py::object out = own(PyDict_New());
        put(out.ptr(), keys_.title, title_.ptr());
        put(out.ptr(), keys_.lattice, lattice.ptr());
        put(out.ptr(), keys_.sites, sites.ptr());
        put(out.ptr(), keys_.fractional_coordinates, fractional_.ptr());
        return out;
    }

    Keys keys_;
    std::map<std::string, py::object> texts_; // one str per distinct kind, label or title

    const ss::EntryLayout* layout_ = nullptr;
    py::object title_;
    py::object fractional_;
    std::array<std::array<py::object, 3>, 3> lattice_; // a, b, c
    std::vector<std::int64_t> pooled_slot_; // per site: its pooled index, -1 when not pooled
    std::vector<std::array<py::object, 3>> coordinates_;
    std::vector<std::vector<py::object>> templates_; // per site, per state

    const ss::EntryPrimary* primary_ = nullptr;
    py::object primary_index_;
    std::vector<py::object> primary_indices_;
    std::vector<py::object> primary_labels_;
    py::object primary_label_;
};

} // namespace

// The caller must hold the GIL. An empty vector gives an empty list, and an exception partway
// releases the list with the entries written so far.
py::list make_entry_dicts(const std::vector<ss::CandidateEnergyEntry>& entries) {
    EntryWriter writer;
    py::object out = own(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // release() hands over the reference that PyList_SET_ITEM steals; otherwise the
        // temporary's destructor would drop it too.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                        writer.write(entries[i]).release().ptr());
    }
    return py::reinterpret_steal<py::list>(out.release());
}

} // namespace orvpy
