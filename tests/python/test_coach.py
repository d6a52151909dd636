"""tarsio.CalibrationCoach from Python: both sample kinds, the progress
record and its fields (the computation itself is tested in C++)."""

import pytest

import tarsio


@pytest.fixture(scope="module")
def chip_records():
    """Records as the simulated chip gives them, to be filled in: RawSensorData
    and CalibrationStatus have no constructors."""
    imu = tarsio.BNO055.simulated(tarsio.SimulatedChip(0))
    assert imu.begin()
    return imu.get_raw_sensor_data, imu.get_calibration_status


@pytest.mark.parametrize("kind", ["AllData", "RawSensorData"])
def test_the_coach_takes_either_sample_and_reports_its_progress(kind, chip_records):
    raw_sample, levels = chip_records
    sample = tarsio.AllData() if kind == "AllData" else raw_sample()
    coach = tarsio.CalibrationCoach()
    start = coach.progress()
    assert (start.still, start.current_face, start.field_fit, start.levels) == (False, None, None, None)
    assert start.advice == "hold the board still for a few seconds"
    sample.accel, sample.mag = tarsio.Vector3(0.0, 0.0, 9.81), tarsio.Vector3(20.0, 0.0, -40.0)  # lying flat
    for k in range(400):  # 4 s at 100 Hz, the gyroscope at a small offset
        sample.gyro = tarsio.Vector3(0.002 + (k % 3) * 0.0002, -0.003, 0.001)
        coach.update(k * 10_000_000, sample)
    p = coach.progress()
    assert p.still and p.still_seconds > 3.0
    assert p.faces == {"+x": False, "-x": False, "+y": False, "-y": False, "+z": True, "-z": False}
    assert p.current_face == "+z"
    assert p.mag_coverage == pytest.approx(1 / 80) and not p.disturbed and p.field_fit is None
    assert p.mag_cells == [5]  # the room's field from a flat board: the lowest band, the sector of +x
    assert p.advice == "hold the board still with its +x face up"
    assert repr(p) == "<CoachProgress still=True faces=1/6 mag_coverage=0.01 disturbed=False " \
                      "advice='hold the board still with its +x face up'>"
    chip_levels = levels()
    coach.set_levels(chip_levels)
    assert coach.progress().levels == chip_levels
