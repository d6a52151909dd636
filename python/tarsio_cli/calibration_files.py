"""Where calibration profiles are saved: a target checked before any work,
and a save that keeps a file unless the profile is complete or forced, and
may replace a read-only file."""

import errno
import os
import stat
import struct

from tarsio_cli.errors import CommandError, checked


def writable_target(path, force):
    """Fails at once, before any work, when `path` cannot take a calibration:
    it is a directory, its directory is missing or not writable, or the file
    itself may not be written (unless `force`, which replaces it anyway)."""
    directory = os.path.dirname(os.path.abspath(path))
    reason = None
    if os.path.isdir(path):
        reason = os.strerror(errno.EISDIR)
    elif not os.path.isdir(directory):
        reason = os.strerror(errno.ENOENT)
    elif not os.access(directory, os.W_OK):
        reason = os.strerror(errno.EACCES)
    elif os.path.exists(path) and read_only(path) and not force:
        reason = f"{os.strerror(errno.EACCES)} (--force replaces it)"
    if reason is not None:
        raise CommandError(f"Failed to open calibration file for writing: {path}: {reason}")


def read_only(path):
    """Whether the file's mode bits deny this user writing it: the owner's bit
    for its owner and for root (whom os.access lets write anything), the
    group's for its group, the others' for everybody else."""
    st = os.stat(path)
    uid = os.geteuid()
    if uid in (0, st.st_uid):
        bit = stat.S_IWUSR
    elif st.st_gid in (os.getegid(), *os.getgroups()):
        bit = stat.S_IWGRP
    else:
        bit = stat.S_IWOTH
    return not st.st_mode & bit


def save_over(imu, path, force):
    """Saves the chip's profile to `path`: a profile that is not complete
    replaces no file that is there, and a read-only one is replaced (keeping
    its mode) only with `force`."""
    mode = None
    if force and os.path.exists(path) and read_only(path):
        mode = os.stat(path).st_mode & 0o7777
        try:
            os.chmod(path, mode | stat.S_IWUSR)
        except OSError as error:
            raise CommandError(f"Failed to open calibration file for writing: {path}: {error.strerror}") from None
    try:
        checked(imu, lambda: imu.save_calibration_profile(path, force), f"could not save the calibration to {path}")
    finally:
        if mode is not None:
            os.chmod(path, mode)


def profile_in_units(path):
    """The saved profile's offsets and radii in their units, as one line: the
    accelerometer 1 mg a count, the magnetometer 1/16 µT, the gyroscope
    1/16 °/s, the radii in counts."""
    with open(path, "rb") as f:
        fields = struct.unpack("<11h", f.read(22))
    accel, mag, gyro = fields[0:3], fields[3:6], fields[6:9]

    def triple(values, per_unit, digits):
        return "(" + ", ".join(f"{v / per_unit:.{digits}f}" for v in values) + ")"

    return (f"profile: accelerometer offset {triple(accel, 1, 0)} mg, magnetometer offset {triple(mag, 16, 2)} µT, "
            f"gyroscope offset {triple(gyro, 16, 2)} °/s, accelerometer radius {fields[9]}, "
            f"magnetometer radius {fields[10]}")
