#include "module/thread_setup.hpp"

#include <cxxabi.h>

namespace orvpy {

// libstdc++ comes into the interpreter with the module, by dlopen, so its thread-local data
// (the exception globals that every throw and catch uses) is glibc's dynamic TLS: allocated on
// each thread at its first use. On a thread that has never thrown, that first use is the throw
// of the first failure, std::bad_alloc under an address-space limit included, and when that
// allocation fails glibc ends the process ("cannot allocate memory for thread-local data:
// ABORT", exit 127) instead of returning an error. Asking for the globals when the call begins
// allocates them while memory is still there. The module's own thread-local data (pybind11's
// loader frames and interpreter lookups) is one block that pybind11's dispatcher has already
// touched on the way in.
void prepare_thread_for_failures() {
    // Declared const: a result nobody reads would let the compiler drop the call.
    abi::__cxa_eh_globals* volatile globals = abi::__cxa_get_globals();
    static_cast<void>(globals);
}

} // namespace orvpy
