#include "search/cancel_poll.hpp"

#include <algorithm>
#include <stdexcept>

namespace orv::solve_steps {

CancelPoll::CancelPoll(const std::function<bool()>& callback, const char* message,
                       Clock::duration interval)
    : callback_(callback ? &callback : nullptr), message_(message), interval_(interval),
      wait_(interval), last_answer_(Clock::now()) {}

void CancelPoll::poll() {
    if (callback_ != nullptr && Clock::now() - last_answer_ >= wait_) {
        ask();
    }
}

void CancelPoll::ask() {
    if (callback_ == nullptr) {
        return;
    }
    const Clock::time_point asked = Clock::now();
    const bool cancelled = (*callback_)();
    // Timed from the answer, so that the loop always has a whole wait of work before the next
    // ask, however long the callback took.
    last_answer_ = Clock::now();
    const Clock::duration took = last_answer_ - asked;
    wait_ = interval_;
    if (took * kCostFactor > kDefaultInterval) {
        wait_ =
            std::min(std::max(interval_, took * kCostFactor), std::max(interval_, kMaxInterval));
    }
    ticks_ = 0;
    if (cancelled) {
        throw std::runtime_error(message_);
    }
}

} // namespace orv::solve_steps
