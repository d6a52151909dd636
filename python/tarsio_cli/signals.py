"""SIGTERM as a request to stop, the way Ctrl-C is one; and both as one for a
command that waits on a thread."""

import contextlib
import signal


@contextlib.contextmanager
def sigterm_sets(event):
    """While inside, SIGTERM sets `event` instead of ending the process; the handler before comes back after."""
    previous = signal.signal(signal.SIGTERM, lambda *_: event.set())
    try:
        yield event
    finally:
        signal.signal(signal.SIGTERM, previous)


@contextlib.contextmanager
def stops_set(event):
    """While inside, Ctrl-C (SIGINT) and SIGTERM set `event` and raise nothing, so that a thread can be joined
    whole: Python 3.11 takes a KeyboardInterrupt raised inside Thread.join for the thread's end. A Ctrl-C
    ignored from the start (a background job's) stays ignored, as Python itself leaves it."""
    previous = signal.getsignal(signal.SIGINT)
    if previous is not signal.SIG_IGN:
        signal.signal(signal.SIGINT, lambda *_: event.set())
    try:
        with sigterm_sets(event):
            yield event
    finally:
        signal.signal(signal.SIGINT, previous)
