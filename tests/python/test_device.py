"""The BNO055 class against the simulated chip on the emulated i2c-dev node."""

import struct

import pytest

import tarsio

ANGLE = 0.0010908308  # rad per count


def test_bring_up_puts_the_chip_in_ndof(device, emu):
    assert device.get_mode() == tarsio.OpMode.NDOF
    assert emu.peek(0, 0x3D) == 0x0C
    d = device.get_diagnostics()
    assert (d.write_failures, d.read_failures, d.reconnect_attempts) == (0, 0, 0)
    assert repr(d) == "<Diagnostics write_failures=0 read_failures=0 reconnect_attempts=0>"


def test_every_reading(device, emu):
    emu.set_counts("accel", 100, -200, 981)
    emu.set_counts("mag", 16, 32, -48)
    emu.set_counts("gyro", 16, 0, -16)
    emu.set_counts("euler", 5760, -1440, 2880)  # heading 360°, roll -90°, pitch 180°
    emu.set_counts("quat", 8192, 0, 0, -14189)  # -120° about z
    emu.set_counts("linear_accel", 1, 2, 3)
    emu.set_counts("gravity", 0, 0, 981)
    emu.set_temperature(-10)
    a = device.get_accelerometer()
    assert (a.x, a.y, a.z) == pytest.approx((1.0, -2.0, 9.81))
    m = device.get_magnetometer()
    assert (m.x, m.y, m.z) == (1.0, 2.0, -3.0)
    g = device.get_gyroscope()
    assert (g.x, g.z) == pytest.approx((16 * ANGLE, -16 * ANGLE))
    e = device.get_euler_angles()
    assert (e.x, e.y, e.z) == pytest.approx((-1440 * ANGLE, 2880 * ANGLE, 5760 * ANGLE))
    q = device.get_quaternion()
    assert (q.w, q.x, q.y, q.z) == (0.5, 0.0, 0.0, -14189 / 16384)
    assert device.get_linear_acceleration().z == pytest.approx(0.03)
    assert device.get_gravity().z == pytest.approx(9.81)
    assert device.get_temperature() == -10
    raw = device.get_raw_sensor_data()
    assert raw.accel.y == pytest.approx(-2.0)
    assert repr(raw).startswith("<RawSensorData accel=(1.000000,-2.000000,9.809999) mag=(1.000000,2.000000,")
    everything = device.get_all_data()
    assert everything.temp == -10
    assert everything.quat.z == -14189 / 16384
    assert everything.euler.z == pytest.approx(5760 * ANGLE)


def test_calibration_status_and_offsets(device, emu):
    emu.set_calib_stat(0xE4)
    s = device.get_calibration_status()
    assert (s.sys, s.gyro, s.accel, s.mag) == (3, 2, 1, 0)
    assert not s.is_fully_calibrated()
    assert repr(s) == "<CalibrationStatus sys=3 gyro=2 accel=1 mag=0>"
    s.sys = 255
    with pytest.raises(TypeError):
        s.sys = 256
    assert s.sys == 255
    emu.set_calib_stat(0xFF)
    assert device.get_calibration_status().is_fully_calibrated()

    block = list(range(200, 222))
    device.set_sensor_offsets(block)
    assert emu.peek(0, 0x55) == 200
    offsets = device.get_sensor_offsets()
    assert offsets == block
    assert all(isinstance(b, int) for b in offsets)
    assert device.get_mode() == tarsio.OpMode.NDOF


def test_calibration_file_round_trip(device, emu, tmp_path):
    device.set_sensor_offsets([7] * 22)
    path = tmp_path / "imu.cal"
    assert device.save_calibration_file(str(path))
    assert path.read_bytes() == bytes([7] * 22)
    path.write_bytes(struct.pack("<11h", -20, 165, -24, 100, -300, 42, -1, 2, 0, 1000, 750))
    assert device.load_calibration_file(str(path))
    assert (emu.peek(0, 0x55), emu.peek(0, 0x6A)) == (0xEC, 0x02)
    path.write_bytes(struct.pack("<11h", -20, 165, -24, 100, -300, 42, -1, 2, 0, 1000, 961))
    assert not device.load_calibration_file(str(path))  # no chip has a magnetometer radius of 961
    assert emu.peek(0, 0x6A) == 0x02
    assert not device.load_calibration_file(str(tmp_path / "missing.cal"))
    with pytest.raises(TypeError):
        device.save_calibration_file(path)  # a path object, not a str


