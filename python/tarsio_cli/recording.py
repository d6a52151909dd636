"""Recordings robotics tools open: MCAP files with the `ros2` profile and
CDR-encoded standard messages, and reading them (or a `tarsio stream` CSV)
back as the chip's output bytes for a replay.

Topics, one message each per sample unless said otherwise:
  /imu/data            sensor_msgs/msg/Imu (orientation, rad/s, m/s² with gravity, covariances)
  /imu/mag             sensor_msgs/msg/MagneticField (tesla)
  /imu/temp            sensor_msgs/msg/Temperature (°C)
  /tarsio/output_block std_msgs/msg/UInt8MultiArray: the 45 output bytes from ACC_DATA, then CALIB_STAT
  /diagnostics         diagnostic_msgs/msg/DiagnosticArray, about once a second
"""

import csv
import math
import struct


# The message definitions, each with its dependencies, as the MCAP ROS 2
# profile asks: the type's own fields, then a separator and "MSG: type" for
# every type it uses.
_SEPARATOR = "=" * 80
_TYPES = {
    "builtin_interfaces/Time": "int32 sec\nuint32 nanosec",
    "std_msgs/Header": "builtin_interfaces/Time stamp\nstring frame_id",
    "geometry_msgs/Quaternion": "float64 x 0\nfloat64 y 0\nfloat64 z 0\nfloat64 w 1",
    "geometry_msgs/Vector3": "float64 x\nfloat64 y\nfloat64 z",
    "std_msgs/MultiArrayDimension": "string label\nuint32 size\nuint32 stride",
    "std_msgs/MultiArrayLayout": "MultiArrayDimension[] dim\nuint32 data_offset",
    "diagnostic_msgs/KeyValue": "string key\nstring value",
    "diagnostic_msgs/DiagnosticStatus": "byte OK=0\nbyte WARN=1\nbyte ERROR=2\nbyte STALE=3\nbyte level\n"
    "string name\nstring message\nstring hardware_id\nKeyValue[] values",
}
_MESSAGES = {
    "sensor_msgs/msg/Imu": (
        "std_msgs/Header header\ngeometry_msgs/Quaternion orientation\nfloat64[9] orientation_covariance\n"
        "geometry_msgs/Vector3 angular_velocity\nfloat64[9] angular_velocity_covariance\n"
        "geometry_msgs/Vector3 linear_acceleration\nfloat64[9] linear_acceleration_covariance",
        ["std_msgs/Header", "builtin_interfaces/Time", "geometry_msgs/Quaternion", "geometry_msgs/Vector3"],
    ),
    "sensor_msgs/msg/MagneticField": (
        "std_msgs/Header header\ngeometry_msgs/Vector3 magnetic_field\nfloat64[9] magnetic_field_covariance",
        ["std_msgs/Header", "builtin_interfaces/Time", "geometry_msgs/Vector3"],
    ),
    "sensor_msgs/msg/Temperature": (
        "std_msgs/Header header\nfloat64 temperature\nfloat64 variance",
        ["std_msgs/Header", "builtin_interfaces/Time"],
    ),
    "std_msgs/msg/UInt8MultiArray": (
        "MultiArrayLayout layout\nuint8[] data",
        ["std_msgs/MultiArrayLayout", "std_msgs/MultiArrayDimension"],
    ),
    "diagnostic_msgs/msg/DiagnosticArray": (
        "std_msgs/Header header\ndiagnostic_msgs/DiagnosticStatus[] status",
        ["std_msgs/Header", "builtin_interfaces/Time", "diagnostic_msgs/DiagnosticStatus",
         "diagnostic_msgs/KeyValue"],
    ),
}


def definition(message_type):
    """The full concatenated definition of a message type."""
    own, uses = _MESSAGES[message_type]
    return "\n".join([own] + [f"{_SEPARATOR}\nMSG: {name}\n{_TYPES[name]}" for name in uses]) + "\n"


TOPICS = {
    "/imu/data": "sensor_msgs/msg/Imu",
    "/imu/mag": "sensor_msgs/msg/MagneticField",
    "/imu/temp": "sensor_msgs/msg/Temperature",
    "/tarsio/output_block": "std_msgs/msg/UInt8MultiArray",
    "/diagnostics": "diagnostic_msgs/msg/DiagnosticArray",
}
OUTPUT_BLOCK = "/tarsio/output_block"
BLOCK_LENGTH = 46  # 45 output bytes and CALIB_STAT

# Counts per unit of the chip's outputs (UNIT_SEL 0), for turning a sample's
# values back into its register bytes.
ACCEL_LSB = 100.0
MAG_LSB = 16.0
ANGLE_LSB_PER_RADIAN = 16.0 * 180.0 / math.pi
QUAT_LSB = 16384.0


def _counts(value, per_unit):
    return max(-32768, min(32767, round(value * per_unit)))


def output_bytes(sample, calib_stat):
    """The chip's 46 bytes behind an AllData sample: its 45 output registers
    as it read them (the driver's conversions are exact, so rounding the
    values back gives the counts) and CALIB_STAT."""
    counts = []
    counts += [_counts(c, ACCEL_LSB) for c in sample.accel]
    counts += [_counts(c, MAG_LSB) for c in sample.mag]
    counts += [_counts(c, ANGLE_LSB_PER_RADIAN) for c in sample.gyro]
    e = sample.euler  # the record's x roll, y pitch, z heading; the chip's heading, roll, pitch
    counts += [_counts(e.z, ANGLE_LSB_PER_RADIAN), _counts(e.x, ANGLE_LSB_PER_RADIAN), _counts(e.y, ANGLE_LSB_PER_RADIAN)]
    counts += [_counts(c, QUAT_LSB) for c in sample.quat]
    counts += [_counts(c, ACCEL_LSB) for c in sample.linear_accel]
    counts += [_counts(c, ACCEL_LSB) for c in sample.gravity]
    return struct.pack("<22hbB", *counts, sample.temp, calib_stat)


