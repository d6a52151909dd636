"""One sample, four producers: the recording it was first written to, and
tarsio-ros2, tarsio record and tarsio foxglove each replaying that
recording in a loop, give the same messages field by field, and the same
diagnostics but for the measured rate."""

import asyncio

import pytest

from tarsio_cli.main import main
from test_foxglove import receive, serve
from test_recording import decoded, mcap_or_skip
from test_ros2 import BUILD, SAMPLE_TOPICS, cyclone, dds, ended, publisher  # noqa: F401 (dds is a fixture)

pytestmark = pytest.mark.skipif(BUILD is None, reason="TARSIO_ROS2_BUILD names no build of tarsio-ros2")
DIAGNOSTICS = "/diagnostics"


def vector(v, *names):
    return [getattr(v, n) for n in names]


def from_ros(topic, m):
    """A decoded ROS 2 message as the Cyclone subscriber writes it, without its stamp."""
    fields = {"frame_id": m.header.frame_id}
    if topic in ("/imu/data", "/imu/data_raw"):
        fields["orientation"] = vector(m.orientation, "x", "y", "z", "w")
        for name in ("angular_velocity", "linear_acceleration"):
            fields[name] = vector(getattr(m, name), "x", "y", "z")
        for name in ("orientation", "angular_velocity", "linear_acceleration"):
            fields[name + "_covariance"] = list(getattr(m, name + "_covariance"))
    elif topic == "/imu/mag":
        fields["magnetic_field"] = vector(m.magnetic_field, "x", "y", "z")
        fields["magnetic_field_covariance"] = list(m.magnetic_field_covariance)
    elif topic == "/imu/temp":
        fields.update(temperature=m.temperature, variance=m.variance)
    else:
        fields["status"] = [{"level": s.level, "name": s.name, "message": s.message, "hardware_id": s.hardware_id,
                             "values": {kv.key: kv.value for kv in s.values}} for s in m.status]
    return fields


def from_cyclone(m):
    return {k: v for k, v in m.items() if k not in ("topic", "receipt_ns", "stamp_ns")}


def distinct(messages):
    """The distinct messages, in order."""
    seen = []
    for m in messages:
        if m not in seen:
            seen.append(m)
    return seen


def last_status(messages):
    """The last diagnostics status, without the rate measured over its interval."""
    status = dict(messages[-1]["status"][0])
    status["values"] = {k: v for k, v in status["values"].items() if k != "rate (Hz)"}
    return status


@pytest.fixture
def one_sample(tmp_path):
    mcap_or_skip()
    path = tmp_path / "one.mcap"
    assert main(["record", str(path), "--simulated", "--count", "1"]) == 0
    return path


def test_every_producer_gives_one_samples_messages_alike(dds, one_sample, tmp_path):
    pytest.importorskip("foxglove")
    pytest.importorskip("websockets")
    pytest.importorskip("mcap_ros2._dynamic")
    replay = ["--replay", str(one_sample), "--loop"]
    by_producer = {"the first recording": {t: [from_ros(t, v) for topic, _, _, v in decoded(one_sample) if topic == t]
                                           for t in SAMPLE_TOPICS}}

    env, domain, _ = dds
    sub = cyclone(dds, 6)
    pub = publisher(env, domain, "--seconds", "3.5", where=replay)
    assert ended(pub) == (0, "")
    by_producer["tarsio-ros2"] = {t: [from_cyclone(m) for m in ms] for t, ms in sub.received().items()}

    again = tmp_path / "again.mcap"
    assert main(["record", str(again), *replay, "--seconds", "2.5"]) == 0
    by_producer["tarsio record"] = {t: [from_ros(t, v) for topic, _, _, v in decoded(again) if topic == t]
                                    for t in (*SAMPLE_TOPICS, DIAGNOSTICS)}

    process, url = serve("--seconds", "20", where=replay, source=f"the simulated chip replaying {one_sample} in a loop")
    try:
        _, received = asyncio.run(asyncio.wait_for(receive(url, [*SAMPLE_TOPICS, DIAGNOSTICS], 2), timeout=15))
    finally:
        process.terminate()
        process.communicate(timeout=10)
    by_producer["tarsio foxglove"] = {t: [from_ros(t, m) for _, m in ms] for t, ms in received.items()}

    first = by_producer["the first recording"]
    for producer, topics in by_producer.items():
        for topic in SAMPLE_TOPICS:
            assert distinct(topics[topic]) == first[topic], (producer, topic)
    statuses = {producer: last_status(topics[DIAGNOSTICS]) for producer, topics in by_producer.items()
                if producer != "the first recording"}
    assert statuses["tarsio-ros2"]["hardware_id"] == f"BNO055 at the simulated chip replaying {one_sample} in a loop"
    assert statuses["tarsio-ros2"] == statuses["tarsio record"] == statuses["tarsio foxglove"]