@pytest.mark.parametrize("method", ["save_calibration_file", "load_calibration_file", "enable_auto_calibration"])
def test_calibration_paths_with_a_nul_byte_are_refused(device, tmp_path, method):
    whole = str(tmp_path / "cal.bin")
    with pytest.raises(ValueError, match="embedded null byte"):
        getattr(device, method)(whole + "\0.other")
    assert not (tmp_path / "cal.bin").exists()


def test_axis_and_clock_configuration(device, emu):
    device.set_axis_remap(tarsio.AxisMapConfig.P3)
    device.set_axis_sign(tarsio.P3)
    device.set_ext_crystal_use(True)
    assert (emu.peek(0, 0x41), emu.peek(0, 0x42), emu.peek(0, 0x3F)) == (0x21, 0x02, 0x80)
    device.enter_suspend_mode()
    assert emu.peek(0, 0x3E) == 0x02
    device.set_mode(tarsio.NDOF)
    device.enter_normal_mode()
    assert (emu.peek(0, 0x3E), emu.peek(0, 0x3D)) == (0x00, 0x0C)
    assert "Table 3-37" in tarsio.BNO055.set_axis_remap.__doc__


@pytest.mark.parametrize("placement, registers", [(0, (0x21, 0x04)), (2, (0x24, 0x06)), (7, (0x24, 0x05))])
def test_a_placement_sets_its_remap_and_signs(device, emu, placement, registers):
    assert device.set_placement(placement) is True
    assert (emu.peek(0, 0x41), emu.peek(0, 0x42)) == registers
    assert (tarsio.AxisMapConfig.__members__[f"P{placement}"].value,
            tarsio.AxisMapSign.__members__[f"P{placement}"].value) == registers


@pytest.mark.parametrize("placement", [8, 9, -1])
def test_a_placement_outside_p0_to_p7_is_a_value_error(device, emu, placement):
    with pytest.raises(ValueError, match=f"no placement P{placement}: placements are 0 to 7"):
        device.set_placement(placement)
    assert (emu.peek(0, 0x41), emu.peek(0, 0x42)) == (0x24, 0x00)


def test_disconnected_chip(device, emu):
    emu.unplug()
    for read in (
        device.get_accelerometer,
        device.get_magnetometer,
        device.get_gyroscope,
        device.get_euler_angles,
        device.get_linear_acceleration,
        device.get_gravity,
        device.get_quaternion,
        device.get_temperature,
        device.get_raw_sensor_data,
        device.get_all_data,
    ):
        assert read() is None, read.__name__
    assert device.get_calibration_status() is None
    with pytest.raises(RuntimeError, match="^Failed to get OPR_MODE$"):
        device.get_mode()
    with pytest.raises(RuntimeError, match="^Failed to get sensor offsets$"):
        device.get_sensor_offsets()
    device.enter_suspend_mode()
    device.set_sensor_offsets([0] * 22)
    d = device.get_diagnostics()
    assert d.read_failures >= 10  # each failed reading is counted
    assert d.reconnect_attempts >= 1
    assert d.write_failures >= 4


@pytest.mark.parametrize(
    "call",
    [
        lambda: tarsio.BNO055(256),
        lambda: tarsio.BNO055(-1),
        lambda: tarsio.BNO055(0x28, 5),
    ],
)
def test_constructor_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_constructor_defaults_and_keywords():
    tarsio.BNO055()
    tarsio.BNO055(41, "/dev/i2c-3")
    tarsio.BNO055(address=41, device="/dev/i2c-3")


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.set_mode(12),
        lambda d: d.begin(12),
        lambda d: d.set_axis_remap(tarsio.P3),  # an AxisMapSign member where AxisMapConfig is required
        lambda d: d.set_sensor_offsets([0] * 21),
        lambda d: d.set_sensor_offsets([0] * 23),
        lambda d: d.set_sensor_offsets([0] * 21 + [256]),
        lambda d: d.set_sensor_offsets([0] * 21 + [-1]),
    ],
)
def test_argument_errors_call_nothing(device, emu, call):
    before = emu.peek(0, 0x55)
    with pytest.raises(TypeError):
        call(device)
    assert emu.peek(0, 0x55) == before
    assert emu.peek(0, 0x3D) == 0x0C


