"""The outputs of one AllData sample, by name, as rows of numbers."""

import math

# name: (components, unit, conversion from the library's value)
FIELDS = {
    "euler": ("xyz", "deg (roll, pitch, heading)", math.degrees),
    "quat": ("wxyz", "", float),
    "accel": ("xyz", "m/s²", float),
    "linear_accel": ("xyz", "m/s²", float),
    "gravity": ("xyz", "m/s²", float),
    "gyro": ("xyz", "deg/s", math.degrees),
    "mag": ("xyz", "µT", float),
    "temp": ("", "°C", int),
}
DEFAULT_FIELDS = ("euler", "quat", "accel", "gyro", "mag", "temp")


def parse_fields(text):
    """A comma-separated list of field names, checked."""
    names = [name.strip() for name in text.split(",") if name.strip()]
    unknown = [name for name in names if name not in FIELDS]
    if unknown or not names:
        raise ValueError(f"unknown field(s): {', '.join(unknown) or '(none given)'}; choose from {', '.join(FIELDS)}")
    return names


def values(sample, name):
    """The components of field `name` of `sample` in display units, in order."""
    components, _, convert = FIELDS[name]
    value = getattr(sample, name)
    if not components:
        return [convert(value)]
    return [convert(getattr(value, c)) for c in components]


def columns(name):
    """The column names of a field: euler_x, euler_y, euler_z; temp."""
    components = FIELDS[name][0]
    return [f"{name}_{c}" for c in components] if components else [name]
