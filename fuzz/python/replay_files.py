"""Replay files of any content: read_samples gives time-ordered samples of
46 bytes each, or refuses the file with NotARecording; repair writes a file
the seeking reader opens whole, or refuses it the same way."""

import os
import sys
import tempfile

import atheris

with atheris.instrument_imports():
    import tarsio_recording
    from mcap.reader import make_reader
    from tarsio import NotARecording

DIRECTORY = tempfile.mkdtemp(prefix="tarsio-fuzz-")
PATH = os.path.join(DIRECTORY, "replay")
FIXED = os.path.join(DIRECTORY, "fixed.mcap")


def check_read():
    try:
        samples = tarsio_recording.read_samples(PATH)
    except NotARecording:
        return
    times = [t for t, _ in samples]
    if times != sorted(times) or times[0] != 0 or any(len(block) != 46 for _, block in samples):
        raise AssertionError(f"samples out of shape: {samples[:3]!r}")


def check_repair():
    try:
        repaired = tarsio_recording.repair(PATH, FIXED)
    except NotARecording:
        if os.path.exists(FIXED):
            raise AssertionError("a refused repair left a file")
        return
    try:
        with open(FIXED, "rb") as f:
            kept = sum(1 for _ in make_reader(f).iter_messages(log_time_order=True))
    finally:
        os.unlink(FIXED)
    if kept != repaired.messages:
        raise AssertionError(f"repaired {repaired.messages} messages, the file holds {kept}")


def one_input(data):
    with open(PATH, "wb") as f:
        f.write(data)
    check_read()
    check_repair()


if __name__ == "__main__":
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()
