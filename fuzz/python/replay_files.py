"""Replay files of any content: read_samples gives time-ordered samples of
46 bytes each, or refuses the file with NotARecording."""

import os
import sys
import tempfile

import atheris

with atheris.instrument_imports():
    from tarsio_cli import recording

PATH = os.path.join(tempfile.mkdtemp(prefix="tarsio-fuzz-"), "replay")


def one_input(data):
    with open(PATH, "wb") as f:
        f.write(data)
    try:
        samples = recording.read_samples(PATH)
    except recording.NotARecording:
        return
    times = [t for t, _ in samples]
    if times != sorted(times) or times[0] != 0 or any(len(block) != 46 for _, block in samples):
        raise AssertionError(f"samples out of shape: {samples[:3]!r}")


if __name__ == "__main__":
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()
