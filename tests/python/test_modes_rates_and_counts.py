"""What a newcomer types first, in both programs: a mode as they write it,
no --rate at all, --seconds with --rate, a replay of a recording."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import tarsio_recording
import test_ros2

ROS2_BUILD = os.environ.get("TARSIO_ROS2_BUILD")
CONFIGS = Path(__file__).resolve().parents[1] / "ros2"
TARSIO = [sys.executable, "-m", "tarsio_cli"]


def ros2(*options):
    """tarsio-ros2 run to its end on loopback DDS; skipped where it was not built."""
    if not ROS2_BUILD:
        pytest.skip("TARSIO_ROS2_BUILD names no build of tarsio-ros2")
    env = dict(os.environ, CYCLONEDDS_URI=f"file://{CONFIGS / 'cyclonedds-loopback.xml'}",
               ROS_DOMAIN_ID=str(next(test_ros2.domains)))  # a domain of its own, from the ROS tests' series
    return subprocess.run([str(Path(ROS2_BUILD, "ros2", "tarsio-ros2")), *options], capture_output=True, text=True,
                          timeout=120, env=env)


def tarsio(*argv):
    return subprocess.run([*TARSIO, *argv], capture_output=True, text=True, timeout=120)


def record(*argv):
    """tarsio record; skipped where its extra (mcap, mcap-ros2-support) is not installed."""
    pytest.importorskip("mcap_ros2.writer")
    return tarsio("record", *argv)


def published(result):
    assert result.returncode == 0, result.stderr
    return int(result.stdout.split()[1])


def recorded(path):
    return len(tarsio_recording.read_samples(path))


@pytest.mark.parametrize("written", ["ndof", "NDOF_FMC_OFF", "imu", "Compass", "m4g", "CONFIGMODE"])
def test_a_mode_is_taken_as_users_write_it(tmp_path, written):
    given = tarsio("stream", "--simulated", "--mode", written, "--count", "2", "--format", "csv")
    if written == "CONFIGMODE":  # the data sheet's name of Config, which measures nothing
        assert given.returncode == 2 and "Config measures nothing" in given.stderr
        return
    assert given.returncode == 0, given.stderr


def test_a_refused_mode_names_every_mode():
    result = tarsio("stream", "--simulated", "--mode", "fusion")
    assert result.returncode == 2
    for mode in ("AccOnly", "MagOnly", "GyroOnly", "AccMag", "AccGyro", "MagGyro", "AMG", "IMUPlus", "Compass",
                 "M4G", "NDOF_FMC_Off", "NDOF"):
        assert mode in result.stderr.splitlines()[-1]


# Nobody wrote --rate: Compass's own 20 Hz is the default, not a refusal.
def test_the_default_rate_is_one_the_mode_gives(tmp_path):
    path = tmp_path / "compass.mcap"
    result = record(str(path), "--simulated", "--mode", "Compass", "--seconds", "1")
    assert result.returncode == 0, result.stderr
    assert recorded(path) == 20
    assert published(ros2("--simulated", "--mode", "Compass", "--seconds", "1")) == 20
    refused = record(str(tmp_path / "x.mcap"), "--simulated", "--mode", "Compass", "--rate", "100")
    assert refused.returncode == 2 and "--rate 100 is more than Compass gives" in refused.stderr
    assert ros2("--simulated", "--mode", "Compass", "--rate", "100").returncode == 2


@pytest.mark.parametrize("seconds, rate", [("3", "10"), ("2", "50")])
def test_seconds_at_a_rate_give_seconds_times_rate_samples_in_every_program(tmp_path, seconds, rate):
    expected = int(float(seconds) * float(rate))
    rows = tarsio("stream", "--simulated", "--seconds", seconds, "--rate", rate, "--format", "csv")
    assert rows.returncode == 0 and len(rows.stdout.splitlines()) == expected + 1  # and the header
    path = tmp_path / "run.mcap"
    assert record(str(path), "--simulated", "--seconds", seconds, "--rate", rate).returncode == 0
    assert recorded(path) == expected
    assert published(ros2("--simulated", "--seconds", seconds, "--rate", rate)) == expected


def test_a_replay_gives_the_recordings_samples_once_each(tmp_path):
    original, again = tmp_path / "original.mcap", tmp_path / "again.mcap"
    assert record(str(original), "--simulated", "--motion", "hand", "--count", "301").returncode == 0
    assert record(str(again), "--replay", str(original)).returncode == 0
    recorded = [block for _, block in tarsio_recording.read_samples(original)]
    replayed = [block for _, block in tarsio_recording.read_samples(again)]
    # The replay runs on the clock, and reads that a loaded machine delays
    # near the chip's 10 ms boundaries take samples early or twice, as on a
    # real chip read at its own rate: the blocks are the recording's, their
    # count within 5 % of it (ReplayMotion's own test has the exact case).
    # The last one is no longer held on: that made 25 more here.
    assert abs(len(replayed) - len(recorded)) <= 15 and set(replayed) <= set(recorded)
    assert abs(published(ros2("--replay", str(original))) - 301) <= 15
