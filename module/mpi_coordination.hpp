#pragma once

// Coordination of the processes of an MPI job through mpi4py: a common stride in the time-budget
// mode, chunks of the primary range handed out by rank 0, and an orderly end of the collective
// calls when the processes leave their loops at different moments.

#include <cstdint>
#include <memory>

#include <pybind11/pybind11.h>

#include "module/unlocked_call.hpp"
#include "search/driver/solve.hpp"

namespace orvpy {

namespace py = pybind11;

// The world communicator and the scheduler state that the stride and chunk callbacks of one
// solve or run call share.
class MpiCoordinator;
using SharedCoordinator = std::shared_ptr<MpiCoordinator>;

// Null when mpi4py cannot be imported, its world cannot be asked, or the world has one process.
// A size or rank that is not an int32 fails with the cast error.
SharedCoordinator connect_mpi_world();

orv::AdaptiveStrideSyncCallback
make_mpi_adaptive_stride_sync_callback(const SharedCoordinator& coordinator);
orv::DynamicChunkSyncCallback
make_mpi_dynamic_chunk_sync_callback(const SharedCoordinator& coordinator);
// Keeps answering the rounds of the processes still searching until every process has ended,
// also for a search that is failing.
orv::LoopFinishedCallback make_mpi_loop_finished_callback(const SharedCoordinator& coordinator);

// Installs the callbacks the options ask for (mpi_adaptive_stride_sync, mpi_dynamic_chunking),
// and the loop-finished hook whenever one of them is installed; only for a runtime that is one
// process of an MPI job of several, and it must be COMM_WORLD's (else RuntimeError).
void install_mpi_coordination(orv::SolveOptions& options,
                              const orv::ParallelRuntimeOptions& runtime);

} // namespace orvpy
