#pragma once

// Asks a cancel callback from inside long loops, at most about once per interval of time, at a
// cost the loop does not notice: a counter between clock reads, a clock read between asks, and
// asks far enough apart that even a slow callback takes a small share of the time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace orv::solve_steps {

class CancelPoll {
public:
    using Clock = std::chrono::steady_clock;

    // The clock is read once per this many ticks.
    static constexpr std::uint32_t kTicksPerClockRead = 256;
    // Short enough that an interrupt is answered well within half a second, long enough that
    // the callback (which takes the interpreter lock through the module) costs nothing.
    static constexpr Clock::duration kDefaultInterval = std::chrono::milliseconds(20);
    // A callback slower than kDefaultInterval / kCostFactor (one that waits for the interpreter
    // lock while another Python thread holds it, say) is next asked kCostFactor times its own
    // duration later, up to kMaxInterval: about 2 % of the time, and still within half a second.
    static constexpr int kCostFactor = 50;
    static constexpr Clock::duration kMaxInterval = std::chrono::milliseconds(250);
    // The interval of a poll that serves one full Ewald sum or cache build (see checkpoint()):
    // a sum shorter than this, as every sum of a small model is, never asks, so that the asks of
    // the loop around it do not depend on how fast its sums ran; a long sum still answers well
    // within half a second.
    static constexpr Clock::duration kSumInterval = std::chrono::milliseconds(100);

    // Never asks.
    CancelPoll() = default;
    // `callback` must outlive the poll; an empty one is never asked. A true answer throws a
    // runtime error with `message` (a string literal).
    CancelPoll(const std::function<bool()>& callback, const char* message,
               Clock::duration interval = kDefaultInterval);

    // After each cheap step (an arrangement priced through the energy cache).
    void tick() {
        if (callback_ != nullptr && ++ticks_ == kTicksPerClockRead) {
            ticks_ = 0;
            poll();
        }
    }

    // After each costly step (a full Ewald sum): asks once the wait after the last answer (the
    // interval, or longer after a slow callback) has passed.
    void poll();

    // Asks now, whenever the last answer came.
    void ask();

    // The check point to hand a full Ewald sum or a cache build, which call it between planes
    // and ions: a poll, or empty for a poll that never asks, so that a sum without a callback
    // pays nothing. The poll must outlive the sum; made for it, with kSumInterval.
    std::function<void()> checkpoint() {
        if (callback_ == nullptr) {
            return {};
        }
        return [this] { poll(); };
    }

private:
    const std::function<bool()>* callback_ = nullptr;
    const char* message_ = "";
    Clock::duration interval_ = kDefaultInterval;
    Clock::duration wait_ = kDefaultInterval; // from the last answer to the next ask
    std::uint32_t ticks_ = 0;
    Clock::time_point last_answer_;
};

// Asks `callback` at once, on every call, and throws a runtime error with `message` on a true
// answer; an empty callback is never asked. For the steps of a loop that are long enough (a
// whole scan, a start) that asking at each costs nothing.
inline void throw_if_cancelled(const std::function<bool()>& callback, const char* message) {
    if (callback && callback()) {
        throw std::runtime_error(message);
    }
}

} // namespace orv::solve_steps
