#pragma once

// The memory bound that the kept entries of the searches running at once share. Each search that
// keeps entries opens a share of a pool; the share grows entry by entry while it stays within
// its part of the pool (the capacity divided among the open shares, and never more than the
// other shares leave free), and gives everything back when it is dropped: for a search, when its
// result goes, so that entries count until their result dicts have been written.

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace orv::solve_steps {
inline namespace enumerate {

class EntryMemoryPool {
public:
    explicit EntryMemoryPool(std::uint64_t capacity) : capacity_(capacity) {}
    EntryMemoryPool(const EntryMemoryPool&) = delete;
    EntryMemoryPool& operator=(const EntryMemoryPool&) = delete;

    // Shares already past a lowered capacity keep what they hold and get no more.
    void set_capacity(std::uint64_t capacity);
    std::uint64_t capacity() const;
    // Bytes held by all open shares together.
    std::uint64_t used() const;
    std::size_t open_shares() const;

private:
    friend class EntryMemoryShare;

    mutable std::mutex mutex_;
    std::uint64_t capacity_;
    std::uint64_t used_ = 0;
    std::size_t shares_ = 0;
};

// min(1 GiB, 1/8 of physical memory, 1/4 of the address-space limit when one is set).
std::uint64_t default_entry_memory_bound();

// The process's pool, its capacity brought to default_entry_memory_bound() by this call, so that
// each search starts under the limits of the moment. Never destroyed: a result may outlive
// static destruction.
EntryMemoryPool& process_entry_memory();

class EntryMemoryShare {
public:
    explicit EntryMemoryShare(EntryMemoryPool& pool);
    ~EntryMemoryShare();
    EntryMemoryShare(const EntryMemoryShare&) = delete;
    EntryMemoryShare& operator=(const EntryMemoryShare&) = delete;

    struct Draw {
        bool taken = false;
        // The share's part when asked: min(capacity / open shares, held + free), or what it
        // holds when that is more (a share opened early keeps what it took before the others).
        std::uint64_t part = 0;
    };
    // Takes `bytes` more when they fit in the share's part; takes nothing otherwise.
    Draw draw(std::uint64_t bytes);
    // Gives back all but `keep` bytes (nothing when it holds no more).
    void shrink_to(std::uint64_t keep);
    std::uint64_t held() const;

private:
    EntryMemoryPool& pool_;
    std::uint64_t held_ = 0;
};

} // namespace enumerate
} // namespace orv::solve_steps
