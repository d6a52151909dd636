"""What sits beside the device class: the simulated chip, the serial-line
factory, loggers, unpacking of vectors and the context manager."""

import logging
import math
import pathlib
import platform
import re
import subprocess
import sys
import time

import pytest

import tarsio
from helpers import wait_for


@pytest.fixture(scope="module")
def desk():
    """One chip on a desk and a started device on it, shared by the module."""
    chip = tarsio.SimulatedChip(seed=11)
    imu = tarsio.BNO055.simulated(chip)
    assert imu.begin()
    yield chip, imu
    del imu


def test_the_simulated_chip_gives_one_consistent_orientation(desk):
    chip, imu = desk
    a = imu.get_all_data()
    truth = chip.truth()
    degrees = tarsio.to_euler_degrees(a.quat)
    assert [math.radians(d) for d in degrees] == pytest.approx(list(a.euler), abs=0.01)
    assert math.dist(a.gravity, (0, 0, 0)) == pytest.approx(9.81, abs=0.05)
    assert [s - g for s, g in zip(a.accel, a.gravity)] == pytest.approx(list(a.linear_accel), abs=0.011)
    # The board's hard iron on top of the room's field, until the chip has calibrated it away.
    assert math.dist(truth.mag, (0, 0, 0)) == pytest.approx(math.hypot(20, 40), abs=1.5)
    assert [m - t for m, t in zip(a.mag, truth.mag)] == pytest.approx(list(chip.sensor_errors().mag_offset), abs=0.04)
    assert 20 <= a.temp <= 30


def test_the_enu_orientation_turns_what_the_board_measures_into_east_north_up(desk):
    _, imu = desk
    a = imu.get_all_data()
    q = tarsio.to_enu_orientation(a.quat)
    w, x, y, z = q
    up = (2 * (x * z - w * y) * a.gravity.x + 2 * (y * z + w * x) * a.gravity.y
          + (1 - 2 * (x * x + y * y)) * a.gravity.z)
    assert up == pytest.approx(9.81, abs=0.05)
    north = tarsio.to_enu_orientation(tarsio.Quaternion())  # x to magnetic north: a quarter turn from east
    assert list(north) == pytest.approx([math.sqrt(0.5), 0, 0, math.sqrt(0.5)])


def test_simulated_faults_are_seen_and_recovered_from(desk):
    chip, imu = desk
    before = imu.get_diagnostics()
    chip.fail_register(0x34, 3)  # TEMP
    assert imu.get_temperature() is not None  # three failures, a reconnect, then success
    after = imu.get_diagnostics()
    assert after.read_failures - before.read_failures == 3
    assert after.reconnect_attempts - before.reconnect_attempts == 1
    assert chip.injected_faults() >= 3
    chip.set_present(False)
    assert imu.get_quaternion() is None
    chip.set_present(True)
    assert wait_for(lambda: imu.get_mode() == tarsio.NDOF)


@pytest.mark.parametrize("baud", [115200, 9600])
def test_serial_factory_reaches_the_chip_on_the_line(emu, serial_port, baud):
    imu = tarsio.BNO055.serial(serial_port, baud=baud, timeout=0.2)
    assert imu.begin()
    assert emu.serial_baud() == baud
    assert imu.get_mode() == tarsio.NDOF
    assert imu.get_temperature() is not None


class Messages:
    def __init__(self):
        self.lines = []

    def __call__(self, level, message):
        self.lines.append((level, message))


def test_logger_receives_level_and_text_and_none_restores_standard_error(capfd):
    imu = tarsio.BNO055(0x28, "/nonexistent/i2c-4")
    messages = Messages()
    imu.set_logger(messages)
    assert not imu.begin()
    assert ("ERROR", "Failed to open I2C device: /nonexistent/i2c-4: No such file or directory") in messages.lines
    assert capfd.readouterr().err == ""

    imu.set_logger(None)
    count = len(messages.lines)
    assert not imu.begin()
    assert len(messages.lines) == count
    assert "[tarsio::BNO055] [ERROR] Failed to open I2C device: /nonexistent/i2c-4" in capfd.readouterr().err


CONFIG_MODE_WARNING = (
    "WARNING",
    "the chip is in Config mode: its outputs hold no data until a mode is set (begin() or set_mode())",
)


def test_a_chip_in_config_mode_gives_zeros_and_says_so_once():
    imu = tarsio.BNO055.simulated()
    messages = Messages()
    imu.set_logger(messages)
    assert imu.get_quaternion() == tarsio.Quaternion(0, 0, 0, 0)
    assert messages.lines == []  # the mode is not known yet: another program may run the chip
    assert imu.get_mode() == tarsio.OpMode.Config
    assert imu.get_quaternion() == tarsio.Quaternion(0, 0, 0, 0)
    assert imu.get_all_data().quat == tarsio.Quaternion(0, 0, 0, 0)
    assert messages.lines == [CONFIG_MODE_WARNING]

    samples = []
    begun = tarsio.BNO055.simulated()
    begun.set_logger(messages)
    assert begun.begin()
    begun.set_mode(tarsio.OpMode.Config)
    assert begun.start_async_reading(100, samples.append)
    assert wait_for(lambda: len(samples) >= 3)
    begun.stop_async_reading()
    assert all(s.quat == tarsio.Quaternion(0, 0, 0, 0) for s in samples)
    assert [line for line in messages.lines if line[0] != "INFO"] == [CONFIG_MODE_WARNING] * 2


