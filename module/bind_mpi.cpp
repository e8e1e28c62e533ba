#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "module/codecs.hpp"
#include "module/mpi_coordination.hpp"
#include "search/driver/chunk_scheduling.hpp"

namespace orvpy {

namespace ss = orv::solve_steps;

// Every collective call is one round: an allgather of a tagged status, then a broadcast of
// rank 0's answers in rank order. A process that has left its loop keeps sending "finished"
// statuses, so the processes still searching never wait on a partner that stopped calling; a
// round in which every status is "finished" ends without a broadcast, on every process alike.
// A failing process says so in its "finished" status; every process sees it in the rounds that
// follow, so each can report that the job's results miss that process's work.
class MpiCoordinator {
public:
    MpiCoordinator(py::object world, std::int32_t size, std::int32_t rank)
        : world_(share_callable(std::move(world))), size_(size), rank_(rank) {}

    std::uint64_t sync_stride(std::uint64_t stride) {
        py::dict status;
        status["tag"] = "stride";
        status["stride"] = stride;
        const py::dict answer = *round(status);
        return answer["stride"].cast<std::uint64_t>();
    }

    orv::DynamicChunkDecision sync_chunk(std::uint64_t current_offset, std::int32_t current_limit,
                                         bool local_has_more, std::uint64_t available_count,
                                         std::uint64_t stride) {
        if (rank_ == 0) {
            available_ = available_count;
        }
        py::dict status;
        status["tag"] = "chunk";
        status["rank"] = rank_;
        status["current_offset"] = current_offset;
        status["current_limit"] = current_limit;
        status["local_has_more"] = local_has_more;
        status["available_count"] = available_count;
        status["stride"] = stride;
        const py::dict answer = *round(status);
        orv::DynamicChunkDecision decision;
        decision.offset = answer["offset"].cast<std::uint64_t>();
        decision.chunk_limit = answer["chunk_limit"].cast<std::int32_t>();
        decision.has_more = answer["has_more"].cast<bool>();
        return decision;
    }

    // One collective check before any search: every process learns whether each process's
    // runtime is its place in COMM_WORLD, so that a mismatch fails on all of them alike instead
    // of leaving the matched ones waiting for partners that gave up.
    void check_runtimes(const orv::ParallelRuntimeOptions& runtime) {
        py::dict mine;
        mine["tag"] = "runtime";
        mine["world_size"] = runtime.world_size;
        mine["rank"] = runtime.rank;
        const py::list all = as_list(world_->attr("allgather")(mine));
        for (std::int32_t i = 0; i < size_; ++i) {
            const py::dict theirs = as_dict(all[static_cast<std::size_t>(i)]);
            const auto world_size = theirs["world_size"].cast<std::int32_t>();
            const auto rank = theirs["rank"].cast<std::int32_t>();
            if (world_size != size_ || rank != i) {
                throw std::runtime_error(
                    "MPI coordination needs every process's runtime world_size and rank to be "
                    "its place in COMM_WORLD: process " +
                    std::to_string(i) + " of COMM_WORLD (size " + std::to_string(size_) +
                    ") has runtime world_size " + std::to_string(world_size) + ", rank " +
                    std::to_string(rank));
            }
        }
    }

    // Answers until every process has finished; true when some process of the job failed.
    bool drain(bool failing) {
        py::dict status;
        status["tag"] = "finished";
        status["failed"] = failing;
        while (round(status)) {
        }
        return peer_failed_;
    }

private:
    // This process's answer; none when every process has finished.
    std::optional<py::dict> round(const py::dict& status) {
        const py::object& world = *world_;
        const py::list gathered = as_list(world.attr("allgather")(status));
        bool all_finished = true;
        for (const auto& entry : gathered) {
            const bool finished = tag_of(entry) == "finished";
            all_finished = all_finished && finished;
            if (finished) {
                const py::dict status = as_dict(entry);
                peer_failed_ =
                    peer_failed_ || (status.contains("failed") && status["failed"].cast<bool>());
            }
        }
        if (all_finished) {
            return std::nullopt;
        }
        py::list answers;
        if (rank_ == 0) {
            answers = decide(gathered);
        } else {
            for (std::int32_t i = 0; i < size_; ++i) {
                answers.append(py::dict());
            }
        }
        const py::list received = as_list(world.attr("bcast")(answers, py::arg("root") = 0));
        return as_dict(received[static_cast<std::size_t>(rank_)]);
    }

    static std::string tag_of(const py::handle& status) {
        return as_dict(status)["tag"].cast<std::string>();
    }

    py::list decide(const py::list& gathered) {
        std::optional<std::uint64_t> stride;
        py::list answers;
        for (std::int32_t i = 0; i < size_; ++i) {
            const py::dict status = as_dict(gathered[static_cast<std::size_t>(i)]);
            const std::string tag = tag_of(status);
            if (tag == "chunk") {
                answers.append(decide_chunk(status));
            } else if (tag == "stride") {
                if (!stride) {
                    stride = rank0_stride(gathered, status);
                }
                py::dict answer;
                answer["stride"] = *stride;
                answers.append(answer);
            } else {
                answers.append(py::dict());
            }
        }
        return answers;
    }

