"""Enumerations, value classes and to_euler_degrees as Python sees them."""

import gc
import sys
import weakref
import math

import pytest

import tarsio


def test_module_doc():
    assert tarsio.__doc__ == "Python bindings for tarsio-linux C++ library"


@pytest.mark.parametrize(
    "value, text",
    [
        (tarsio.Vector3(), "<Vector3 x=0.000000 y=0.000000 z=0.000000>"),
        (tarsio.Vector3(1.5, -2, 0), "<Vector3 x=1.500000 y=-2.000000 z=0.000000>"),
        (tarsio.Quaternion(), "<Quaternion w=1.000000 x=0.000000 y=0.000000 z=0.000000>"),
        (tarsio.AllData(), "<AllData accel=(0.000000,0.000000,0.000000) temp=0>"),
    ],
)
def test_repr(value, text):
    assert repr(value) == text


def test_record_reprs_from_fields():
    data = tarsio.AllData()
    data.accel.x = 2.0
    data.temp = -7
    assert repr(data) == "<AllData accel=(2.000000,0.000000,0.000000) temp=-7>"


def test_floats_are_stored_in_32_bits():
    assert tarsio.Vector3(x=0.1).x == 0.10000000149011612
    q = tarsio.Quaternion(0.5)
    assert (q.w, q.x, q.y, q.z) == (0.5, 0.0, 0.0, 0.0)
    assert (tarsio.Quaternion().w, tarsio.Quaternion().z) == (1.0, 0.0)


def test_record_fields_are_views_that_keep_their_parent_alive():
    data = tarsio.AllData()
    data.accel.x = 2.0
    assert data.accel.x == 2.0
    gyro = data.gyro
    parent = weakref.ref(data)
    del data
    gc.collect()
    gyro.z = 3.0
    assert gyro.z == 3.0 and parent() is not None
    del gyro
    gc.collect()
    assert parent() is None  # the last view let its parent go
    replacement = tarsio.AllData()
    replacement.quat = tarsio.Quaternion(0.0, 1.0, 0.0, 0.0)
    assert replacement.quat.x == 1.0


def test_readings_and_their_views_release_what_they_hold(device):
    types = (tarsio.AllData, tarsio.Vector3, tarsio.Quaternion)
    before = [sys.getrefcount(t) for t in types]
    for _ in range(1000):
        reading = device.get_all_data()
        view = reading.euler
        _ = view.z, reading.quat.w, device.get_accelerometer().x
    del reading, view
    assert [sys.getrefcount(t) for t in types] == before
    reading = device.get_all_data()
    view, parent = reading.accel, weakref.ref(reading)
    del reading
    gc.collect()
    view.x = 5.0
    assert view.x == 5.0 and parent() is not None
    del view
    gc.collect()
    assert parent() is None


@pytest.mark.parametrize(
    "make, field, bad",
    [
        (tarsio.AllData, "temp", 128),
        (tarsio.AllData, "temp", -129),
        (lambda: tarsio.AllData().accel, "x", "fast"),
    ],
)
def test_out_of_range_or_wrong_type_raises_type_error(make, field, bad):
    value = make()
    before = getattr(value, field)
    with pytest.raises(TypeError):
        setattr(value, field, bad)
    assert getattr(value, field) == before


def test_records_without_constructors():
    for cls in (tarsio.CalibrationStatus, tarsio.Diagnostics, tarsio.RawSensorData):
        with pytest.raises(TypeError):
            cls()


def test_enumerations_compare_strictly():
    assert tarsio.OpMode.NDOF != 12
    assert int(tarsio.OpMode.NDOF) == 12
    assert tarsio.AxisMapConfig.P1 == tarsio.AxisMapConfig.P2
    assert tarsio.AxisMapConfig.P1 != tarsio.AxisMapSign.P1
    assert tarsio.AxisMapConfig.P2.name == "P1"
    assert tarsio.AxisMapConfig.P3.name == "P0"
    assert len(tarsio.AxisMapConfig.__members__) == 8
    assert tarsio.NDOF is tarsio.OpMode.NDOF or tarsio.NDOF == tarsio.OpMode.NDOF
    assert tarsio.P0 == tarsio.AxisMapSign.P0
    assert int(tarsio.P0) == 4
    assert [int(m) for m in tarsio.OpMode.__members__.values()] == list(range(13))


@pytest.mark.parametrize(
    "q, expected",
    [
        (tarsio.Quaternion(), (0.0, 0.0, 0.0)),
        (tarsio.Quaternion(0.7071068, 0.0, 0.0, -0.7071068), (0.0, 0.0, 270.0)),
        (tarsio.Quaternion(1.0, 0.0, 1.0, 0.0), (180.0, 90.0, 180.0)),
    ],
)
def test_to_euler_degrees(q, expected):
    e = tarsio.to_euler_degrees(q)
    assert (e.x, e.y, e.z) == pytest.approx(expected, abs=1e-3)
    assert 0.0 <= e.z < 360.0


def test_to_euler_degrees_interface():
    assert "Convert Quaternion to Euler angles in degrees" in tarsio.to_euler_degrees.__doc__
    e = tarsio.to_euler_degrees(q=tarsio.Quaternion(math.cos(0.1), 0.0, 0.0, -math.sin(0.1)))
    assert 0.0 <= e.z < 360.0
    with pytest.raises(TypeError):
        tarsio.to_euler_degrees((1.0, 0.0, 0.0, 0.0))


