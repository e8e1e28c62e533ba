#pragma once

// What a module call does on its thread before anything else, so that a failure later in the
// call, under memory pressure, can still be thrown and reach Python.

namespace orvpy {

// Allocates the calling thread's thread-local data of the libraries loaded with the module.
void prepare_thread_for_failures();

} // namespace orvpy
