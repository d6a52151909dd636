"""The outputs of one AllData sample, by name, in display units, named with their units: each value exact
from the chip's count (57 counts of 100 per m/s² are 0.57, 1441 of 16 per degree are 90.0625)."""

import tarsio
from tarsio_recording.blocks import ACCEL_LSB, ANGLE_LSB_PER_RADIAN, MAG_LSB, QUAT_LSB

ANGLE_LSB = 16.0  # counts per degree, and per degree/s


class Field:
    """One output of a sample: its components in display order, each read
    from the sample's record and converted to the display unit."""

    def __init__(self, stem, suffix, unit, components, record_lsb, display_lsb):
        self.stem = stem
        self.suffix = suffix  # the unit in names: deg, ms2, dps, ut, c; "" for none
        self.unit = unit  # as shown in the table
        self.components = components  # (display name, attribute of the record); () for a number
        self.record_lsb = record_lsb  # the chip's counts per unit of the record's value
        self.display_lsb = display_lsb  # and per display unit

    def convert(self, value):
        """A record's value in the display unit, as its count gives it."""
        return round(value * self.record_lsb) / self.display_lsb

    @property
    def key(self):
        """JSON key: the quantity and its unit (euler_deg, accel_ms2, temp_c, quat)."""
        return f"{self.stem}_{self.suffix}" if self.suffix else self.stem

    def values(self, sample, name):
        value = getattr(sample, name)
        if not self.components:
            return [value]  # the temperature: whole degrees
        return [self.convert(getattr(value, attribute)) for _, attribute in self.components]

    def columns(self):
        """CSV columns: heading_deg, roll_deg, pitch_deg; quat_w, ...; accel_x_ms2, ...; temp_c."""
        if not self.components:
            return [self.key]
        unit = f"_{self.suffix}" if self.suffix else ""
        if self.stem == "euler":  # the angles have names of their own
            return [f"{label}{unit}" for label, _ in self.components]
        return [f"{self.stem}_{label}{unit}" for label, _ in self.components]


XYZ = (("x", "x"), ("y", "y"), ("z", "z"))

FIELDS = {
    # The record keeps Euler angles as x roll, y pitch, z heading, in radians.
    "euler": Field("euler", "deg", "°", (("heading", "z"), ("roll", "x"), ("pitch", "y")), ANGLE_LSB_PER_RADIAN,
                   ANGLE_LSB),
    "quat": Field("quat", "", "", (("w", "w"), ("x", "x"), ("y", "y"), ("z", "z")), QUAT_LSB, QUAT_LSB),
    "accel": Field("accel", "ms2", "m/s²", XYZ, ACCEL_LSB, ACCEL_LSB),
    "linear_accel": Field("linear_accel", "ms2", "m/s²", XYZ, ACCEL_LSB, ACCEL_LSB),
    "gravity": Field("gravity", "ms2", "m/s²", XYZ, ACCEL_LSB, ACCEL_LSB),
    "gyro": Field("gyro", "dps", "°/s", XYZ, ANGLE_LSB_PER_RADIAN, ANGLE_LSB),
    "mag": Field("mag", "ut", "µT", XYZ, MAG_LSB, MAG_LSB),
    "temp": Field("temp", "c", "°C", (), 1.0, 1.0),
}
DEFAULT_FIELDS = ("euler", "quat", "accel", "gyro", "mag", "temp")


def parse_fields(text):
    """A comma-separated list of field names, checked."""
    names = list(dict.fromkeys(name.strip() for name in text.split(",") if name.strip()))  # a repeat once
    unknown = [name for name in names if name not in FIELDS]
    if unknown or not names:
        raise ValueError(f"unknown field(s): {', '.join(unknown) or '(none given)'}; choose from {', '.join(FIELDS)}")
    return names


def values(sample, name, mode):
    """The components of field `name` of `sample` in display units, in order;
    None for each when `mode` does not produce the field."""
    field = FIELDS[name]
    if name not in tarsio.mode_outputs(mode):
        return [None] * max(len(field.components), 1)
    return field.values(sample, name)


def gives_orientation(mode):
    """Whether `mode` fuses an orientation (the fusion modes)."""
    return "quat" in tarsio.mode_outputs(mode)


def json_values(sample, names, mode):
    """The outputs `names` of `sample` under their unit-carrying keys: an
    object of components, or a number; null for each component the mode
    does not produce."""
    line = {}
    for name in names:
        field = FIELDS[name]
        vals = values(sample, name, mode)
        line[field.key] = dict(zip((label for label, _ in field.components), vals)) if field.components else vals[0]
    return line


def columns(name):
    return FIELDS[name].columns()
