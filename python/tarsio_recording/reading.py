"""Reading a recording back as the chip's output bytes, for a replay: an
MCAP file of `tarsio record` (whole or cut short), or a `tarsio stream` CSV.
The module's reader does it, the same one as tarsio-ros2's, so both take and
refuse the same files with the same words."""

from tarsio import _read_recording


def read_samples(path):
    """(nanoseconds since the first sample, 46 bytes) of every sample of a
    recording, in time order; NotARecording (a ValueError) for any other file, and the OSError of a file that
    cannot be opened (FileNotFoundError for one that is not there)."""
    return _read_recording(str(path))