    // Rank 0's own stride when it asks in this round, else the last one it sent; a rank 0 that
    // never took part in a stride round passes on the lowest asking rank's stride.
    std::uint64_t rank0_stride(const py::list& gathered, const py::dict& lowest_asking) {
        const py::dict own = as_dict(gathered[0]);
        if (tag_of(own) == "stride") {
            stride_ = own["stride"].cast<std::uint64_t>();
        } else if (!stride_) {
            stride_ = lowest_asking["stride"].cast<std::uint64_t>();
        }
        return *stride_;
    }

    py::dict decide_chunk(const py::dict& status) {
        // A rank 0 that failed before it ever asked still hands out the range the others see.
        if (!available_) {
            available_ = status["available_count"].cast<std::uint64_t>();
        }
        const std::uint64_t available = *available_;
        py::dict decision;
        decision["offset"] = next_offset_;
        decision["chunk_limit"] = 0;
        decision["has_more"] = false;
        if (next_offset_ >= available) {
            return decision;
        }
        const bool more = status["local_has_more"].cast<bool>();
        const std::int32_t limit =
            std::max<std::int32_t>(1, status["current_limit"].cast<std::int32_t>());
        const std::uint64_t stride = status["stride"].cast<std::uint64_t>();
        if (more) {
            // The process walks its chunk at its stride, so the chunk covers `chunk` steps of it
            // and the next one starts where those end.
            const std::uint64_t chunk =
                std::min(ss::steps_to_cover(available - next_offset_, stride),
                         static_cast<std::uint64_t>(limit));
            decision["chunk_limit"] = static_cast<std::int32_t>(chunk);
            decision["has_more"] = true;
            next_offset_ =
                ss::steps_end(next_offset_, chunk, std::max<std::uint64_t>(1, stride), available);
        }
        return decision;
    }

    SharedCallable world_;
    std::int32_t size_;
    std::int32_t rank_;
    std::uint64_t next_offset_ = 0; // advanced on rank 0 only, once per chunk handed out
    // Rank 0's own count, kept for rounds it no longer asks in.
    std::optional<std::uint64_t> available_;
    std::optional<std::uint64_t> stride_;
    bool peer_failed_ = false;
};

namespace {

// A failed call clears the Python error: the search then runs without coordination.
std::optional<py::object> call_or_none(const py::object& world, const char* method) {
    try {
        return world.attr(method)();
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
}

} // namespace

SharedCoordinator connect_mpi_world() {
    py::object world;
    try {
        world = py::module_::import("mpi4py.MPI").attr("COMM_WORLD");
    } catch (py::error_already_set&) {
        return nullptr;
    }
    const auto size = call_or_none(world, "Get_size");
    if (!size) {
        return nullptr;
    }
    const auto size32 = size->cast<std::int32_t>();
    const auto rank = call_or_none(world, "Get_rank");
    if (!rank) {
        return nullptr;
    }
    const auto rank32 = rank->cast<std::int32_t>();
    if (size32 <= 1) {
        return nullptr;
    }
    return std::make_shared<MpiCoordinator>(std::move(world), size32, rank32);
}

orv::AdaptiveStrideSyncCallback
make_mpi_adaptive_stride_sync_callback(const SharedCoordinator& coordinator) {
    if (!coordinator) {
        return {};
    }
    return [coordinator](std::int32_t, std::uint64_t stride) {
        CallbackLock lock;
        check_signals();
        return coordinator->sync_stride(stride);
    };
}

orv::DynamicChunkSyncCallback
make_mpi_dynamic_chunk_sync_callback(const SharedCoordinator& coordinator) {
    if (!coordinator) {
        return {};
    }
    return [coordinator](std::uint64_t offset, std::int32_t limit, bool has_more,
                         std::uint64_t available, std::uint64_t stride) {
        CallbackLock lock;
        check_signals();
        return coordinator->sync_chunk(offset, limit, has_more, available, stride);
    };
}

orv::LoopFinishedCallback make_mpi_loop_finished_callback(const SharedCoordinator& coordinator) {
    if (!coordinator) {
        return {};
    }
    // The rounds come first: a pending signal raised before them would leave the others
    // waiting. A failing search's own error is the one its caller sees, so none is raised then.
    return [coordinator](bool failing) {
        CallbackLock lock;
        const bool peer_failed = coordinator->drain(failing);
        if (!failing) {
            check_signals();
        }
        return peer_failed;
    };
}

void install_mpi_coordination(orv::SolveOptions& options,
                              const orv::ParallelRuntimeOptions& runtime) {
    // A call that does not say it is one process of an MPI job of several makes no collective
    // call, whatever the other processes of the world do.
    if ((!options.mpi_adaptive_stride_sync && !options.mpi_dynamic_chunking) || !runtime.use_mpi ||
        runtime.world_size < 2) {
        return;
    }
    const SharedCoordinator coordinator = connect_mpi_world();
    if (!coordinator) {
        return;
    }
    coordinator->check_runtimes(runtime);
    if (options.mpi_adaptive_stride_sync) {
        options.adaptive_stride_sync_callback = make_mpi_adaptive_stride_sync_callback(coordinator);
    }
    if (options.mpi_dynamic_chunking) {
        options.dynamic_chunk_sync_callback = make_mpi_dynamic_chunk_sync_callback(coordinator);
    }
    options.loop_finished_callback = make_mpi_loop_finished_callback(coordinator);
}

} // namespace orvpy
