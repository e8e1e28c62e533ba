"""A search that runs out of memory in the middle of its call: its progress callback, at the
first event, takes all but `headroom` bytes of the address space that `limit` (the RLIMIT_AS the
process has set) leaves, so that the search then fails on a thread that has never thrown before.
Shared by the thread tests and bench/thread_memory.py, which import it in their children."""


def address_space():
    """The bytes of address space the process holds (VmSize)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize line in /proc/self/status")


class Squeeze:
    """A progress callback; `release` gives the memory back."""

    def __init__(self, limit, headroom):
        self.limit = limit
        self.headroom = headroom
        self.filler = None

    def __call__(self, event):
        if self.filler is None:
            self.filler = bytearray(max(0, self.limit - address_space() - self.headroom))

    def release(self):
        self.filler = None
