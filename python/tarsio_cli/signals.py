"""SIGTERM as a request to stop, the way Ctrl-C is one."""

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
