"""The records of an MCAP file in the order they were written, up to where
the file is cut off or damaged. A file whose recorder was killed has no
summary and no index, so nothing but this order reaches its messages."""

from tarsio import NotARecording

MCAP_PACKAGES = "the mcap and mcap-ros2-support packages (pip install 'tarsio-bno055[record]')"


def stream_reader():
    """mcap's record-by-record reader, or NotARecording naming the packages to install."""
    try:
        from mcap.stream_reader import StreamReader
    except ImportError:
        raise NotARecording(f"reading an MCAP recording needs {MCAP_PACKAGES}") from None
    return StreamReader


class FileOrderRecords:
    """Iterates the whole records of an open MCAP file; a chunk cut short
    ends the iteration, and `damage` then holds the reader's error."""

    def __init__(self, f):
        self._reader = stream_reader()(f)
        self.damage = None

    def __iter__(self):
        try:
            yield from self._reader.records
        except Exception as error:  # the reader's errors for a damaged or cut-off file are of many kinds
            self.damage = error
