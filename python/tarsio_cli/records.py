"""The outputs of one AllData sample, by name, in display units, named with their units."""

import math

import tarsio


class Field:
    """One output of a sample: its components in display order, each read
    from the sample's record and converted to the display unit."""

    def __init__(self, stem, suffix, unit, components, convert):
        self.stem = stem
        self.suffix = suffix  # the unit in names: deg, ms2, dps, ut, c; "" for none
        self.unit = unit  # as shown in the table
        self.components = components  # (display name, attribute of the record); () for a number
        self.convert = convert

    @property
    def key(self):
        """JSON key: the quantity and its unit (euler_deg, accel_ms2, temp_c, quat)."""
        return f"{self.stem}_{self.suffix}" if self.suffix else self.stem

    def values(self, sample, name):
        value = getattr(sample, name)
        if not self.components:
            return [self.convert(value)]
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
    "euler": Field("euler", "deg", "°", (("heading", "z"), ("roll", "x"), ("pitch", "y")), math.degrees),
    "quat": Field("quat", "", "", (("w", "w"), ("x", "x"), ("y", "y"), ("z", "z")), float),
    "accel": Field("accel", "ms2", "m/s²", XYZ, float),
    "linear_accel": Field("linear_accel", "ms2", "m/s²", XYZ, float),
    "gravity": Field("gravity", "ms2", "m/s²", XYZ, float),
    "gyro": Field("gyro", "dps", "°/s", XYZ, math.degrees),
    "mag": Field("mag", "ut", "µT", XYZ, float),
    "temp": Field("temp", "c", "°C", (), int),
}
DEFAULT_FIELDS = ("euler", "quat", "accel", "gyro", "mag", "temp")


def parse_fields(text):
    """A comma-separated list of field names, checked."""
    names = [name.strip() for name in text.split(",") if name.strip()]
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
        vals = [None if v is None else round(v, 6) for v in values(sample, name, mode)]
        line[field.key] = dict(zip((label for label, _ in field.components), vals)) if field.components else vals[0]
    return line


def columns(name):
    return FIELDS[name].columns()