def test_a_raising_logger_is_ignored(capfd):
    calls = []

    def failing(level, message):
        calls.append(level)
        raise RuntimeError("logger broke")

    imu = tarsio.BNO055.serial("/nonexistent/tty")
    imu.set_logger(failing)
    assert not imu.begin()
    assert "ERROR" in calls
    assert capfd.readouterr().err == ""


def test_logging_adapter_uses_the_tarsio_logger(caplog):
    caplog.set_level(logging.DEBUG, logger="tarsio")
    imu = tarsio.BNO055(0x28, "/nonexistent/i2c-5")
    imu.set_logger(tarsio.log_to_logging)
    assert not imu.begin()
    errors = [r for r in caplog.records if r.name == "tarsio" and r.levelno == logging.ERROR]
    assert errors and errors[0].getMessage().startswith("Failed to open I2C device: /nonexistent/i2c-5: ")
    tarsio.log_to_logging("WARNING", "w")
    tarsio.log_to_logging("INFO", "i")
    assert [(r.levelname, r.getMessage()) for r in caplog.records[-2:]] == [("WARNING", "w"), ("INFO", "i")]


def test_vectors_and_quaternions_unpack_as_floats():
    x, y, z = tarsio.Vector3(1, 2, 3)
    assert (x, y, z) == (1.0, 2.0, 3.0)
    q = tarsio.Quaternion(0.5, -0.5, 0.25, 0.125)
    assert tuple(q) == (0.5, -0.5, 0.25, 0.125)
    assert (len(q), q[0], q[-1]) == (4, 0.5, 0.125)
    with pytest.raises(IndexError):
        q[4]
    with pytest.raises(IndexError):
        tarsio.Vector3()[-4]
    a = tarsio.AllData()
    a.euler.z = 2.0
    assert list(a.euler) == [0.0, 0.0, 2.0]


def test_numpy_sees_float_arrays():
    try:
        import numpy
    except ImportError:
        pytest.skip(f"numpy is not installed for {platform.machine()} (PyPI has no numpy wheel for armv7l)")
    v = numpy.asarray(tarsio.Vector3(1, 2, 3))
    q = numpy.asarray(tarsio.Quaternion())
    assert v.dtype.kind == "f" and v.tolist() == [1.0, 2.0, 3.0]
    assert q.shape == (4,) and q.tolist() == [1.0, 0.0, 0.0, 0.0]


def test_context_manager_stops_every_reader_and_closes():
    samples = []
    with tarsio.BNO055.simulated() as imu:
        assert imu.begin()
        assert imu.start_async_reading(100.0, samples.append)
        assert wait_for(lambda: len(samples) >= 3)
    stopped_at = len(samples)
    assert not wait_for(lambda: len(samples) > stopped_at, limit=0.3)
    assert imu.closed and not imu.start_async_reading(100.0, samples.append)  # closed for good


def test_version_is_the_projects():
    cmake = pathlib.Path(__file__).parents[2] / "CMakeLists.txt"
    if not cmake.exists():
        pytest.skip("run from an installed tree without the sources")
    declared = re.search(r"project\(tarsio VERSION ([0-9.]+)", cmake.read_text()).group(1)
    assert tarsio.__version__ == declared


LOGGER_UNDER_LOAD = """
import time
import tarsio
chip = tarsio.SimulatedChip()
imu = tarsio.BNO055.simulated(chip)
lines = []
imu.set_logger(lambda level, message: lines.append(message))
assert imu.begin()
assert imu.start_async_reading(100.0, lambda sample: None)
# After the brown-out's 650 ms boot the reader finds the chip unconfigured
# and restores it, logging with the bus held, while this thread keeps asking
# for the bus.
chip.power_cycle()
time.sleep(0.8)
restored = lambda: any("reconnected" in line for line in lines)
deadline = time.monotonic() + 10
while not restored() and time.monotonic() < deadline:
    imu.get_calibration_status()
imu.stop_async_reading()
assert restored(), lines
print("finished")
"""


def test_a_python_logger_on_a_busy_device_never_deadlocks():
    # The reader thread logs while holding the bus; the main thread waits for
    # the bus in its own calls. Both must get through.
    result = subprocess.run([sys.executable, "-c", LOGGER_UNDER_LOAD], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "finished" in result.stdout


def test_a_simulated_board_turned_by_hand():
    chip = tarsio.SimulatedChip(seed=4, motion="hand")
    with tarsio.BNO055.simulated(chip) as imu:
        assert imu.begin()
        first = imu.get_quaternion()
        time.sleep(0.5)
        second = imu.get_quaternion()
        turned = 2 * math.degrees(math.acos(min(1.0, abs(sum(a * b for a, b in zip(first, second))))))
        assert turned > 3  # about 18°/s about each axis, unlike the desk's slow drift
        imu.set_axis_remap(tarsio.AxisMapConfig.P0)
        assert chip.peek(0, 0x41) == 0x21
    with pytest.raises(ValueError):
        tarsio.SimulatedChip(motion="car")
