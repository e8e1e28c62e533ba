#include "module/unlocked_call.hpp"

#include <chrono>
#include <thread>

#include "search/cancel_poll.hpp"

namespace orvpy {

namespace ss = orv::solve_steps;

namespace {

// Finalisation has begun and this thread does not hold the lock: the finalising thread holds it,
// or took it last, and no other thread may have it again.
bool interpreter_left_to_exit() {
    return PyThreadState_GetUnchecked() == nullptr && Py_IsFinalizing() != 0;
}

// Takes the lock through `take` on a thread that holds none. Finalisation can begin while the
// thread waits for it; CPython then ends the thread by unwinding it, which must not leave the
// frame that waits (a destructor, a shared pointer's deleter), so the thread parks there. That
// unwinding is no C++ exception: `catch (abi::__forced_unwind&)` would bind its reference to no
// object, so the handler takes everything, and taking the lock on a thread that has its thread
// state throws nothing else.
template <typename Take> void take_lock_or_park(const Take& take) {
    if (interpreter_left_to_exit()) {
        park_until_exit();
    }
    try {
        take();
    } catch (...) {
        park_until_exit();
    }
}

// Asked from every cancel callback, so never more often than every 10 ms: half the interval of
// the core's own polls inside a search, so that none of those is passed over.
constexpr auto kSignalPollInterval = ss::CancelPoll::kDefaultInterval / 2;

struct SignalPoll {
    std::function<bool()> ask = [] {
        check_signals_unlocked();
        return false;
    };
    ss::CancelPoll poll{ask, "", kSignalPollInterval};
};

} // namespace

void park_until_exit() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

CallbackLock::CallbackLock() {
    take_lock_or_park([this] { lock_.emplace(); });
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

void check_signals_unlocked() {
    CallbackLock lock;
    check_signals();
}

SharedCallable share_callable(py::object callable) {
    return SharedCallable(new py::object(std::move(callable)), [](py::object* held) {
        // Left alone at exit: dropping it would need the lock.
        if (interpreter_left_to_exit()) {
            return;
        }
        CallbackLock lock;
        delete held;
    });
}

std::function<bool()> make_python_cancel_callback() {
    // Shared by the copies the core makes, which then poll on one clock.
    auto state = std::make_shared<SignalPoll>();
    return [state] {
        state->poll.poll();
        return false;
    };
}

namespace detail {

LockReleased::LockReleased() : state_(PyEval_SaveThread()) {}

LockReleased::~LockReleased() {
    take_lock_or_park([this] { PyEval_RestoreThread(state_); });
}

} // namespace detail

} // namespace orvpy