def test_corrupted_bytes_are_refused_and_verified_reads_settle_them():
    chip = tarsio.SimulatedChip(seed=2)
    with tarsio.BNO055.simulated(chip) as imu:
        warnings = []
        imu.set_logger(lambda level, message: warnings.append(message) if level == "WARNING" else None)
        assert imu.begin()
        chip.set_msb_flip_rate(0.01, seed=3)
        assert not imu.is_read_verification_active()
        plain = [imu.get_all_data() for _ in range(200)]
        refused = imu.get_rejected_samples()
        assert chip.msb_flips() > 0 and refused > 0 and None in plain  # a refused sample is never handed on
        assert imu.is_read_verification_active()  # the bus showed it corrupts: verification started itself
        assert sum("Reads are verified from now on" in w for w in warnings) == 1
        imu.set_read_verification(True)
        verified = [imu.get_all_data() for _ in range(200)]
        assert verified.count(None) <= 2
        for sample in filter(None, verified):
            q = sample.quat
            assert abs(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z - 1.0) < 0.002


def test_a_failure_leaves_its_code_and_reason(device, tmp_path):
    import errno

    assert not device.last_error() and device.last_error().code == tarsio.ErrorCode.NoError
    assert not device.load_calibration_file(str(tmp_path / "missing.cal"))
    error = device.last_error()
    assert (error.code, error.system_error) == (tarsio.ErrorCode.CalibrationFile, errno.ENOENT)
    assert error.message.endswith("missing.cal: No such file or directory") and error
    assert not device.start_async_reading(0, print)
    assert device.last_error().code == tarsio.ErrorCode.InvalidArgument
    device.clear_last_error()
    assert device.last_error().code == tarsio.ErrorCode.NoError and device.last_error().message == ""


def test_close_stops_the_readers_and_every_later_call_fails_with_one_line(tmp_path):
    lines = []
    samples = []
    with tarsio.BNO055.simulated() as imu:
        imu.set_logger(lambda level, message: lines.append((level, message)))
        assert imu.begin()
        assert imu.start_async_reading(100.0, samples.append)
        imu.close()
        assert imu.closed
        delivered = len(samples)
        lines.clear()
        calls = [(lambda: imu.get_all_data(), None), (lambda: imu.get_quaternion(), None),
                 (lambda: imu.get_calibration_status(), None), (lambda: imu.begin(), False),
                 (lambda: imu.save_calibration_file(str(tmp_path / "imu.cal")), False),
                 (lambda: imu.start_raw_async_reading(10.0, print), False),
                 (lambda: imu.set_mode(tarsio.OpMode.AMG), None)]
        for call, failure in calls:
            assert call() is failure
            assert lines == [("ERROR", "the device is closed")]
            assert imu.last_error().code == tarsio.ErrorCode.Closed
            lines.clear()
        assert len(samples) == delivered
    assert not (tmp_path / "imu.cal").exists()
    # `with` closes as close() does.
    with tarsio.BNO055.simulated() as other:
        assert other.begin()
    assert other.closed and other.get_all_data() is None


def test_each_mode_gives_the_outputs_it_names():
    for mode in tarsio.OpMode.__members__.values():
        given = tarsio.mode_outputs(mode)
        if mode == tarsio.OpMode.Config:
            assert given == frozenset()
            continue
        with tarsio.BNO055.simulated(tarsio.SimulatedChip(motion="hand")) as imu:
            assert imu.begin(mode)
            sample = imu.get_all_data().to_dict()
        for name, value in sample.items():
            zero = value == 0 if name == "temp" else not any(value.values())
            assert zero == (name not in given), (mode, name, value)
        assert ("quat" in given) == (mode in (tarsio.OpMode.IMUPlus, tarsio.OpMode.Compass, tarsio.OpMode.M4G,
                                               tarsio.OpMode.NDOF_FMC_Off, tarsio.OpMode.NDOF))
