"""Stride and chunk coordination against a scripted world communicator in this process: what a
process sends, what rank 0 hands out, and when no coordination is installed at all."""

import re
import subprocess
import sys
import textwrap
import types

import _orvpy
import pytest

from mpi_models import chunk_options, split_model, wide_model

FINISHED = {"tag": "finished", "failed": False}
FAILED = {"tag": "finished", "failed": True}


def chunk_status(limit, more=True, stride=1):
    return {"tag": "chunk", "rank": 9, "current_offset": 0, "current_limit": limit,
            "local_has_more": more, "available_count": 0, "stride": stride}


def stride_status(stride):
    return {"tag": "stride", "stride": stride}


def no_work(offset):
    return {"offset": offset, "chunk_limit": 0, "has_more": False}


def work(offset, limit):
    return {"offset": offset, "chunk_limit": limit, "has_more": True}


class FakeWorld:
    """COMM_WORLD of one rank of a job; `peers(status, k)` gives the statuses the other ranks
    send in round k (rank order, this rank left out), `answers(gathered)` what rank 0 sends to a
    rank that is not rank 0 itself."""

    def __init__(self, size=2, rank=0, peers=None, answers=None, runtime_peers=None):
        self.size, self.rank = size, rank
        self.runtime_peers = runtime_peers or (lambda runtimes: runtimes)
        self.runtimes = None
        self.peers = peers or (lambda status, k: [FINISHED] * (size - 1))
        self.answers = answers
        self.sent, self.broadcasts = [], []

    def Get_size(self):
        return self.size

    def Get_rank(self):
        return self.rank

    def allgather(self, status):
        if status.get("tag") == "runtime":
            # The check of every process's runtime before a search: the peers' own are right.
            self.runtimes = [{"tag": "runtime", "world_size": self.size, "rank": i}
                             for i in range(self.size)]
            self.runtimes[self.rank] = status
            self.runtimes = self.runtime_peers(self.runtimes)
            return self.runtimes
        others = self.peers(status, len(self.sent))
        self.sent.append(status)
        self.gathered = others[:self.rank] + [status] + others[self.rank:]
        return self.gathered

    def bcast(self, obj, *, root):
        assert root == 0
        if self.rank != 0:
            assert obj == [{}] * self.size
            obj = self.answers(self.gathered)
        self.broadcasts.append(obj)
        return obj


@pytest.fixture
def install(monkeypatch):
    def put(world):
        package = types.ModuleType("mpi4py")
        mpi = types.ModuleType("mpi4py.MPI")
        mpi.COMM_WORLD = world
        package.MPI = mpi
        monkeypatch.setitem(sys.modules, "mpi4py", package)
        monkeypatch.setitem(sys.modules, "mpi4py.MPI", mpi)
        return world
    return put


def solve(options, world_size=2, rank=0, model=split_model):
    return _orvpy.solve({"ready": model(), "options": options,
                         "runtime": {"use_mpi": True, "world_size": world_size, "rank": rank}})


def primaries(result):
    return sorted({e["candidate_index"] - 1 for e in result["window_evaluation"]["entries"]})


def chunk_peers(*scripts):
    """Each script lists one peer's statuses round by round; past its end it has finished."""
    def peers(status, k):
        return [s[k] if k < len(s) else FINISHED for s in scripts]
    return peers


# 28 primary candidates, chunks of 8 (the option clamps to exactly 8).
HANDOUT_CASES = {
    "two_full_rounds_then_the_rest_then_none": (
        2, [[chunk_status(8)] * 3],
        [[work(0, 8), work(8, 8)], [work(16, 8), work(24, 4)], [no_work(28), no_work(28)]],
        list(range(0, 8)) + list(range(16, 24))),
    "a_rank_without_more_keeps_the_offset_for_the_next": (
        3, [[chunk_status(8, more=False)], [chunk_status(8)] * 3],
        [[work(0, 8), no_work(8), work(8, 8)], [work(16, 8), {}, work(24, 4)],
         [no_work(28), {}, no_work(28)]],
        list(range(0, 8)) + list(range(16, 24))),
    "limits_of_zero_or_below_count_as_one": (
        # Rank 0's last chunk ends the range, so it leaves; the others ask once more.
        3, [[chunk_status(0)] * 4, [chunk_status(-4)] * 4],
        [[work(0, 8), work(8, 1), work(9, 1)], [work(10, 8), work(18, 1), work(19, 1)],
         [work(20, 8), no_work(28), no_work(28)], [{}, no_work(28), no_work(28)]],
        list(range(0, 8)) + list(range(10, 18)) + list(range(20, 28))),
}


@pytest.mark.parametrize("size, scripts, broadcasts, priced", HANDOUT_CASES.values(),
                         ids=HANDOUT_CASES.keys())
