/*
 * Meters the bytes that searches running at once may hold, by counting rather than allocating. The
 * pool keeps the capacity, the sum held and the number of open shares; a share counts itself in on
 * construction, draws and shrinks while alive, and returns the rest on destruction. The pool's
 * mutex also guards each share's held_, so a pool must outlive its shares.
 */
#include "search/enumerate/entry_memory.hpp"

#include <algorithm>

#include "model/input_checks.hpp"

namespace orv::solve_steps {
inline namespace enumerate {

namespace {

constexpr std::uint64_t kOneGiB = std::uint64_t{1} << 30;

} // namespace

void EntryMemoryPool::set_capacity(std::uint64_t capacity) {
    const std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = capacity;
}

std::uint64_t EntryMemoryPool::capacity() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return capacity_;
}

std::uint64_t EntryMemoryPool::used() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

std::size_t EntryMemoryPool::open_shares() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return shares_;
}

std::uint64_t default_entry_memory_bound() {
    std::uint64_t bound = kOneGiB;
    // A reported size or limit of 0 drops that term instead of forcing the bound to 0.
    if (const std::uint64_t physical = physical_memory_bytes(); physical != 0) {
        bound = std::min(bound, physical / 8);
    }
    if (const std::uint64_t limit = address_space_limit_bytes(); limit != 0) {
        bound = std::min(bound, limit / 4);
    }
    return bound;
}

EntryMemoryPool& process_entry_memory() {
    static EntryMemoryPool* const pool = new EntryMemoryPool(0);
    pool->set_capacity(default_entry_memory_bound());
    return *pool;
}

EntryMemoryShare::EntryMemoryShare(EntryMemoryPool& pool) : pool_(pool) {
    const std::lock_guard<std::mutex> lock(pool_.mutex_);
    pool_.shares_ += 1;
}

EntryMemoryShare::~EntryMemoryShare() {
    const std::lock_guard<std::mutex> lock(pool_.mutex_);
    pool_.used_ -= held_;
    pool_.shares_ -= 1;
}

EntryMemoryShare::Draw EntryMemoryShare::draw(std::uint64_t bytes) {
    const std::lock_guard<std::mutex> lock(pool_.mutex_);
    const std::uint64_t free = pool_.capacity_ > pool_.used_ ? pool_.capacity_ - pool_.used_ : 0;
    // part is never below held_, so part - held_ cannot wrap, and shares_ is at least 1 because
    // this share counted itself. With capacity 100, two shares, 30 held here and 60 by the other,
    // free is 10 and part is 40: drawing 10 succeeds, 11 does not.
    const std::uint64_t part =
        std::max(held_, std::min(pool_.capacity_ / pool_.shares_, held_ + free));
    if (bytes > part - held_) {
        return {false, part};
    }
    held_ += bytes;
    pool_.used_ += bytes;
    return {true, part};
}

void EntryMemoryShare::shrink_to(std::uint64_t keep) {
    const std::lock_guard<std::mutex> lock(pool_.mutex_);
    if (keep < held_) {
        pool_.used_ -= held_ - keep;
        held_ = keep;
    }
}

std::uint64_t EntryMemoryShare::held() const {
    const std::lock_guard<std::mutex> lock(pool_.mutex_);
    return held_;
}

} // namespace enumerate
} // namespace orv::solve_steps
