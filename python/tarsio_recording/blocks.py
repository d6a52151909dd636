"""The chip's output bytes behind a sample, as a recording keeps them: the 45
output registers from ACC_DATA (22 signed 16-bit counts and the temperature)
and CALIB_STAT."""

import math
import struct

# Counts per unit of the chip's outputs (UNIT_SEL 0), for turning a sample's
# values back into its register bytes.
ACCEL_LSB = 100.0
MAG_LSB = 16.0
ANGLE_LSB_PER_RADIAN = 16.0 * 180.0 / math.pi
QUAT_LSB = 16384.0

BLOCK_FORMAT = "<22hbB"


def counts_of(value, per_unit):
    """The chip's count for `value`, held to a signed 16-bit register."""
    return max(-32768, min(32767, round(value * per_unit)))


def output_bytes(sample, calib_stat):
    """The chip's 46 bytes behind an AllData sample: its 45 output registers
    as it read them (the driver's conversions are exact, so rounding the
    values back gives the counts) and CALIB_STAT."""
    counts = []
    counts += [counts_of(c, ACCEL_LSB) for c in sample.accel]
    counts += [counts_of(c, MAG_LSB) for c in sample.mag]
    counts += [counts_of(c, ANGLE_LSB_PER_RADIAN) for c in sample.gyro]
    e = sample.euler  # the record's x roll, y pitch, z heading; the chip's heading, roll, pitch
    counts += [counts_of(a, ANGLE_LSB_PER_RADIAN) for a in (e.z, e.x, e.y)]
    counts += [counts_of(c, QUAT_LSB) for c in sample.quat]
    counts += [counts_of(c, ACCEL_LSB) for c in sample.linear_accel]
    counts += [counts_of(c, ACCEL_LSB) for c in sample.gravity]
    return struct.pack(BLOCK_FORMAT, *counts, sample.temp, calib_stat)
