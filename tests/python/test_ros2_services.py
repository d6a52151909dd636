"""tarsio-ros2 as a node a ROS 2 user talks to: its parameters and services
through a client that speaks rmw_cyclonedds's request and reply mapping, as
`ros2 param` and `ros2 service call` do (tests/ros2/service_client).

Every DDS process here runs loopback-only with multicast off, each test on a
domain of its own (the fixtures of test_ros2)."""

import hashlib
import json
import signal
import subprocess
import time

import pytest

from test_ros2 import (ARM_BUILDS, BUILD, PUBLISHED_HASHES, cyclone, dds, emulated, ended,  # noqa: F401 (dds)
                       program, publisher)

pytestmark = pytest.mark.skipif(BUILD is None, reason="TARSIO_ROS2_BUILD names no build of tarsio-ros2")

NODE = ("--ros-args", "-r", "__node:=imu", "-r", "__ns:=/front")
PARAMETERS = ["i2c", "address", "uart", "baud", "simulated", "seed", "motion", "replay", "loop", "mode", "rate",
              "placement", "frame_id", "qos", "calibration_file", "orientation_variance",
              "angular_velocity_variance", "linear_acceleration_variance", "magnetic_field_variance", "use_sim_time"]


def client(dds, *request, node="/front/imu"):
    """The node's reply to one request, as the client printed it."""
    env, domain, _ = dds
    result = subprocess.run([program("tests", "ros2", "service_client"), str(domain), node, *request], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def values(dds, *names):
    return [v["value"] for v in client(dds, "get", *names)["values"]]


def stopped(node, after=0.0):
    """Its status and standard error, stopped by SIGINT `after` seconds from now: the node runs for as long
    as the requests take, however slow the machine."""
    time.sleep(after)
    node.send_signal(signal.SIGINT)
    return ended(node, timeout=60)


def test_a_client_lists_gets_describes_and_sets_parameters_and_the_next_messages_follow(dds):
    env, domain, _ = dds
    sub = cyclone(dds, 20, "/front")
    node = publisher(env, domain, *NODE)
    assert client(dds, "list")["names"] == PARAMETERS
    assert values(dds, "rate", "frame_id", "mode", "placement", "use_sim_time") == [100.0, "imu_link", "NDOF", "P1",
                                                                                   False]
    assert client(dds, "types", "rate", "frame_id", "orientation_variance", "simulated", "nope")["types"] == [3, 4, 8,
                                                                                                           1, 0]
    rate, i2c = client(dds, "describe", "rate", "i2c")["descriptors"]
    assert (rate["read_only"], rate["range"], rate["description"]) == (False, [0, 100, 0],
                                                                      "samples per second, on a fixed grid")
    assert (i2c["name"], i2c["type"], i2c["read_only"]) == ("i2c", 4, True)

    changed = client(dds, "set", "frame_id", "string", "base_imu")
    assert changed == {"results": [{"successful": True, "reason": ""}],
                       "event": {"node": "/front/imu", "changed": {"frame_id": {"type": 4, "value": "base_imu"}}}}
    changed = client(dds, "set", "rate", "double", "50.0")
    assert changed["event"]["changed"] == {"rate": {"type": 3, "value": 50.0}}
    assert values(dds, "frame_id", "rate") == ["base_imu", 50.0]
    assert stopped(node, after=2.0)[0] == 0
    imu = sub.received()["/front/imu/data"]
    frames = [m["frame_id"] for m in imu]
    switch = frames.index("base_imu")
    assert set(frames[:switch]) == {"imu_link"} and set(frames[switch:]) == {"base_imu"}  # from one sample on
    steps = sorted(b["stamp_ns"] - a["stamp_ns"] for a, b in zip(imu[-40:], imu[-39:]))
    assert abs(steps[len(steps) // 2] - 20_000_000) < 2_000_000  # 50 Hz by the end


# A value the node cannot take is refused in the command line's words, and changes nothing.
@pytest.mark.parametrize("name, kind, value, reason", [
    ("rate", "integer", "50", "parameter 'rate': a double is needed, not an integer ('50'); write 50.0"),
    ("mode", "string", "Compass", "--rate 100 is more than Compass gives"),
    ("placement", "string", "P9", "P0 to P7"),
    ("i2c", "string", "/dev/i2c-3", "parameter 'i2c' cannot be set because it is read-only"),
    ("use_sim_time", "bool", "true", "parameter 'use_sim_time' cannot be set because it is read-only"),
    ("nope", "string", "x", "parameter 'nope': no such parameter"),
])
def test_a_refused_value_changes_nothing(dds, name, kind, value, reason):
    env, domain, _ = dds
    node = publisher(env, domain, *NODE)
    refused = client(dds, "set", name, kind, value)
    (result,) = refused["results"]
    assert not result["successful"] and reason in result["reason"] and refused["event"] is None
    # All or nothing: a good change beside a refused one is not made either.
    atomic = client(dds, "set_atomically", "frame_id", "string", "other", name, kind, value)["result"]
    assert not atomic["successful"] and reason in atomic["reason"]
    assert values(dds, "rate", "mode", "placement", "frame_id") == [100.0, "NDOF", "P1", "imu_link"]
    assert stopped(node)[0] == 0


def test_a_profile_is_saved_only_once_calibrated_and_loads_back(dds):
    env, domain, folder = dds
    profile = folder / "imu.cal"
    node = publisher(env, domain, "--motion", "calibration", "--calibration-file", str(profile), *NODE)
    early = client(dds, "call", "save_calibration")
    assert not early["success"] and early["message"].startswith("calibration is incomplete (sys ")
    assert not profile.exists()
    deadline = time.monotonic() + 40  # the simulated routine calibrates the chip in about 25 s
    while not (saved := client(dds, "call", "save_calibration"))["success"]:
        assert time.monotonic() < deadline, saved
        time.sleep(2)
    assert saved["message"] == f"saved the profile to {profile}" and profile.stat().st_size == 22
    assert client(dds, "call", "load_calibration") == {"success": True,
                                                       "message": f"loaded the profile from {profile}"}
    assert stopped(node)[0] == 0


def test_save_and_load_without_a_file_say_so(dds):
    env, domain, _ = dds
    node = publisher(env, domain, *NODE)
    assert client(dds, "call", "save_calibration") == {
        "success": False, "message": "no calibration_file is set: nowhere to save the profile"}
    assert client(dds, "call", "load_calibration") == {
        "success": False, "message": "no calibration_file is set: no profile to load"}
    assert stopped(node)[0] == 0


# Brought up again as configured: its mode, and a calibration file not yet saved is no error.
def test_a_reset_brings_the_chip_up_again(dds):
    env, domain, folder = dds
    sub = cyclone(dds, 15, "/front")
    node = publisher(env, domain, "--mode", "IMUPlus", "--calibration-file", str(folder / "not-yet.cal"), *NODE)
    asked = time.time_ns()
    assert client(dds, "call", "reset") == {"success": True,
                                            "message": "reset the chip and brought it up again in IMUPlus"}
    assert stopped(node, after=2.0) == (0, "")
    stamps = [m["stamp_ns"] for m in sub.received()["/front/imu/data"]]
    assert sum(s > asked + 1_000_000_000 for s in stamps) >= 50  # samples flow again after it


def rihs01(described):
    """The RIHS01 hash of a description as a reply carries it: its canonical JSON, defaults left out."""
    def hashed(individual):
        return {"type_name": individual["type_name"],
                "fields": [{"name": f["name"], "type": f["type"]} for f in individual["fields"]]}
    canonical = {"type_description": hashed(described["type_description"]),
                 "referenced_type_descriptions": [hashed(d) for d in described["referenced_type_descriptions"]]}
    return "RIHS01_" + hashlib.sha256(json.dumps(canonical, separators=(", ", ": ")).encode()).hexdigest()


# As rcl answers: a type the node uses, by its hash, described whole (so that it hashes to what was asked),
# and the refusals.
def test_get_type_description_describes_the_nodes_types_by_their_hash(dds):
    env, domain, _ = dds
    node = publisher(env, domain, *NODE)
    for name in ("sensor_msgs/msg/Imu", "rcl_interfaces/msg/ParameterEvent", "std_srvs/srv/Trigger",
                 "type_description_interfaces/srv/GetTypeDescription"):
        reply = client(dds, "describe_type", PUBLISHED_HASHES[name])
        assert (reply["successful"], reply["failure_reason"], reply["type_sources"]) == (True, "", 0)
        assert reply["type_description"]["type_description"]["type_name"] == name
        assert rihs01(reply["type_description"]) == PUBLISHED_HASHES[name]
    request = client(dds, "describe_type", PUBLISHED_HASHES["type_description_interfaces/srv/GetTypeDescription"])
    (used,) = [d for d in request["type_description"]["referenced_type_descriptions"]
               if d["type_name"] == "type_description_interfaces/srv/GetTypeDescription_Request"]
    assert used["fields"][2]["default_value"] == "True"  # include_type_sources, written as rosidl writes it
    for asked, reason in ((PUBLISHED_HASHES["std_msgs/msg/String"], "Type not currently in use by this node"),
                          ("RIHS01_1234", "Failed to parse type hash")):
        reply = client(dds, "describe_type", asked)
        assert (reply["successful"], reply["failure_reason"]) == (False, reason)
    assert stopped(node) == (0, "")


@pytest.mark.skipif(not ARM_BUILDS, reason="TARSIO_ROS2_ARM_BUILDS names no ARM build of tarsio-ros2")
def test_an_arm_build_answers_an_x86_client(dds):
    env, domain, _ = dds
    command = emulated(str(ARM_BUILDS[0] + "/ros2/tarsio-ros2"), env["CYCLONEDDS_URI"])
    own = {k: v for k, v in env.items() if k != "LD_PRELOAD"}  # the tests' x86-64 device emulation is not for qemu
    node = subprocess.Popen([*command, "--simulated", "--domain", str(domain), *NODE], env=own,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert values(dds, "rate", "frame_id") == [100.0, "imu_link"]
    changed = client(dds, "set", "frame_id", "string", "arm_imu")
    assert changed["results"] == [{"successful": True, "reason": ""}]
    assert changed["event"]["changed"] == {"frame_id": {"type": 4, "value": "arm_imu"}}
    assert stopped(node) == (0, "")
