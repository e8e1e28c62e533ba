#pragma once

#include <array>
#include <cstdint>

namespace orv::guide_steps {

// The sequence glibc's rand() gives after srand(seed), as an object: placements recorded with
// the C library's generator stay reproducible, without process-wide state. glibc's default
// generator is additive feedback over 31 words, r[i] = r[i - 3] + r[i - 31] (mod 2^32), each
// output the new word shifted right by one; the words start from the Lehmer generator
// x -> 16807·x mod (2^31 − 1), and the first 310 outputs are discarded.
class GlibcRandom {
public:
    explicit GlibcRandom(std::uint32_t seed) {
        // glibc takes seed 0 as seed 1.
        std::int32_t word = seed == 0 ? 1 : static_cast<std::int32_t>(seed);
        words_[0] = static_cast<std::uint32_t>(word);
        for (std::size_t i = 1; i < kDegree; ++i) {
            // Schrage's method: 16807·word mod (2^31 − 1) without overflowing 32 bits.
            const std::int32_t hi = word / 127773;
            const std::int32_t lo = word % 127773;
            word = 16807 * lo - 2836 * hi;
            if (word < 0) {
                word += 2147483647;
            }
            words_[i] = static_cast<std::uint32_t>(word);
        }
        for (int i = 0; i < kDiscarded; ++i) {
            next();
        }
    }

    // A value from 0 to 2147483647, as rand() returns it.
    std::int32_t next() {
        words_[front_] += words_[rear_];
        const auto out = static_cast<std::int32_t>(words_[front_] >> 1);
        front_ = front_ + 1 == kDegree ? 0 : front_ + 1;
        rear_ = rear_ + 1 == kDegree ? 0 : rear_ + 1;
        return out;
    }

private:
    static constexpr std::size_t kDegree = 31;
    static constexpr std::size_t kSeparation = 3;
    static constexpr int kDiscarded = 10 * static_cast<int>(kDegree);

    std::array<std::uint32_t, kDegree> words_{};
    std::size_t front_ = kSeparation;
    std::size_t rear_ = 0;
};

} // namespace orv::guide_steps
