"""tarsio-ros2 on loopback DDS: what a Cyclone DDS and a Fast DDS subscriber
receive from the simulated chip, and how the program starts and stops.

The programs come from the CMake build named by TARSIO_ROS2_BUILD
(scripts/test.sh sets it). Every DDS process here runs loopback-only with
multicast off, each test on a domain of its own.
"""

import itertools
import json
import re
import math
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tarsio

BUILD = os.environ.get("TARSIO_ROS2_BUILD")
pytestmark = pytest.mark.skipif(BUILD is None, reason="TARSIO_ROS2_BUILD names no build of tarsio-ros2")

CONFIGS = Path(__file__).resolve().parents[1] / "ros2"
SAMPLE_TOPICS = ("/imu/data", "/imu/data_raw", "/imu/mag", "/imu/temp")
# Each test takes a domain of its own: 1 to 101 in turn, from a start each worker process draws from its pid.
domains = (1 + (os.getpid() + i) % 101 for i in itertools.count())


@pytest.fixture
def dds(tmp_path):
    """Loopback-only DDS settings and a domain of this test's own."""
    env = dict(os.environ, CYCLONEDDS_URI=f"file://{CONFIGS / 'cyclonedds-loopback.xml'}",
               FASTRTPS_DEFAULT_PROFILES_FILE=str(CONFIGS / "fastdds-loopback.xml"))
    env.pop("ROS_DOMAIN_ID", None)
    return env, next(domains), tmp_path


def program(*parts):
    return str(Path(BUILD, *parts))


