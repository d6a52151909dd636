"""Small helpers shared by the test files."""

import time


def wait_for(condition, limit=10.0):
    """Polls condition() until it holds or `limit` seconds pass; whether it held."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True