def test_fields_convert_copy_and_refuse_deletion():
    v = tarsio.Vector3()
    v.x = 2  # an int is a float here
    assert v.x == 2.0 and isinstance(v.x, float)
    data = tarsio.AllData()
    source = tarsio.Vector3(1, 2, 3)
    data.euler = source  # the record is copied in
    source.x = 9.0
    assert tuple(data.euler) == (1.0, 2.0, 3.0)
    with pytest.raises(TypeError):
        data.euler = tarsio.Quaternion()
    assert tuple(data.euler) == (1.0, 2.0, 3.0)
    for owner, name in ((v, "x"), (data, "euler"), (data, "quat")):
        with pytest.raises(AttributeError):
            delattr(owner, name)


@pytest.mark.parametrize(
    "make, same, other",
    [
        (lambda: tarsio.Vector3(1, 2, 3), lambda: tarsio.Vector3(1, 2, 3), lambda: tarsio.Vector3(1, 2, 4)),
        (lambda: tarsio.Quaternion(0.5, 0.5, 0.5, 0.5), lambda: tarsio.Quaternion(0.5, 0.5, 0.5, 0.5),
         lambda: tarsio.Quaternion()),
    ],
)
def test_values_compare_by_their_fields(make, same, other):
    assert make() == same() and not make() != same()
    assert make() != other()
    assert make() != (1, 2, 3)  # another type is never equal


def _coach_progress(device):
    coach = tarsio.CalibrationCoach()
    for k in range(40):
        coach.update(k * 10_000_000, device.get_all_data())
    coach.set_levels(device.get_calibration_status())
    return coach.progress()


def _fitted_progress():
    """A coach's progress with a field fit: the field turned through the sphere."""
    import math

    coach = tarsio.CalibrationCoach()
    k = 0
    for band in range(-80, 90, 20):
        for sector in range(0, 360, 12):
            b, s = math.radians(band), math.radians(sector)
            sample = tarsio.AllData()
            sample.mag = tarsio.Vector3(5 + 40 * math.cos(b) * math.cos(s), 40 * math.cos(b) * math.sin(s),
                                        40 * math.sin(b))
            coach.update(k * 10_000_000, sample)
            k += 1
    return coach.progress()


def _changed_state(value, index, change):
    """A value of the same class whose pickled field `index` is changed."""
    state = list(value.__getstate__())
    state[index] = change(state[index])
    other = value.__new__(type(value))
    other.__setstate__(tuple(state))
    return other


# Every value class: how to make one, and which field of its state to change.
VALUES = {
    "Vector3": (lambda d: tarsio.Vector3(1, -2, 3), 2, lambda z: z + 1),
    "Quaternion": (lambda d: tarsio.Quaternion(0, 1, 0, 0), 0, lambda w: w + 1),
    "CalibrationStatus": (lambda d: d.get_calibration_status(), 0, lambda sys: (sys + 1) % 4),
    "Diagnostics": (lambda d: d.get_diagnostics(), 1, lambda failures: failures + 1),
    "RawSensorData": (lambda d: d.get_raw_sensor_data(), 0, lambda accel: (accel[0] + 1, *accel[1:])),
    "AllData": (lambda d: d.get_all_data(), 7, lambda temp: temp + 1),
    "LastError": (lambda d: (d.start_raw_async_reading(200.0, 42), d.last_error())[1], 2, lambda message: message + "!"),
    "CoachProgress": (_coach_progress, 8, lambda advice: advice + "!"),
    "FieldFit": (lambda d: _fitted_progress().field_fit, 3, lambda radius: radius + 1),
}


@pytest.mark.parametrize("name", VALUES)
def test_every_value_class_compares_pickles_and_copies(device, name):
    import copy
    import pickle

    make, field, change = VALUES[name]
    value = make(device)
    other = _changed_state(value, field, change)
    assert type(value).__name__ == name and value is not None
    for twin in (pickle.loads(pickle.dumps(value)), copy.deepcopy(value), copy.copy(value)):
        assert type(twin) is type(value) and twin == value and not twin != value
        assert repr(twin) == repr(value)
    assert value != other
    assert value.__eq__(object()) is NotImplemented  # another type is never equal


def test_samples_become_nested_plain_dicts_that_json_takes(device):
    import json

    data = device.get_all_data()
    d = data.to_dict()
    assert json.loads(json.dumps(d)) == d  # plain dicts, floats and an int
    assert set(d) == {"accel", "mag", "gyro", "euler", "linear_accel", "gravity", "quat", "temp"}
    for name in ("accel", "mag", "gyro", "euler", "linear_accel", "gravity"):
        v = getattr(data, name)
        assert d[name] == {"x": v.x, "y": v.y, "z": v.z}
    assert d["quat"] == {"w": data.quat.w, "x": data.quat.x, "y": data.quat.y, "z": data.quat.z}
    assert d["temp"] == data.temp and type(d["temp"]) is int
    raw = device.get_raw_sensor_data()
    assert raw.to_dict() == {name: {"x": getattr(raw, name).x, "y": getattr(raw, name).y, "z": getattr(raw, name).z}
                             for name in ("accel", "mag", "gyro")}


@pytest.mark.parametrize("face", [-1, 6, 200])
def test_a_pickled_progress_with_no_such_face_is_refused(device, face):
    with pytest.raises(ValueError, match=f"a face index from 0 to 5 is needed, not {face}"):
        _changed_state(_coach_progress(device), 3, lambda current: face)