def publisher(env, domain, *options, where=("--simulated",)):
    return subprocess.Popen([program("ros2", "tarsio-ros2"), *where, "--domain", str(domain), *options],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def ended(process, timeout=40):
    """Its exit status, once it has ended, and what it wrote on standard error; on standard output it said
    how many samples it published, and nothing else."""
    out, err = process.communicate(timeout=timeout)
    assert out.startswith("published ") and out.endswith(" samples\n") and out.count("\n") == 1, out
    return process.returncode, err


class Subscriber:
    """A subscriber writing to a file (a pipe left unread would hold it up and
    delay its receipts), started once it has said it is ready."""

    def __init__(self, env, command, out):
        self.out = out
        with open(out, "w") as sink:
            self.process = subprocess.Popen(command, env=env, stdout=sink, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while not out.read_text().startswith('{"ready": true}\n'):
            assert self.process.poll() is None and time.monotonic() < deadline, self.process.stderr.read()
            time.sleep(0.05)

    def received(self):
        """Every message, by topic, once the subscriber has ended."""
        _, err = self.process.communicate(timeout=60)
        assert self.process.returncode == 0, err
        messages = {}
        for line in self.out.read_text().splitlines()[1:]:
            message = json.loads(line)
            messages.setdefault(message["topic"], []).append(message)
        return messages


def cyclone(dds, seconds, *extra):
    env, domain, folder = dds
    return Subscriber(env, [program("tests", "ros2", "cyclone_subscriber"), str(seconds), str(domain), *extra],
                      folder / "cyclone.jsonl")


def norm(values):
    return math.sqrt(sum(v * v for v in values))


def rotate(q, v):
    """v turned by the unit quaternion q = (x, y, z, w)."""
    x, y, z, w = q
    tx, ty, tz = 2 * (y * v[2] - z * v[1]), 2 * (z * v[0] - x * v[2]), 2 * (x * v[1] - y * v[0])
    return (v[0] + w * tx + y * tz - z * ty, v[1] + w * ty + z * tx - x * tz, v[2] + w * tz + x * ty - y * tx)


def diagonal(a, b, c):
    return [a, 0, 0, 0, b, 0, 0, 0, c]


def test_every_topic_as_a_ros2_node_publishes_it(dds):
    env, domain, _ = dds
    sub = cyclone(dds, 7)
    pub = publisher(env, domain, "--seconds", "5")
    assert ended(pub) == (0, "")
    messages = sub.received()
    assert set(messages) == set(SAMPLE_TOPICS) | {"/diagnostics", "ros_discovery_info", "(writer)", "(reader)"}

    imu, raw = messages["/imu/data"], messages["/imu/data_raw"]
    assert len(imu) >= 0.8 * 100 * 4  # 100 Hz, allowing for bring-up and discovery
    stamps = [m["stamp_ns"] for m in imu]
    steps = sorted(b - a for a, b in zip(stamps, stamps[1:]))
    assert steps[0] > 0 and abs(steps[len(steps) // 2] - 10_000_000) < 1_000_000  # on a 10 ms grid
    assert all(0 <= m["receipt_ns"] - m["stamp_ns"] < 1_000_000_000 for m in imu)  # the system clock at the read
    for topic in SAMPLE_TOPICS:  # the four messages of a sample share its stamp
        assert [m["stamp_ns"] for m in messages[topic]][-50:] == stamps[-50:]

    noise = tarsio.noise_covariances()
    for m in imu:
        assert m["frame_id"] == "imu_link"
        assert norm(m["orientation"]) == pytest.approx(1.0, abs=1e-9)
        assert m["orientation_covariance"] == pytest.approx(diagonal(*noise["orientation"]))
        assert m["angular_velocity_covariance"] == pytest.approx(diagonal(*[noise["angular_velocity"]] * 3))
        assert m["linear_acceleration_covariance"] == pytest.approx(diagonal(*[noise["linear_acceleration"]] * 3))
        accel = m["linear_acceleration"]
        assert norm(accel) == pytest.approx(9.8, abs=0.5) and accel[2] > 9.0  # m/s² with gravity: a board lying flat
        assert norm(m["angular_velocity"]) < 0.2  # rad/s: a board on a desk
        # REP 103: up in the world (z of east, north, up) is the board's measured up.
        up_in_board = rotate([-q for q in m["orientation"][:3]] + [m["orientation"][3]], (0.0, 0.0, 1.0))
        assert sum(u * a / norm(accel) for u, a in zip(up_in_board, accel)) > math.cos(math.radians(5))
    assert all(m["orientation_covariance"][0] == -1.0 and m["orientation"] == [0, 0, 0, 1] for m in raw)
    assert [m["linear_acceleration"] for m in raw][-50:] == [m["linear_acceleration"] for m in imu][-50:]
    for m in messages["/imu/mag"]:
        assert 20e-6 < norm(m["magnetic_field"]) < 70e-6  # tesla
        assert m["magnetic_field_covariance"] == pytest.approx(diagonal(*[noise["magnetic_field"]] * 3))
    assert all(10 <= m["temperature"] <= 40 and m["variance"] == pytest.approx(noise["temperature"])
               for m in messages["/imu/temp"])

    diagnostics = messages["/diagnostics"]
    assert 3 <= len(diagnostics) <= 6  # about once a second
    statuses = [m["status"][0] for m in diagnostics]
    assert all(s["name"] == "tarsio: BNO055" and s["hardware_id"] == "BNO055 at the simulated chip (seed 0)"
               for s in statuses)
    assert statuses[0]["level"] == 1 and statuses[0]["message"].startswith("calibrating: ")  # levels rise after reset
    assert statuses[-1]["values"]["mode"] == "NDOF" and statuses[-1]["values"]["requested rate (Hz)"] == "100.0"
    assert float(statuses[-1]["values"]["rate (Hz)"]) == pytest.approx(100, abs=5)
    assert {"calibration sys", "read failures", "write failures", "reconnects", "refused samples"} <= set(
        statuses[-1]["values"])


def type_hash_script():
    """ros2/type_hashes.py, which the build runs."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "ros2"))
    try:
        import type_hashes
    finally:
        sys.path.pop(0)
    return type_hashes


def type_hashes():
    """The hashes the repository's definitions give, as the build computes them."""
    script = type_hash_script()
    definitions = script.repository_definitions()
    return {name: script.type_hash(name, definitions) for name in script.PUBLISHED}


DDS_TYPES = {"sensor_msgs::msg::dds_::Imu_", "sensor_msgs::msg::dds_::MagneticField_",
             "sensor_msgs::msg::dds_::Temperature_", "diagnostic_msgs::msg::dds_::DiagnosticArray_",
             "rcl_interfaces::msg::dds_::Log_", "rcl_interfaces::msg::dds_::ParameterEvent_",
             "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_"}
SERVICES = ["list_parameters", "get_parameters", "set_parameters", "set_parameters_atomically", "describe_parameters",
            "get_parameter_types", "save_calibration", "load_calibration", "reset"]
IRON_SERVICES = ["get_type_description"]  # rcl's, from Iron on


def ros_type(dds_type):
    """ "rcl_interfaces::srv::dds_::GetParameters_Response_" as "rcl_interfaces/srv/GetParameters_Response"."""
    package, kind, _, name = dds_type.split("::")
    return f"{package}/{kind}/{name[:-1]}"


def user_data(endpoint):
    return dict(pair.split("=", 1) for pair in endpoint["user_data"].split(";") if pair)


@pytest.mark.parametrize("distro, how", [("jazzy", "option"), ("humble", "ROS_DISTRO")])
def test_it_is_a_node_of_the_ros2_graph(dds, distro, how):
    env, domain, _ = dds
    sub = cyclone(dds, 5, *(["--humble"] if distro == "humble" else []))
    options = ["--namespace", "robot", "--node-name", "imu_front", "--seconds", "2"]
    if how == "option":
        options += ["--ros-distro", distro]
    else:
        env = dict(env, ROS_DISTRO=distro)
    assert ended(publisher(env, domain, *options)) == (0, "")
    messages = sub.received()
    writers = messages["(writer)"]
    node_participant = writers[0]["participant"]
    assert all(w["participant"] == node_participant for w in writers)
    readers = [r for r in messages["(reader)"] if r["participant"] == node_participant]
    services = [f"robot/imu_front/{name}" for name in SERVICES + (IRON_SERVICES if distro == "jazzy" else [])]
    assert {w["topic_name"] for w in writers} == {"rt/robot/imu/data", "rt/robot/imu/data_raw", "rt/robot/imu/mag",
                                                  "rt/robot/imu/temp", "rt/diagnostics", "rt/rosout",
                                                  "rt/parameter_events", "ros_discovery_info",
                                                  *(f"rr/{s}Reply" for s in services)}
    assert {r["topic_name"] for r in readers} == {"rt/parameter_events", *(f"rq/{s}Request" for s in services)}
    (info,) = messages["ros_discovery_info"]  # written once: the node's endpoints never change
    gid_bytes = 16 if distro == "jazzy" else 24  # Humble's: the GUID, then 8 zero bytes
    padding = "00" * (gid_bytes - 16)
    assert info["gid"] == node_participant + padding
    (node,) = info["nodes"]
    assert (node["namespace"], node["name"]) == ("/robot", "imu_front")
    assert sorted(node["writers"]) == sorted(w["guid"] + padding for w in writers
                                             if w["topic_name"] != "ros_discovery_info")
    assert sorted(node["readers"]) == sorted(r["guid"] + padding for r in readers)
    hashes = type_hashes()
    for endpoint in writers + readers:
        data = user_data(endpoint)
        assert data.pop("typehash", None) == (hashes[ros_type(endpoint["type_name"])] if distro == "jazzy" else None)
        assert set(data) == ({"serviceid"} if endpoint["topic_name"][:3] in ("rq/", "rr/") else set()), endpoint
    # A service's request reader and reply writer share one id, and no other service has it.
    ids = {s: {user_data(e)["serviceid"] for e in writers + readers if f"/{s}R" in e["topic_name"]} for s in services}
    assert all(len(one) == 1 for one in ids.values()) and len(set.union(*ids.values())) == len(services)


# The hashes ROS 2 itself gives these types (Jazzy's installed type descriptions, share/PACKAGE/msg/TYPE.json,
# as `ros2 topic info --verbose` prints them; ParticipantEntitiesInfo's as rmw_dds_common's and
# rmw_cyclonedds's ros_discovery_info writers announce it; AddTwoInts as example_interfaces installs it; Log as
# rmw_zenoh announces /rosout and ros2 bag records it; ParameterEvent as rmw_zenoh announces /parameter_events;
# the services' requests and responses as a DDS bridge's table taken from a Jazzy install lists them, and
# Trigger's as client libraries for Jazzy test them; GetTypeDescription's and its types' as rosidl generates
# them into type_description_interfaces's C code). ListParameters_Response is missing: that table's value is a
# digit short.
PUBLISHED_HASHES = {
    "std_msgs/msg/String": "RIHS01_df668c740482bbd48fb39d76a70dfd4bd59db1288021743503259e948f6b1a18",
    "sensor_msgs/msg/Imu": "RIHS01_7d9a00ff131080897a5ec7e26e315954b8eae3353c3f995c55faf71574000b5b",
    "diagnostic_msgs/msg/DiagnosticArray": "RIHS01_5a8a36efb05fb25070fa0fb3810290c0e6cd4862b54a8fb975a1ee8dc55a333e",
    "rmw_dds_common/msg/ParticipantEntitiesInfo":
        "RIHS01_91a0593bacdcc50ea9bdcf849a938b128412cc1ea821245c663bcd26f83c295e",
    "example_interfaces/srv/AddTwoInts": "RIHS01_e118de6bf5eeb66a2491b5bda11202e7b68f198d6f67922cf30364858239c81a",
    "rcl_interfaces/msg/Log": "RIHS01_e28ce254ca8abc06abf92773b74602cdbf116ed34fbaf294fb9f81da9f318eac",
    "rcl_interfaces/msg/ParameterEvent": "RIHS01_043e627780fcad87a22d225bc2a037361dba713fca6a6b9f4b869a5aa0393204",
    "std_srvs/srv/Trigger": "RIHS01_eeff2cd6fa5ad9d27cdf4dec64818317839b62f212a91e6b5304b634b2062c5f",
    "std_srvs/srv/Trigger_Request": "RIHS01_d010825374ce8918e72bfd826c82603e60f45419e932ea976f807b74a863a199",
    "std_srvs/srv/Trigger_Response": "RIHS01_2d946c21e2fc3f1e9ca6986a8191d85fcc70097a8bb7771a053564bc47009cdf",
    "rcl_interfaces/srv/GetParameters_Request":
        "RIHS01_135a9e1c3d7cebef792f6687d7ddf99949b21a0bd9a320d863a9110a3f5cf4d6",
    "rcl_interfaces/srv/GetParameters_Response":
        "RIHS01_9fa773b46e39cc5d02db6224d8fd520bb9caeeffc2b27c96c1e59431baba9f2a",
    "rcl_interfaces/srv/GetParameterTypes_Request":
        "RIHS01_87d7ec5ef545d4daa289d500025d31fb2437bc8b8365ca367161c4dac4be33fd",
    "rcl_interfaces/srv/GetParameterTypes_Response":
        "RIHS01_ac1335dce67c478e669434f6ac2fbff34fcd529580f272d3006785ba8b54e47f",
    "rcl_interfaces/srv/SetParameters_Request":
        "RIHS01_130d46386b7e84ea9ecf60608a4d83cbe5e5cb7c6cc5b712b7a4e3a6c254e932",
    "rcl_interfaces/srv/SetParameters_Response":
        "RIHS01_7a0e8140a0b8d98308fa81a5403a766e610af29a239caf54b7553227906fc266",
    "rcl_interfaces/srv/SetParametersAtomically_Request":
        "RIHS01_db0bd950ed5ed867a0e90b225e44dea382d762c0762ff3e0ee842190042a59e5",
    "rcl_interfaces/srv/SetParametersAtomically_Response":
        "RIHS01_31b1a38c5b0b9d893ee24da45f69638f4561c78461d82d52750f429b534502b8",
    "rcl_interfaces/srv/DescribeParameters_Request":
        "RIHS01_05dd1c2bc87dec2627105c8070d6f9725c781a4f2ab852975bf105462b82b644",
    "rcl_interfaces/srv/DescribeParameters_Response":
        "RIHS01_ad6747319613c6131589e062e095b469a46cc764f7d0f12a001a49e6cd893995",
    "rcl_interfaces/srv/ListParameters_Request":
        "RIHS01_a1b0b5d6b967a5b8ac5bc8563c3ea678f349e312a6a4967227c5a96bc5ce38df",
    "type_description_interfaces/srv/GetTypeDescription":
        "RIHS01_69b9c19c1021405984cc60dbbb1edceb147a6538b411d812ba6afabeed962cd5",
    "type_description_interfaces/srv/GetTypeDescription_Request":
        "RIHS01_470f56ccbcf13d55c78c8b735fb12da03e639e5acded994426c89d94778d9e28",
    "type_description_interfaces/srv/GetTypeDescription_Response":
        "RIHS01_648c49d976240861a482f961c5621ddd0d2135d8cce6f297a76d4f6376d93b75",
    "type_description_interfaces/srv/GetTypeDescription_Event":
        "RIHS01_491e3350e7a0b11918fb16a523cf01a22d76fdaa53c43b52164fea14aabb5612",
    "type_description_interfaces/msg/Field": "RIHS01_c0b01379cd4226281285ccaf6be46653968f855f7c5e41614ff5d7a854efef7c",
    "type_description_interfaces/msg/FieldType":
        "RIHS01_a70b6dd919645a03a3586f7f821defbc886ea3e531a1d95cc0f380a3973ccaa6",
    "type_description_interfaces/msg/IndividualTypeDescription":
        "RIHS01_55c827d86c3c141bdd318fe6c22e11190e4d3b37c8f4f9751a084aa05ce96560",
    "type_description_interfaces/msg/KeyValue":
        "RIHS01_274fe56bf14f33c7512e34c646a37579ee36779f745f049a9760763e817f0c42",
    "type_description_interfaces/msg/TypeDescription":
        "RIHS01_739f2508c9fa3a6f330913ff5b9d25fb74159a077da71e1087f51a60c12a080b",
    "type_description_interfaces/msg/TypeSource":
        "RIHS01_faeaec7596c04ecf5b6e99ad225e4c7cbb997ad5435f793526fb3984d011aae5",
}


@pytest.mark.parametrize("name", PUBLISHED_HASHES)
def test_the_scripts_type_hashes_are_the_ones_ros_2_publishes(name):
    script = type_hash_script()
    definitions = script.repository_definitions()
    definitions["std_msgs/msg/String"] = "string data\n"
    definitions.update(script.service_definitions("example_interfaces/srv/AddTwoInts", "int64 a\nint64 b\n",
                                                  "int64 sum\n"))
    assert script.type_hash(name, definitions) == PUBLISHED_HASHES[name]


# As a launch file's Node starts it: the node named and placed, a topic
# remapped, parameters from a file and from -p (the later wins).
def test_launch_style_ros_arguments_name_the_node_remap_its_topics_and_set_parameters(dds):
    env, domain, folder = dds
    params = folder / "params.yaml"
    params.write_text("/front/imu:\n  ros__parameters:\n    frame_id: from_file\n    rate: 50.0\n")
    sub = cyclone(dds, 5, "/front")
    started = publisher(env, domain, "--seconds", "2", "--ros-args", "-r", "__node:=imu", "-r", "__ns:=/front", "-r",
                        "imu/temp:=temperature", "-r", "~/reset:=/reset_imu", "--params-file", str(params), "-p",
                        "frame_id:=base_imu", "--")
    assert ended(started) == (0, "")
    messages = sub.received()
    topics = {w["topic_name"] for w in messages["(writer)"]}
    assert {"rt/front/imu/data", "rt/front/imu/data_raw", "rt/front/temperature"} <= topics
    assert "rt/front/imu/temp" not in topics
    services = {r["topic_name"] for r in messages["(reader)"]}  # a service's name is remapped as a topic's is
    assert "rq/reset_imuRequest" in services and "rq/front/imu/resetRequest" not in services
    (info,) = messages["ros_discovery_info"]
    (node,) = info["nodes"]
    assert (node["namespace"], node["name"]) == ("/front", "imu")
    raw = messages["/front/imu/data_raw"]
    assert 80 <= len(raw) <= 100 and all(m["frame_id"] == "base_imu" for m in raw)  # 2 s at the file's 50 Hz


# The node's lines reach /rosout under its logger name, filtered by --log-level as standard error is: a bad
# calibration file's error at either level, the reader's start at info only.
@pytest.mark.parametrize("level", ["info", "warn"])
def test_the_nodes_lines_reach_rosout(dds, level):
    env, domain, folder = dds
    bad = folder / "short.cal"
    bad.write_bytes(b"abc")
    sub = cyclone(dds, 5, "/front")
    started = publisher(env, domain, "--seconds", "2", "--calibration-file", str(bad), "--ros-args", "-r",
                        "__node:=imu", "-r", "__ns:=/front", "--log-level", level)
    status, err = ended(started)
    assert status == 0
    lines = sub.received().get("/rosout", [])
    assert all((m["name"], m["file"], m["function"], m["line"]) == ("front.imu", "", "", 0) for m in lines)
    errors = [m for m in lines if m["level"] == 40]
    assert len(errors) == 1 and errors[0]["stamp_ns"] > 0 and f"tarsio-ros2: {errors[0]['msg']}" in err.splitlines()
    started_line = "Starting background async reading thread..."
    infos = [m for m in lines if m["msg"] == started_line]
    assert (started_line in err, [m["level"] for m in infos]) == ((True, [20]) if level == "info" else (False, []))


# The ARM builds of tarsio-ros2 the test command names, run under qemu-user.
ARM_BUILDS = os.environ.get("TARSIO_ROS2_ARM_BUILDS", "").split()
# qemu and the cross toolchain's tree by the ELF header's machine: 32-bit ARM, AArch64.
EMULATORS = {40: ("qemu-arm", "arm-linux-gnueabihf"), 183: ("qemu-aarch64", "aarch64-linux-gnu")}


def emulated(binary, cyclone_uri):
    """The command that runs an ARM `binary` here on the Cyclone settings
    `cyclone_uri`: qemu, the toolchain's loader and libraries first, then the
    target's multiarch packages (Cyclone DDS)."""
    machine = int.from_bytes(Path(binary).read_bytes()[18:20], "little")
    qemu, triplet = EMULATORS[machine]
    return [qemu, "-L", f"/usr/{triplet}", "-E", f"LD_LIBRARY_PATH=/usr/{triplet}/lib:/usr/lib/{triplet}",
            "-E", f"CYCLONEDDS_URI={cyclone_uri}", binary]


@pytest.mark.skipif(not ARM_BUILDS, reason="TARSIO_ROS2_ARM_BUILDS names no ARM build of tarsio-ros2")
@pytest.mark.parametrize("build", ARM_BUILDS, ids=lambda b: Path(b).name)
def test_an_arm_build_reaches_an_x86_subscriber(dds, build):
    env, domain, _ = dds
    sub = cyclone(dds, 9)
    command = emulated(str(Path(build, "ros2", "tarsio-ros2")), env["CYCLONEDDS_URI"])
    own = {k: v for k, v in env.items() if k != "LD_PRELOAD"}  # the tests' x86-64 device emulation is not for qemu
    pub = subprocess.Popen([*command, "--simulated", "--domain", str(domain), "--seconds", "5"], env=own,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert ended(pub, timeout=60) == (0, "")  # a clean exit
    messages = sub.received()
    assert {w["type_name"] for w in messages["(writer)"]} >= DDS_TYPES
    assert set(SAMPLE_TOPICS) | {"/diagnostics", "ros_discovery_info"} <= set(messages)
    stamps = [m["stamp_ns"] for m in messages["/imu/data"]]
    assert len(stamps) >= 0.8 * 100 * 4  # 100 Hz, allowing for bring-up and discovery under emulation
    steps = sorted(b - a for a, b in zip(stamps, stamps[1:]))
    assert abs(steps[len(steps) // 2] - 10_000_000) < 1_000_000  # on the 10 ms grid


def test_sigterm_and_sigint_stop_it_cleanly(dds):
    env, domain, _ = dds
    for stop in (signal.SIGTERM, signal.SIGINT):
        pub = publisher(env, domain)
        time.sleep(2.0)
        assert pub.poll() is None
        pub.send_signal(stop)
        assert ended(pub, timeout=10) == (0, "")


def test_a_signal_during_the_bring_up_ends_it(dds):
    """A serial line nobody answers holds the bring-up for seconds; SIGINT ends the program then, not after."""
    env, domain, _ = dds
    controller, line = os.openpty()
    try:
        pub = subprocess.Popen([program("ros2", "tarsio-ros2"), "--uart", os.ttyname(line), "--domain", str(domain)],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.0)
        assert pub.poll() is None
        pub.send_signal(signal.SIGINT)
        status, err = ended(pub, timeout=30)
    finally:
        os.close(controller)
        os.close(line)
    assert (status, err) == (0, "tarsio-ros2: Interrupt during bring-up: stopped\n")


@pytest.mark.parametrize("options, status, line", [
    (["--i2c", "/nonexistent/i2c-9"], 1,
     "tarsio-ros2: Failed to open I2C device: /nonexistent/i2c-9: No such file or directory"),
    (["--simulated", "--rate", "0"], 2,
     "tarsio-ros2: --rate: invalid rate: '0' (a positive number of samples per second)"),
    (["--simulated", "--domain", "300"], 2,
     "tarsio-ros2: --domain: invalid domain: '300' (a ROS domain id from 0 to 232)"),
    (["--simulated", "--rate", "5000"], 2,
     "tarsio-ros2: --rate 5000 is more than NDOF gives: its outputs change at most 100 times a second"),
])
def test_a_bad_start_is_one_line_and_a_status(dds, options, status, line):
    env, _, _ = dds
    result = subprocess.run([program("ros2", "tarsio-ros2"), *options], env=env, capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == status
    assert result.stderr.splitlines()[0].startswith(line)
    assert len(result.stderr.splitlines()) == (2 if status == 2 else 1)  # a usage error adds the --help hint
    assert result.stdout == ""


# Both programs over the same bad values: the same exit status and the same
# reason, in each program's own frame ("tarsio-ros2: --rate: ..." beside
# argparse's "argument --rate: ...").
BAD_VALUES = [
    ["--address", "010"], ["--address", "0x99"], ["--address", "128"], ["--mode", "Config"], ["--mode", "ndof9"], ["--frame-id", ""],
    ["--rate", "0"], ["--rate", "-1"], ["--seed", "-1"], ["--seconds", "1e300"], ["--domain", "300"],
    ["--baud", "57600"], ["--motion", "car"], ["--reset-line", "gpiochip0:x"], ["--magnetic-field-variance", "nan"],
]


@pytest.mark.parametrize("bad", BAD_VALUES, ids=" ".join)
def test_both_programs_refuse_a_bad_value_with_the_same_words(dds, bad):
    env, _, _ = dds  # loopback settings, should a value ever be taken and DDS start
    option = bad[0]
    ros = subprocess.run([program("ros2", "tarsio-ros2"), "--simulated", *bad], capture_output=True, text=True,
                         timeout=30, env=env)
    assert ros.returncode == 2 and ros.stderr.startswith(f"tarsio-ros2: {option}: "), ros.stderr
    reason = ros.stderr.splitlines()[0].removeprefix(f"tarsio-ros2: {option}: ")
    if option == "--domain":  # tarsio-ros2's alone
        assert reason == "invalid domain: '300' (a ROS domain id from 0 to 232)"
        return
    tarsio_cli = subprocess.run([sys.executable, "-m", "tarsio_cli", "record", "--simulated", "x.mcap", *bad],
                                capture_output=True, text=True, timeout=30)
    assert tarsio_cli.returncode == 2
    assert tarsio_cli.stderr.splitlines()[-1].endswith(f"error: argument {option}: {reason}"), tarsio_cli.stderr


def test_the_shared_options_have_one_help_line():
    ros = subprocess.run([program("ros2", "tarsio-ros2"), "--help"], capture_output=True, text=True, timeout=10).stdout
    cli = subprocess.run([sys.executable, "-m", "tarsio_cli", "record", "--help"], capture_output=True, text=True,
                         timeout=10, env=dict(os.environ, COLUMNS="400")).stdout
    flat = lambda text: " ".join(text.split())  # noqa: E731 - the two programs wrap at their own widths
    shared = [o for o in tarsio._cli.shared_options() if o["name"] not in ("domain", "placement", "calibration-file", "rate",
                                                                      "seconds")]
    for option in shared:
        assert flat(option["help"]) in flat(ros), option["name"]
        assert flat(option["help"]) in flat(cli), option["name"]


def test_help_is_a_manual_page():
    result = subprocess.run([program("ros2", "tarsio-ros2"), "--help"], capture_output=True, text=True, timeout=10)
    assert result.returncode == 0
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "TOPICS (relative to --namespace)", "EXIT STATUS"):
        assert f"\n{heading}\n" in "\n" + result.stdout


def test_the_reference_page_names_every_option():
    help_text = subprocess.run([program("ros2", "tarsio-ros2"), "--help"], capture_output=True, text=True,
                               timeout=10).stdout
    page = (Path(__file__).resolve().parents[2] / "docs" / "reference" / "ros2.md").read_text()
    options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]+", help_text))
    assert len(options) > 20 and {o for o in options if f"`{o}" not in page} == set()


def test_the_calibration_file_is_saved_once_calibrated_and_loaded_at_the_next_start(dds):
    env, domain, folder = dds
    profile = folder / "imu.cal"
    # The simulated board goes through the calibration routine: full in about 25 s.
    status, err = ended(publisher(env, domain, "--motion", "calibration", "--seconds", "35", "--calibration-file",
                                  str(profile)), timeout=90)
    assert (status, err) == (0, "") and profile.stat().st_size == 22
    status, err = ended(publisher(env, domain, "--seconds", "1", "--verbose", "--calibration-file", str(profile)))
    assert status == 0 and f"tarsio-ros2: Successfully loaded calibration from: {profile}" in err.splitlines()


def test_topics_keep_flowing_on_a_failing_bus(dds):
    env, domain, _ = dds
    node = f"/dev/i2c-tarsio-ros2-{domain}"
    sub = cyclone(dds, 7)
    # The emulated i2c-dev node, preloaded, serves a chip that fails 5 % of its transfers.
    pub = subprocess.Popen([program("ros2", "tarsio-ros2"), "--i2c", node, "--domain", str(domain), "--seconds", "5"],
                           env=dict(env, TARSIO_EMU_I2C=node, TARSIO_EMU_FAILURE_RATE="0.05"),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, _ = pub.communicate(timeout=40)
    assert pub.returncode == 0
    sent = int(out.split()[1])
    messages = sub.received()
    assert sent >= 0.8 * 100 * 5 and len(messages["/imu/data"]) >= 0.9 * sent
    values = messages["/diagnostics"][-1]["status"][0]["values"]
    assert int(values["read failures"]) > 0  # the failures happened, were retried and counted


def test_its_version_is_the_librarys():
    result = subprocess.run([program("ros2", "tarsio-ros2"), "--version"], capture_output=True, text=True, timeout=10)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"tarsio-ros2 {tarsio.__version__}\n", "")