def test_rank_0_hands_out_contiguous_chunks_in_rank_order(install, size, scripts, broadcasts,
                                                          priced):
    world = install(FakeWorld(size, 0, chunk_peers(*scripts)))
    result = solve(chunk_options(8), size)
    assert world.broadcasts == broadcasts
    assert primaries(result) == priced
    # Every chunk round carries the tagged status, then the loop's end is announced once.
    chunks = [s for s in world.sent if s["tag"] == "chunk"]
    assert len(chunks) == sum(1 for b in broadcasts if b[0])
    assert chunks[0] == {"tag": "chunk", "rank": 0, "current_offset": 0, "current_limit": 8,
                         "local_has_more": True, "available_count": 28, "stride": 1}
    assert [list(s) for s in chunks] == [list(chunks[0])] * len(chunks)
    assert world.sent[len(chunks):] == [FINISHED] * (len(world.sent) - len(chunks))
    assert world.sent[-1] == FINISHED


def test_chunks_cover_their_stride_steps_without_overlap(install):
    # At stride 3, a chunk of 8 candidates spans 24 offsets; the last chunk holds the 2 steps
    # left of the 28 primary candidates.
    world = install(FakeWorld(2, 0, chunk_peers([chunk_status(8, stride=3)] * 2)))
    result = solve(chunk_options(8, local_enumeration_stride=3))
    assert world.sent[0]["stride"] == 3
    assert world.broadcasts == [[work(0, 8), work(24, 2)], [no_work(28), no_work(28)]]
    assert primaries(result) == list(range(0, 24, 3))


RUNTIME_CASES = {
    "use_mpi_false": ({"use_mpi": False, "world_size": 2, "rank": 0}, None),
    "world_of_one": ({"use_mpi": True, "world_size": 1, "rank": 0}, None),
    "no_runtime": (None, None),
    "size_not_the_world": ({"use_mpi": True, "world_size": 3, "rank": 0},
                           "process 0 of COMM_WORLD (size 2) has runtime world_size 3, rank 0"),
    "rank_not_the_world": ({"use_mpi": True, "world_size": 2, "rank": 1},
                           "process 0 of COMM_WORLD (size 2) has runtime world_size 2, rank 1"),
}


@pytest.mark.parametrize("runtime, message", RUNTIME_CASES.values(), ids=RUNTIME_CASES.keys())
def test_only_a_process_of_the_world_coordinates(install, runtime, message):
    # This world fails on its first round: none may be made.
    world = install(FakeWorld(2, 0, lambda status, k: 1 / 0))
    call = {"ready": split_model(), "options": chunk_options(8, mpi_adaptive_stride_sync=True)}
    if runtime is not None:
        call["runtime"] = runtime
    if message is None:
        _orvpy.solve(call)
        assert world.runtimes is None
    else:
        with pytest.raises(RuntimeError, match="MPI coordination needs .*" + re.escape(message)):
            _orvpy.solve(call)
    assert world.sent == []


def test_a_peer_with_a_wrong_runtime_fails_every_process(install):
    # This process's runtime is right; rank 1 says it is rank 0: both fail before any round.
    def wrong(runtimes):
        runtimes[1] = dict(runtimes[1], rank=0)
        return runtimes

    world = install(FakeWorld(2, 0, lambda status, k: 1 / 0, runtime_peers=wrong))
    with pytest.raises(RuntimeError,
                       match="process 1 of COMM_WORLD \\(size 2\\) has runtime world_size 2, "
                             "rank 0"):
        solve(chunk_options(8))
    assert world.sent == []


def test_a_finished_rank_0_still_hands_out_from_its_own_count(install):
    # Rank 0 stops after one window (no exhaust_all); rank 1 goes on asking.
    world = install(FakeWorld(2, 0, chunk_peers([chunk_status(8)] * 4)))
    solve(chunk_options(8, enumeration_exhaust_all=False))
    assert world.sent[1:] == [FINISHED] * 4
    assert world.broadcasts == [[work(0, 8), work(8, 8)], [{}, work(16, 8)], [{}, work(24, 4)],
                                [{}, no_work(28)]]


def test_other_ranks_take_their_entry_of_the_broadcast(install):
    offsets = iter([work(4, 3), no_work(7)])

    def answers(gathered):
        return [{}, next(offsets)] if gathered[1]["tag"] == "chunk" else [{}, {}]

    world = install(FakeWorld(2, 1, chunk_peers([chunk_status(3)] * 3), answers))
    result = solve(chunk_options(8), 2, 1)
    assert primaries(result) == [4, 5, 6]
    assert world.sent[0]["rank"] == 1


def stride_peers(stride):
    def peers(status, k):
        if status["tag"] == "finished":
            return [FINISHED]
        return [stride_status(stride) if status["tag"] == "stride" else chunk_status(1)]
    return peers


STRIDE_OPTIONS = {"running_index_delta": -60, "mpi_adaptive_stride_sync": True,
                  "swap_loop_enabled": False}


def solve_half(options, rank=0):
    # Without dynamic chunking each of two processes walks its own 28 of 56 primary candidates,
    # enough for both monitoring steps.
    return solve(options, 2, rank, wide_model)


def sync_lines(result):
    return [m for m in result["messages"] if "adaptive_running_index_sync" in m]


