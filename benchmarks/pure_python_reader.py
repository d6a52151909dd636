"""What a user could write without the library: one I2C_RDWR ioctl per
reading and struct to decode it, with results as nested named tuples.

The yardstick the module's per-call costs are compared with.
"""

import ctypes
import fcntl
import math
import os
import struct
from collections import namedtuple

I2C_SLAVE = 0x0703
I2C_RDWR = 0x0707
I2C_M_RD = 0x0001

Vector3 = namedtuple("Vector3", "x y z")
Quaternion = namedtuple("Quaternion", "w x y z")
AllData = namedtuple("AllData", "accel mag gyro euler quat linear_accel gravity temp")

ACCEL = 1 / 100.0  # m/s² per count
MAG = 1 / 16.0  # µT per count
ANGLE = math.pi / (180 * 16)  # rad per count (angles and rates)
QUAT = 1 / 16384.0
ALL_DATA = struct.Struct("<22hb")
VECTOR = struct.Struct("<3h")


class Reader:
    """Combined write-then-read transfers on an i2c-dev node, each request
    built once: a reading is one register byte written and one ioctl."""

    def __init__(self, path, address=0x28):
        self.fd = os.open(path, os.O_RDWR)
        fcntl.ioctl(self.fd, I2C_SLAVE, address)
        self.address = address
        self.register = ctypes.create_string_buffer(1)
        self.buffer = ctypes.create_string_buffer(45)
        self._keep = []  # the message arrays the requests point into
        self.burst = self._request(45)
        self.vector = self._request(6)

    def _request(self, length):
        # struct i2c_msg {u16 addr, flags, len; u8 *buf} twice, then
        # struct i2c_rdwr_ioctl_data {i2c_msg *msgs; u32 nmsgs}.
        messages = ctypes.create_string_buffer(2 * struct.calcsize("@HHHP"))
        struct.pack_into(
            "@HHHPHHHP",
            messages,
            0,
            *(self.address, 0, 1, ctypes.addressof(self.register)),
            *(self.address, I2C_M_RD, length, ctypes.addressof(self.buffer)),
        )
        self._keep.append(messages)
        return struct.pack("@PI", ctypes.addressof(messages), 2)

    def euler(self):
        """Euler angles in radians: roll, pitch, heading."""
        self.register[0] = 0x1A
        fcntl.ioctl(self.fd, I2C_RDWR, self.vector)
        heading, roll, pitch = VECTOR.unpack_from(self.buffer)
        return Vector3(roll * ANGLE, pitch * ANGLE, heading * ANGLE)

    def all_data(self):
        self.register[0] = 0x08
        fcntl.ioctl(self.fd, I2C_RDWR, self.burst)
        v = ALL_DATA.unpack_from(self.buffer)
        return AllData(
            Vector3(v[0] * ACCEL, v[1] * ACCEL, v[2] * ACCEL),
            Vector3(v[3] * MAG, v[4] * MAG, v[5] * MAG),
            Vector3(v[6] * ANGLE, v[7] * ANGLE, v[8] * ANGLE),
            Vector3(v[10] * ANGLE, v[11] * ANGLE, v[9] * ANGLE),
            Quaternion(v[12] * QUAT, v[13] * QUAT, v[14] * QUAT, v[15] * QUAT),
            Vector3(v[16] * ACCEL, v[17] * ACCEL, v[18] * ACCEL),
            Vector3(v[19] * ACCEL, v[20] * ACCEL, v[21] * ACCEL),
            v[22],
        )


    def all_data_dict(self):
        """The same burst as a dict of tuples, the reader a user writes in a few lines."""
        self.register[0] = 0x08
        fcntl.ioctl(self.fd, I2C_RDWR, self.burst)
        v = ALL_DATA.unpack_from(self.buffer)
        return {
            "accel": (v[0] * ACCEL, v[1] * ACCEL, v[2] * ACCEL),
            "mag": (v[3] * MAG, v[4] * MAG, v[5] * MAG),
            "gyro": (v[6] * ANGLE, v[7] * ANGLE, v[8] * ANGLE),
            "euler": (v[10] * ANGLE, v[11] * ANGLE, v[9] * ANGLE),
            "quat": (v[12] * QUAT, v[13] * QUAT, v[14] * QUAT, v[15] * QUAT),
            "linear_accel": (v[16] * ACCEL, v[17] * ACCEL, v[18] * ACCEL),
            "gravity": (v[19] * ACCEL, v[20] * ACCEL, v[21] * ACCEL),
            "temp": v[22],
        }


def to_euler_degrees(q):
    """Roll, pitch and heading in degrees, heading in [0, 360)."""
    w, x, y, z = q
    roll = math.atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y))
    s = 2 * (w * y - x * z)
    pitch = math.copysign(math.pi / 2, s) if abs(s) >= 1 else math.asin(s)
    heading = math.degrees(math.atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z))) % 360.0
    return Vector3(math.degrees(roll), math.degrees(pitch), heading)
