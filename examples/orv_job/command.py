"""How the example commands end: one line and an exit status for a mistake, 130 for Ctrl-C."""

import contextlib
import sys
import traceback

USAGE_ERROR = 2  # a mistake in the job, its files or the command line
OUT_OF_MEMORY = 1
INTERRUPTED = 130  # 128 + SIGINT, what a shell reports for a job stopped by Ctrl-C


class JobError(Exception):
    """A mistake the user can mend: printed as one line, exit status 2."""


@contextlib.contextmanager
def reading(what):
    """The readers raise ValueError or IndexError with only the converter's name as message
    ("stoi", "stold") for a number that does not convert; say which file held it."""
    try:
        yield
    except (ValueError, IndexError) as error:
        raise JobError(f"a number in {what} does not convert ({error})") from error


def run(main, argv=None, cleanup=None):
    """Runs main(argv) and turns what it raises into one line on stderr and an exit status.

    The module reports bad input as RuntimeError with its own message, shown as it comes. A
    traceback is shown only with --debug. cleanup() runs first in every case, so that a
    progress line is cleared before the message.
    """
    argv = sys.argv[1:] if argv is None else argv
    debug = "--debug" in argv
    try:
        return main(argv)
    except KeyboardInterrupt:
        if cleanup:
            cleanup()
        if debug:
            traceback.print_exc()
        print("interrupted", file=sys.stderr)
        return INTERRUPTED
    except (JobError, OSError, RuntimeError, MemoryError) as error:
        if cleanup:
            cleanup()
        if debug:
            traceback.print_exc()
        if isinstance(error, OSError):
            reason = error.strerror or str(error)
            text = f"{reason}: {error.filename}" if error.filename else reason
        elif isinstance(error, MemoryError):
            text = "out of memory"
        else:
            text = str(error)
        print(f"error: {text}", file=sys.stderr)
        return OUT_OF_MEMORY if isinstance(error, MemoryError) else USAGE_ERROR