def test_rank_0_sends_its_own_stride_to_everyone(install):
    world = install(FakeWorld(2, 0, stride_peers(99)))
    result = solve_half(STRIDE_OPTIONS)
    strides = [s for s in world.sent if s["tag"] == "stride"]
    assert [set(s) for s in strides] == [{"tag", "stride"}] * 2
    assert world.broadcasts == [[{"stride": s["stride"]}] * 2 for s in strides]
    assert all("synced_stride=%d" % s["stride"] in line
               for s, line in zip(strides, sync_lines(result)))
    assert world.sent[-1] == FINISHED


def test_every_rank_takes_rank_0_stride(install):
    world = install(FakeWorld(2, 1, stride_peers(5), lambda g: [{}, {"stride": 7}]))
    result = solve_half(STRIDE_OPTIONS, 1)
    assert sync_lines(result) == [
        "[SOLVE] adaptive_running_index_sync monitoring=9 local_stride=1 synced_stride=7"]
    # Ten single candidates at stride 1, then steps of 7 from the tenth, in the second half.
    assert primaries(result) == list(range(28, 38)) + [44, 51]
    assert world.sent[-1] == FINISHED


def test_a_finished_rank_0_sends_the_last_stride_it_sent(install):
    # Rank 0 has its stride rounds at monitoring 9 and 19, then leaves; rank 1 asks once more.
    def peers(status, k):
        return [stride_status(40 + k) if status["tag"] != "finished" or k < 3 else FINISHED]

    world = install(FakeWorld(2, 0, peers))
    solve_half(STRIDE_OPTIONS)
    ours = [s["stride"] for s in world.sent if s["tag"] == "stride"]
    assert world.broadcasts[-1] == [{}, {"stride": ours[-1]}]


class Unconvertible:
    pass


@pytest.mark.parametrize("world", [FakeWorld(size=1), FakeWorld(size=2, peers=lambda s, k: 1 / 0)])
def test_a_world_of_one_makes_no_collective_call(install, world):
    # The second world would fail on its first collective call.
    world.size = 1
    install(world)
    result = solve(chunk_options(8, mpi_adaptive_stride_sync=True))
    assert world.sent == []
    # Uncoordinated, rank 0 of two searches its own half of the 28 primary candidates.
    assert result["summary"]["global_count_total"] == 14 * 8


@pytest.mark.parametrize("method", ["Get_size", "Get_rank"])
def test_a_size_or_rank_that_is_no_int32_fails_before_the_search(install, method):
    world = FakeWorld()
    setattr(world, method, lambda: Unconvertible())
    install(world)
    with pytest.raises(RuntimeError):
        solve(chunk_options(8))
    assert world.sent == []


def test_a_failing_world_call_leaves_the_search_uncoordinated(install):
    world = FakeWorld()
    world.Get_size = lambda: 1 / 0
    install(world)
    assert solve(chunk_options(8))["summary"]["global_count_total"] == 14 * 8
    assert world.sent == []


def test_without_mpi4py_both_options_run_uncoordinated():
    child = textwrap.dedent("""
        import sys
        sys.modules["mpi4py"] = None
        import _orvpy
        from mpi_models import chunk_options, split_model, wide_model
        options = chunk_options(8, mpi_adaptive_stride_sync=True)
        r = _orvpy.solve({"ready": split_model(), "options": options,
                          "runtime": {"use_mpi": True, "world_size": 2, "rank": 1}})
        print(r["summary"]["global_count_total"])
    """)
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                          timeout=60, cwd=__file__.rsplit("/", 1)[0])
    assert done.returncode == 0, done.stderr
    # Rank 1 of a two-way split searches its own half of the 28 primary candidates.
    assert int(done.stdout) == 14 * 8


@pytest.mark.parametrize("key", ["tag", "local_has_more", "current_limit"])
def test_a_status_without_a_key_raises_key_error(install, key):
    status = chunk_status(8)
    del status[key]
    install(FakeWorld(2, 0, chunk_peers([status])))
    with pytest.raises(KeyError):
        solve(chunk_options(8))


def test_a_short_broadcast_raises_index_error(install):
    install(FakeWorld(2, 1, chunk_peers([chunk_status(8)]), lambda g: [{}]))
    with pytest.raises(IndexError):
        solve(chunk_options(8), 2, 1)


def test_a_failing_search_still_answers_as_finished(install):
    # Rank 1 goes on asking; rank 0's progress callback raises in its first chunk.
    world = install(FakeWorld(2, 0, chunk_peers([chunk_status(8)] * 4)))

    def progress(event):
        raise ValueError("callback gives up")

    with pytest.raises(ValueError, match="callback gives up"):
        solve(chunk_options(8, progress_callback=progress))
    assert world.sent[1:] == [FAILED] * 4
    assert world.broadcasts[1:] == [[{}, work(16, 8)], [{}, work(24, 4)], [{}, no_work(28)]]


@pytest.mark.parametrize("peer, has_more", [(FINISHED, False), (FAILED, True)])
def test_a_peer_that_failed_leaves_the_job_with_more(install, peer, has_more):
    # The peer leaves at once; this process walks the whole range, yet the job misses what the
    # failed peer held.
    install(FakeWorld(2, 0, lambda status, k: [peer]))
    result = solve(chunk_options(8))
    assert primaries(result) == list(range(28))
    assert result["local_reduction"]["has_more"] is has_more
