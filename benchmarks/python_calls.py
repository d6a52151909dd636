"""Per-call costs from Python, with pyperf: the module's readings beside a
pure-Python reader on the same emulated i2c-dev node.

Run with the emulation library preloaded and `--inherit-environ LD_PRELOAD`
(scripts/bench.sh does both); pyperf's options follow, `-o FILE` for JSON.
"""

import ctypes
import math

import pyperf

import pure_python_reader
import tarsio

NODE = "/dev/i2c-tarsio-python-bench"


def devices():
    emulation = ctypes.CDLL(None)
    emulation.tarsio_emu_i2c_attach(NODE.encode(), 0x28)
    emulation.tarsio_emu_chip_set_tracing(False)
    emulation.tarsio_emu_chip_set_counts.argtypes = [ctypes.c_char_p] + [ctypes.c_int16] * 4
    emulation.tarsio_emu_chip_set_counts(b"quat", 11477, 1000, 2000, 11477)  # of unit length
    emulation.tarsio_emu_chip_set_counts(b"euler", 1440, 160, -320, 0)
    imu = tarsio.BNO055(0x28, NODE)
    if not imu.begin():
        raise SystemExit("the emulated chip did not come up")
    pure = pure_python_reader.Reader(NODE)
    check_same_values(imu, pure)
    return imu, pure


def check_same_values(imu, pure):
    """The two readers must agree, or the comparison means nothing."""
    a, b = imu.get_all_data(), pure.all_data()
    for name in ("accel", "mag", "gyro", "euler", "quat", "linear_accel", "gravity"):
        if not all(math.isclose(x, y, rel_tol=1e-6, abs_tol=1e-6) for x, y in zip(getattr(a, name), getattr(b, name))):
            raise SystemExit(f"the pure-Python reader disagrees on {name}")
    degrees, pure_degrees = tarsio.to_euler_degrees(a.quat), pure_python_reader.to_euler_degrees(b.quat)
    if not all(math.isclose(x, y, abs_tol=1e-3) for x, y in zip(degrees, pure_degrees)):
        raise SystemExit("the pure-Python conversion disagrees")


class Plain:
    """An object with an attribute, the floor a field read is measured against."""

    def __init__(self):
        self.x = 1.0


CASES = {
    # name: (statement with the module, the same with the pure-Python reader)
    "all_data_and_three_fields": (
        "a = imu.get_all_data(); a.euler.z, a.quat.w, a.accel.x",
        "a = pure.all_data(); a.euler.z, a.quat.w, a.accel.x",
    ),
    "all_data_and_three_dict_items": (
        "a = imu.get_all_data(); a.euler.z, a.quat.w, a.accel.x",
        "d = pure.all_data_dict(); d['euler'][2], d['quat'][0], d['accel'][0]",
    ),
    "all_data": ("imu.get_all_data()", "pure.all_data()"),
    # What reading fields costs, beside an attribute of a plain Python object.
    "field_view": ("a.euler", "pa.euler"),
    "field_of_field_view": ("a.euler.z", "pa.euler.z"),
    "plain_attribute": ("plain.x", "plain.x"),
    "euler_angles": ("imu.get_euler_angles()", "pure.euler()"),
    "to_euler_degrees": ("to_euler_degrees(q)", "pure_to_euler_degrees(pure_q)"),
}


def main():
    runner = pyperf.Runner()
    imu, pure = devices()
    names = dict(
        imu=imu,
        pure=pure,
        a=imu.get_all_data(),
        pa=pure.all_data(),
        plain=Plain(),
        q=imu.get_quaternion(),
        pure_q=pure.all_data().quat,
        to_euler_degrees=tarsio.to_euler_degrees,
        pure_to_euler_degrees=pure_python_reader.to_euler_degrees,
    )
    for case, (module_statement, pure_statement) in CASES.items():
        runner.timeit(f"tarsio {case}", module_statement, globals=names)
        runner.timeit(f"pure-python {case}", pure_statement, globals=names)


if __name__ == "__main__":
    main()