# ---- reading a recording back ----


MCAP_MAGIC = b"\x89MCAP0\r\n"
# The magic and one record's opcode and length: less holds no record.
MCAP_SMALLEST = len(MCAP_MAGIC) + 9


class NotARecording(ValueError):
    """A file that holds no recording tarsio can replay."""


MCAP_PACKAGES = "the mcap and mcap-ros2-support packages (pip install 'tarsio-bno055[record]')"


def _from_mcap(path):
    try:
        from mcap.records import Channel, Message, Schema
        from mcap.stream_reader import StreamReader
        from mcap_ros2.decoder import DecoderFactory
    except ImportError:
        raise NotARecording(f"{path}: reading an MCAP recording needs {MCAP_PACKAGES}") from None
    samples = []
    channels, schemas, decoders = {}, {}, {}
    factory = DecoderFactory()
    try:
        with open(path, "rb") as f:
            # Record by record from the start, not through the summary at the
            # end: a recording whose recorder was killed has none.
            for record in StreamReader(f).records:
                if isinstance(record, Schema):
                    schemas[record.id] = record
                elif isinstance(record, Channel):
                    channels[record.id] = record
                elif isinstance(record, Message) and channels.get(record.channel_id, None) is not None:
                    channel = channels[record.channel_id]
                    if channel.topic != OUTPUT_BLOCK:
                        continue
                    if channel.id not in decoders:
                        decoders[channel.id] = factory.decoder_for(channel.message_encoding, schemas[channel.schema_id])
                    data = bytes(decoders[channel.id](record.data).data)
                    if len(data) != BLOCK_LENGTH:
                        raise NotARecording(f"{path}: a {OUTPUT_BLOCK} message of {len(data)} bytes, not {BLOCK_LENGTH}")
                    samples.append((record.log_time, data))
    except NotARecording:
        raise
    except Exception as error:  # the reader's errors for a damaged or cut-off file are of many kinds
        if not samples:
            raise NotARecording(f"{path}: not a readable MCAP file ({type(error).__name__}: {error})") from None
        # A recording cut short (its recorder killed, its disk full): what was read is kept.
    if not samples:
        raise NotARecording(f"{path}: an MCAP file without a {OUTPUT_BLOCK} topic, not a tarsio recording")
    return samples


# The CSV columns `tarsio stream --format csv` writes for every field, with
# the counts per displayed unit.
_CSV_FIELDS = [
    (["accel_x_ms2", "accel_y_ms2", "accel_z_ms2"], ACCEL_LSB),
    (["mag_x_ut", "mag_y_ut", "mag_z_ut"], MAG_LSB),
    (["gyro_x_dps", "gyro_y_dps", "gyro_z_dps"], 16.0),
    (["heading_deg", "roll_deg", "pitch_deg"], 16.0),
    (["quat_w", "quat_x", "quat_y", "quat_z"], QUAT_LSB),
    (["linear_accel_x_ms2", "linear_accel_y_ms2", "linear_accel_z_ms2"], ACCEL_LSB),
    (["gravity_x_ms2", "gravity_y_ms2", "gravity_z_ms2"], ACCEL_LSB),
]


def _from_csv(path):
    try:
        return _csv_samples(path)
    except UnicodeDecodeError:
        raise NotARecording(f"{path}: neither an MCAP file nor a CSV text") from None
    except csv.Error as error:
        raise NotARecording(f"{path}: not a readable CSV ({error})") from None


def _csv_samples(path):
    with open(path, newline="") as f:
        rows = csv.DictReader(f)
        needed = ["time"] + [c for names, _ in _CSV_FIELDS for c in names] + ["temp_c"]
        missing = [c for c in needed if c not in (rows.fieldnames or [])]
        if missing:
            raise NotARecording(
                f"{path}: a CSV without the columns {', '.join(missing)}; record one with "
                "tarsio stream --format csv --fields euler,quat,accel,linear_accel,gravity,gyro,mag,temp"
            )
        samples = []
        for line, row in enumerate(rows, start=2):
            try:
                counts = [_counts(float(row[c]), lsb) for names, lsb in _CSV_FIELDS for c in names]
                block = struct.pack("<22hbB", *counts, int(row["temp_c"]), 0)  # a CSV carries no calibration
                samples.append((round(float(row["time"]) * 1e9), block))
            except (ValueError, TypeError, OverflowError, struct.error):  # not numbers, too few or too large
                raise NotARecording(f"{path}: line {line} holds no sample (an output the mode did not give?)") from None
    if not samples:
        raise NotARecording(f"{path}: a CSV without samples")
    return samples


def read_samples(path):
    """(nanoseconds since the first sample, 46 bytes) of every sample of a
    recording, in time order; NotARecording (a ValueError) for any other file."""
    try:
        with open(path, "rb") as f:
            head = f.read(MCAP_SMALLEST)
    except OSError as error:
        raise NotARecording(f"{path}: {error.strerror}") from None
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
