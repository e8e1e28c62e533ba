#pragma once

// Core calls that run without the interpreter lock: the cancel callback that answers Ctrl-C from
// inside them, the lock their callbacks take, the Python objects those callbacks hold, and the
// thread that meets the interpreter's exit while it works.

#include <functional>
#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "module/thread_setup.hpp"

namespace orvpy {

namespace py = pybind11;

// Once the interpreter is finalising, a thread that does not hold the lock must neither take it
// (CPython would end the thread there, unwinding through frames that cannot be left that way)
// nor return through frames that drop Python references. It sleeps until the process ends.
[[noreturn]] void park_until_exit();

// The lock for the body of a callback from a core call that runs without it. A thread that finds
// the interpreter finalising parks instead, before it asks for the lock or, when finalisation
// begins while it waits, at the unwinding with which CPython would end it: it may wait inside a
// frame that cannot be left that way (a destructor, a shared pointer's deleter).
class CallbackLock {
public:
    CallbackLock();
    CallbackLock(const CallbackLock&) = delete;
    CallbackLock& operator=(const CallbackLock&) = delete;

private:
    std::optional<py::gil_scoped_acquire> lock_;
};

// Runs pending signal handlers; a raised KeyboardInterrupt then travels through the core.
void check_signals();

// From a thread without the lock: takes it and runs pending signal handlers, now.
void check_signals_unlocked();

// The core copies and destroys its options, callbacks included, while the interpreter lock is
// released. Python objects are therefore shared through a handle whose copies touch no Python
// reference count, and whose last release takes the lock before dropping the reference.
using SharedCallable = std::shared_ptr<py::object>;
SharedCallable share_callable(py::object callable);

// The cancel callback of a core call run by `call_unlocked`. At most about every 10 ms (less
// often while other Python threads keep the lock busy, so that waiting for it stays a small share
// of the call) it takes the lock and runs pending signal handlers; the exception one raises
// (KeyboardInterrupt) is thrown through the core. It never returns true. The core may call it as
// often as it likes: between asks it costs a clock read.
std::function<bool()> make_python_cancel_callback();

namespace detail {

// Gives the lock up for its lifetime; takes it back at the end unless the interpreter is
// finalising by then, when the thread parks.
class LockReleased {
public:
    LockReleased();
    ~LockReleased();
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    PyThreadState* state_;
};

} // namespace detail

// Runs `call` (a core call that touches no Python object) without the interpreter lock, so that
// other Python threads run meanwhile, then `write` on its result with the lock held, and frees the
// result without the lock again (a large one takes a while). A failure of the call, a Python
// exception thrown through it by a callback included, leaves once the lock is held again. The
// thread that is finalising the interpreter (it holds the lock, as nobody else can then) keeps it
// throughout.
template <typename Call, typename Write> auto call_unlocked(const Call& call, const Write& write) {
    prepare_thread_for_failures();
    if (Py_IsFinalizing()) {
        return write(call());
    }
    std::optional<decltype(call())> result;
    {
        detail::LockReleased released;
        result.emplace(call());
    }
    const auto free_unlocked = [&result] {
        if (!Py_IsFinalizing()) {
            detail::LockReleased released;
            result.reset();
        }
    };
    try {
        auto written = write(*result);
        free_unlocked();
        return written;
    } catch (...) {
        // A write that Ctrl-C stops frees the result without the lock too, as a finished one.
        free_unlocked();
        throw;
    }
}

} // namespace orvpy
