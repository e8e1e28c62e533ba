#pragma once

// The entries a window evaluation keeps, one per priced arrangement. An entry holds only what
// differs from one arrangement to the next (its energy and the state of every pooled site, one
// byte each); the primary candidate and the supercell are shared, and the structure is made only
// when someone asks for it. The keeper stops appending once the entries, with what their result
// dicts will take, would pass a memory bound: its own, or its part of a pool that the searches
// running at once share.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "search/enumerate/entry_memory.hpp"
#include "search/enumerate/search_space.hpp"

namespace orv::solve_steps {
inline namespace enumerate {

struct CandidateSnapshot {
    StructureModel structure;
    Real energy = 0;
    std::string label;
};

struct SiteState {
    std::string kind;
    Real oxidation = 0;
};

// What every entry of one search shares.
struct EntryLayout {
    // The supercell as a candidate structure before any relabelling (see CandidateBlueprint).
    StructureModel base;
    // The only sites an arrangement changes, ascending.
    std::vector<std::uint64_t> pooled_sites;
    // Per pooled site: the states it has taken so far; index 0 is its state in `base`.
    std::vector<std::vector<SiteState>> states;
};

// The primary candidate that every leaf priced under it shares.
struct EntryPrimary {
    std::uint64_t candidate_index = 0;
    std::vector<std::int32_t> candidate_indices;
    std::vector<std::string> candidate_labels;
    std::string label; // "<output_prefix>::candidate_<index>"
    std::shared_ptr<const EntryLayout> layout;
};

struct CandidateEnergyEntry {
    std::uint64_t candidate_index = 0;
    Real energy = 0;
    std::shared_ptr<const EntryPrimary> primary;
    // Per pooled site of the layout, in its order: the index of the site's state.
    std::vector<std::uint8_t> site_states;

    // Those of the primary candidate; empty for a default entry.
    const std::vector<std::int32_t>& candidate_indices() const;
    const std::vector<std::string>& candidate_labels() const;
    const std::string& label() const;
    // The arrangement's structure, made from the shared base.
    StructureModel structure() const;
    CandidateSnapshot snapshot() const;
};

inline constexpr std::uint64_t kNoEntryBound = std::numeric_limits<std::uint64_t>::max();

// What one kept entry takes: the core's record and the result dict the module writes for it.
std::uint64_t kept_entry_bytes(std::size_t sites, std::size_t pooled_sites, std::size_t indices,
                               std::size_t labels);

// Bytes of kept entries whose result dicts the module surely writes within `seconds`.
std::uint64_t entry_bytes_written_within(Real seconds);

// How many of the first entries fit in `bytes`.
std::size_t entries_within(const std::vector<CandidateEnergyEntry>& entries, std::uint64_t bytes);

// What the entries take by kept_entry_bytes, all together.
std::uint64_t entries_bytes(const std::vector<CandidateEnergyEntry>& entries);

// Makes the entries of one search (or of one evaluation called on its own), in order, until the
// bound would be passed; from then on it keeps none.
class EntryKeeper {
public:
    explicit EntryKeeper(const ReadyModel& model, std::uint64_t bound_bytes = kNoEntryBound);
    // Draws on `pool`; its share opens with the first entry.
    EntryKeeper(const ReadyModel& model, EntryMemoryPool& pool);

    // False when the entry would pass the bound: nothing is appended then or ever after.
    bool keep(std::vector<CandidateEnergyEntry>& entries, const CandidateWindowEntry& primary,
              const std::string& label, Real energy, const StructureModel& structure);

    // The bound the entries are kept under; with a pool, its capacity when the keeper was made,
    // or the keeper's part of it once the keeper is full.
    std::uint64_t bound_bytes() const { return bound_; }

    // Keeps no more entries and hands the pool share on to the record that holds the entries,
    // cut to the `kept_bytes` they take (less than was kept when some were cut since); null
    // without a pool or when nothing is held.
    std::shared_ptr<EntryMemoryShare> hand_over(std::uint64_t kept_bytes);

private:
    bool fits(std::uint64_t bytes);
    void share_primary(const CandidateWindowEntry& primary, const std::string& label);
    std::uint8_t state_of(std::size_t pooled, const StructureSite& site);

    const ReadyModel& model_;
    std::uint64_t bound_;
    std::uint64_t used_ = 0; // never above bound_ (or, with a pool, the share's part)
    bool full_ = false;
    EntryMemoryPool* pool_ = nullptr;
    std::shared_ptr<EntryMemoryShare> share_;
    std::shared_ptr<EntryLayout> layout_; // made at the first entry
    std::shared_ptr<const EntryPrimary> primary_;
    std::vector<std::uint8_t> last_states_; // per pooled site, where the lookup starts
};

} // namespace enumerate
} // namespace orv::solve_steps
