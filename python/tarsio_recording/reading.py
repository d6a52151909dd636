"""Reading a recording back as the chip's output bytes, for a replay: an
MCAP file of `tarsio record` (whole or cut short), or a `tarsio stream` CSV."""

import csv
import struct

from tarsio import NotARecording
from tarsio_recording.blocks import ACCEL_LSB, BLOCK_FORMAT, MAG_LSB, QUAT_LSB, counts_of
from tarsio_recording.file_order import MCAP_PACKAGES, FileOrderRecords
from tarsio_recording.messages import BLOCK_LENGTH, OUTPUT_BLOCK

MCAP_MAGIC = b"\x89MCAP0\r\n"
# The magic and one record's opcode and length: less holds no record.
MCAP_SMALLEST = len(MCAP_MAGIC) + 9


def _from_mcap(path):
    try:
        from mcap.records import Channel, Message, Schema
        from mcap_ros2.decoder import DecoderFactory
    except ImportError:
        raise NotARecording(f"{path}: reading an MCAP recording needs {MCAP_PACKAGES}") from None
    samples = []
    channels, schemas, decoders = {}, {}, {}
    factory = DecoderFactory()
    with open(path, "rb") as f:
        records = FileOrderRecords(f)
        for record in records:
            if isinstance(record, Schema):
                schemas[record.id] = record
            elif isinstance(record, Channel):
                channels[record.id] = record
            elif isinstance(record, Message) and record.channel_id in channels:
                channel = channels[record.channel_id]
                if channel.topic != OUTPUT_BLOCK:
                    continue
                try:
                    if channel.id not in decoders:
                        decoders[channel.id] = factory.decoder_for(channel.message_encoding, schemas[channel.schema_id])
                    data = bytes(decoders[channel.id](record.data).data)
                except Exception as error:  # a damaged schema or message: the file ends here
                    records.damage = error
                    break
                if len(data) != BLOCK_LENGTH:
                    raise NotARecording(f"{path}: a {OUTPUT_BLOCK} message of {len(data)} bytes, not {BLOCK_LENGTH}")
                samples.append((record.log_time, data))
    # A recording cut short (its recorder killed, its disk full) keeps what was read.
    if not samples and records.damage is not None:
        error = records.damage
        raise NotARecording(f"{path}: not a readable MCAP file ({type(error).__name__}: {error})")
    if not samples:
        raise NotARecording(f"{path}: an MCAP file without a {OUTPUT_BLOCK} topic, not a tarsio recording")
    return samples


# The CSV columns `tarsio stream --format csv` writes, in the order of the
# chip's output registers, with the counts per displayed unit.
_CSV_FIELDS = [
    (["accel_x_ms2", "accel_y_ms2", "accel_z_ms2"], ACCEL_LSB),
    (["mag_x_ut", "mag_y_ut", "mag_z_ut"], MAG_LSB),
    (["gyro_x_dps", "gyro_y_dps", "gyro_z_dps"], 16.0),
    (["heading_deg", "roll_deg", "pitch_deg"], 16.0),
    (["quat_w", "quat_x", "quat_y", "quat_z"], QUAT_LSB),
    (["linear_accel_x_ms2", "linear_accel_y_ms2", "linear_accel_z_ms2"], ACCEL_LSB),
    (["gravity_x_ms2", "gravity_y_ms2", "gravity_z_ms2"], ACCEL_LSB),
]
CSV_COLUMNS = [c for names, _ in _CSV_FIELDS for c in names] + ["temp_c"]


def _from_csv(path):
    try:
        return _csv_samples(path)
    except UnicodeDecodeError:
        raise NotARecording(f"{path}: neither an MCAP file nor a CSV text") from None
    except csv.Error as error:
        raise NotARecording(f"{path}: not a readable CSV ({error})") from None


def _count(row, column, per_unit):
    """A cell as the chip's count; a column the CSV lacks, or a cell left
    empty because the mode gives no such output, reads as the chip's 0."""
    text = row.get(column)
    return counts_of(float(text), per_unit) if text else 0


def _csv_samples(path):
    with open(path, newline="") as f:
        rows = csv.DictReader(f)
        held = set(rows.fieldnames or [])
        if "time" not in held or not held & set(CSV_COLUMNS):
            raise NotARecording(f"{path}: a CSV without a time column and an output column; "
                                "tarsio stream --format csv writes one")
        samples = []
        for row in rows:
            line = rows.line_num  # the file's own line, blank lines counted
            if None in row or None in row.values():  # more or fewer cells than columns
                raise NotARecording(f"{path}: line {line} does not hold one cell per column")
            try:
                counts = [_count(row, c, lsb) for names, lsb in _CSV_FIELDS for c in names]
                temp = int(row["temp_c"]) if row.get("temp_c") else 0
                block = struct.pack(BLOCK_FORMAT, *counts, temp, 0)  # a CSV carries no calibration
                samples.append((round(float(row["time"]) * 1e9), block))
            except (ValueError, TypeError, OverflowError, struct.error):  # not numbers, too few or too large
                raise NotARecording(f"{path}: line {line} holds no sample (a cell that is not a number)") from None
    if not samples:
        raise NotARecording(f"{path}: a CSV without samples")
    return samples


def read_samples(path):
    """(nanoseconds since the first sample, 46 bytes) of every sample of a
    recording, in time order; NotARecording (a ValueError) for any other file, and the OSError of a file that
    cannot be opened (FileNotFoundError for one that is not there)."""
    with open(path, "rb") as f:
        head = f.read(MCAP_SMALLEST)
    if not head:
        raise NotARecording(f"{path}: an empty file, not a recording")
    if head.startswith(MCAP_MAGIC[:5]):
        if len(head) < MCAP_SMALLEST:
            raise NotARecording(f"{path}: an MCAP file cut off after {len(head)} bytes, before its first record")
        samples = _from_mcap(path)
    else:
        samples = _from_csv(path)
    samples.sort(key=lambda s: s[0])
    first = samples[0][0]
    return [(t - first, block) for t, block in samples]
