#include "search/enumerate/candidate_entries.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "search/enumerate/window.hpp"

namespace orv::solve_steps {
inline namespace enumerate {

namespace {

// What the module's result dict takes per entry, measured with tracemalloc on the example job's
// rock salt at 32 and 64 sites (bench/real_size.py footprint: 1169 bytes + 192 per site): the
// entry, snapshot, structure and lattice dicts with their lists and numbers, one site dict and
// its list slot per site, and one list slot per candidate index and label (the items are shared).
constexpr std::uint64_t kDictBytesPerEntry = 1200;
constexpr std::uint64_t kDictBytesPerSite = 192;
constexpr std::uint64_t kDictBytesPerListItem = 8;

// Writing the dicts costs mostly fresh memory: about 400 MB/s on a machine with slow page
// faults (a 64-site entry in 35 us with its collection and release, bench/real_size.py dicts).
// Half of that leaves room for a loaded machine.
constexpr Real kDictBytesWrittenPerSecond = 200e6L;

constexpr std::size_t kMaxStatesPerSite = 256;

// glibc hands out 16-byte aligned chunks with an 8-byte header, 32 bytes at least.
std::uint64_t heap_bytes(std::size_t requested) {
    return std::max<std::uint64_t>(32, (requested + 8 + 15) / 16 * 16);
}

// Each pooled site starts with its base state; the keeper adds the others as they show up.
std::shared_ptr<EntryLayout> make_layout(const ReadyModel& model) {
    CandidateBlueprint blueprint = make_candidate_blueprint(model);
    auto layout = std::make_shared<EntryLayout>();
    layout->base = std::move(blueprint.base);
    layout->pooled_sites = std::move(blueprint.pooled_sites);
    for (std::uint64_t i : layout->pooled_sites) {
        const StructureSite& site = layout->base.sites[i];
        layout->states.push_back({{site.kind, site.oxidation}});
    }
    return layout;
}

// The same bytes the keeper counted when it kept the entry.
std::uint64_t entry_bytes(const CandidateEnergyEntry& entry) {
    const std::size_t sites =
        entry.primary && entry.primary->layout ? entry.primary->layout->base.sites.size() : 0;
    return kept_entry_bytes(sites, entry.site_states.size(), entry.candidate_indices().size(),
                            entry.candidate_labels().size());
}

const std::vector<std::int32_t> kNoIndices;
const std::vector<std::string> kNoLabels;
const std::string kNoLabel;

} // namespace

const std::vector<std::int32_t>& CandidateEnergyEntry::candidate_indices() const {
    return primary ? primary->candidate_indices : kNoIndices;
}

const std::vector<std::string>& CandidateEnergyEntry::candidate_labels() const {
    return primary ? primary->candidate_labels : kNoLabels;
}

const std::string& CandidateEnergyEntry::label() const {
    return primary ? primary->label : kNoLabel;
}

StructureModel CandidateEnergyEntry::structure() const {
    if (!primary || !primary->layout) {
        return {};
    }
    const EntryLayout& layout = *primary->layout;
    StructureModel out = layout.base;
    for (std::size_t j = 0; j < site_states.size() && j < layout.pooled_sites.size(); ++j) {
        const SiteState& state = layout.states[j][site_states[j]];
        StructureSite& site = out.sites[layout.pooled_sites[j]];
        site.kind = state.kind;
        site.oxidation = state.oxidation;
    }
    return out;
}

CandidateSnapshot CandidateEnergyEntry::snapshot() const {
    return {structure(), energy, label()};
}

std::uint64_t kept_entry_bytes(std::size_t sites, std::size_t pooled_sites, std::size_t indices,
                               std::size_t labels) {
    // The list of records may hold twice what it uses while it grows.
    const std::uint64_t core = 2 * sizeof(CandidateEnergyEntry) + heap_bytes(pooled_sites);
    const std::uint64_t dict =
        kDictBytesPerEntry + kDictBytesPerSite * sites + kDictBytesPerListItem * (indices + labels);
    return core + dict;
}

std::uint64_t entry_bytes_written_within(Real seconds) {
    const Real bytes = kDictBytesWrittenPerSecond * seconds;
    if (!(bytes > 0)) {
        return 0;
    }
    return bytes >= static_cast<Real>(kNoEntryBound) ? kNoEntryBound
                                                     : static_cast<std::uint64_t>(bytes);
}

std::size_t entries_within(const std::vector<CandidateEnergyEntry>& entries, std::uint64_t bytes) {
    std::uint64_t used = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::uint64_t size = entry_bytes(entries[k]);
        if (size > bytes - used) {
            return k;
        }
        used += size;
    }
    return entries.size();
}

std::uint64_t entries_bytes(const std::vector<CandidateEnergyEntry>& entries) {
    std::uint64_t used = 0;
    for (const CandidateEnergyEntry& entry : entries) {
        used += entry_bytes(entry);
    }
    return used;
}

EntryKeeper::EntryKeeper(const ReadyModel& model, std::uint64_t bound_bytes)
    : model_(model), bound_(bound_bytes) {}

EntryKeeper::EntryKeeper(const ReadyModel& model, EntryMemoryPool& pool)
    : model_(model), bound_(pool.capacity()), pool_(&pool) {}

bool EntryKeeper::fits(std::uint64_t bytes) {
    if (pool_ == nullptr) {
        return bytes <= bound_ - used_;
    }
    if (!share_) {
        share_ = std::make_shared<EntryMemoryShare>(*pool_);
    }
    const EntryMemoryShare::Draw draw = share_->draw(bytes);
    if (draw.taken) {
        return true;
    }
    bound_ = draw.part;
    // A share that holds nothing would only shrink the others' parts.
    if (share_->held() == 0) {
        share_.reset();
    }
    return false;
}

std::shared_ptr<EntryMemoryShare> EntryKeeper::hand_over(std::uint64_t kept_bytes) {
    full_ = true;
    if (!share_) {
        return nullptr;
    }
    share_->shrink_to(kept_bytes);
    if (share_->held() == 0) {
        share_.reset();
    }
    return std::move(share_);
}

void EntryKeeper::share_primary(const CandidateWindowEntry& primary, const std::string& label) {
    if (primary_ && primary_->candidate_index == primary.candidate_index &&
        primary_->candidate_indices == primary.candidate_indices &&
        primary_->candidate_labels == primary.candidate_labels && primary_->label == label) {
        return;
    }
    auto made = std::make_shared<EntryPrimary>();
    made->candidate_index = primary.candidate_index;
    made->candidate_indices = primary.candidate_indices;
    made->candidate_labels = primary.candidate_labels;
    made->label = label;
    made->layout = layout_;
    primary_ = std::move(made);
}

std::uint8_t EntryKeeper::state_of(std::size_t pooled, const StructureSite& site) {
    std::vector<SiteState>& states = layout_->states[pooled];
    auto same = [&site](const SiteState& s) {
        return s.oxidation == site.oxidation && s.kind == site.kind;
    };
    std::uint8_t& last = last_states_[pooled];
    if (same(states[last])) {
        return last;
    }
    auto found = std::find_if(states.begin(), states.end(), same);
    if (found == states.end()) {
        if (states.size() == kMaxStatesPerSite) {
            throw std::runtime_error("a site takes more than 256 different kinds and charges; "
                                     "entries cannot be kept (use enumeration_save_memory)");
        }
        states.push_back({site.kind, site.oxidation});
        found = states.end() - 1;
    }
    last = static_cast<std::uint8_t>(found - states.begin());
    return last;
}

bool EntryKeeper::keep(std::vector<CandidateEnergyEntry>& entries,
                       const CandidateWindowEntry& primary, const std::string& label, Real energy,
                       const StructureModel& structure) {
    if (full_) {
        return false;
    }
    if (!layout_) {
        layout_ = make_layout(model_);
        last_states_.assign(layout_->pooled_sites.size(), 0);
    }
    const std::vector<std::uint64_t>& pooled = layout_->pooled_sites;
    const std::uint64_t bytes =
        kept_entry_bytes(structure.sites.size(), pooled.size(), primary.candidate_indices.size(),
                         primary.candidate_labels.size());
    if (!fits(bytes)) {
        full_ = true;
        return false;
    }
    if (structure.sites.size() != layout_->base.sites.size()) {
        throw std::runtime_error("an entry's structure does not have the supercell's " +
                                 std::to_string(layout_->base.sites.size()) + " sites");
    }
    std::vector<std::uint8_t> states(pooled.size());
    for (std::size_t j = 0; j < pooled.size(); ++j) {
        states[j] = state_of(j, structure.sites[pooled[j]]);
    }
    share_primary(primary, label);
    entries.push_back({primary.candidate_index, energy, primary_, std::move(states)});
    used_ += bytes;
    return true;
}

} // namespace enumerate
} // namespace orv::solve_steps
