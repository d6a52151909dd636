"""`tarsio record` and replay: MCAP files with ROS 2 messages read back by
mcap's own reader and decoder, a recording that survives its recorder being
killed or its disk filling, and samples replayed through the simulated chip
as they were recorded; fixed-rate pacing of the readers."""

import math
import os
import resource
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tarsio
import tarsio_recording
from tarsio_recording.blocks import output_bytes
from tarsio_cli.main import main


def mcap_or_skip():
    """The recording's own reader; where the mcap packages are not installed
    (no 32-bit ARM wheel of their compressors), the tests that need it skip."""
    pytest.importorskip("mcap_ros2.decoder")
    import mcap.reader

    return mcap.reader

COMMAND = [sys.executable, "-m", "tarsio_cli"]
ROS2_BUILD = os.environ.get("TARSIO_ROS2_BUILD")


def ros2_replaying(path):
    """tarsio-ros2 replaying `path`, ended, on loopback DDS should it get that far."""
    config = Path(__file__).resolve().parents[1] / "ros2" / "cyclonedds-loopback.xml"
    return subprocess.run([str(Path(ROS2_BUILD, "ros2", "tarsio-ros2")), "--replay", str(path), "--seconds", "1"],
                          capture_output=True, text=True, errors="replace", timeout=60,
                          env=dict(os.environ, CYCLONEDDS_URI=f"file://{config}"))
EXPECTED = {
    "/imu/data": "sensor_msgs/msg/Imu",
    "/imu/data_raw": "sensor_msgs/msg/Imu",
    "/imu/mag": "sensor_msgs/msg/MagneticField",
    "/imu/temp": "sensor_msgs/msg/Temperature",
    "/tarsio/output_block": "std_msgs/msg/UInt8MultiArray",
    "/diagnostics": "diagnostic_msgs/msg/DiagnosticArray",
}


def decoded(path, topics=None):
    from mcap_ros2.decoder import DecoderFactory

    with open(path, "rb") as f:
        reader = mcap_or_skip().make_reader(f, decoder_factories=[DecoderFactory()])
        return [(channel.topic, schema, message, value)
                for schema, channel, message, value in reader.iter_decoded_messages(topics=topics)]


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """Two seconds of the simulated chip at 100 Hz."""
    mcap_or_skip()
    path = tmp_path_factory.mktemp("recording") / "run.mcap"
    before = time.time_ns()
    assert main(["record", str(path), "--simulated", "--seconds", "2", "--frame-id", "board"]) == 0
    return path, before, time.time_ns()


def turned(q, v):
    """v turned by the unit quaternion q (ROS's geometry_msgs fields)."""
    w, x, y, z = q.w, q.x, q.y, q.z
    return (
        (1 - 2 * (y * y + z * z)) * v[0] + 2 * (x * y - w * z) * v[1] + 2 * (x * z + w * y) * v[2],
        2 * (x * y + w * z) * v[0] + (1 - 2 * (x * x + z * z)) * v[1] + 2 * (y * z - w * x) * v[2],
        2 * (x * z - w * y) * v[0] + 2 * (y * z + w * x) * v[1] + (1 - 2 * (x * x + y * y)) * v[2],
    )


def test_the_recorded_orientation_turns_the_board_into_east_north_up(recorded):
    path, _, _ = recorded
    fields = {value.header.stamp.nanosec: value.magnetic_field for _, _, _, value in decoded(path, ["/imu/mag"])}
    offset = tarsio.SimulatedChip(0).sensor_errors().accel_offset  # the recorded board's, never calibrated on a desk
    for _, _, _, value in decoded(path, ["/imu/data"]):
        a, m = value.linear_acceleration, fields[value.header.stamp.nanosec]
        at_rest = (a.x - offset.x, a.y - offset.y, a.z - offset.z)
        assert turned(value.orientation, at_rest) == pytest.approx((0, 0, 9.81), abs=0.1)  # up
        # The field as measured (the board's hard iron not yet calibrated away) gives the chip its north.
        east, north, up = turned(value.orientation, (m.x * 1e6, m.y * 1e6, m.z * 1e6))
        assert east == pytest.approx(0, abs=1.5) and north > 5 and up < -20  # µT


def test_a_recording_holds_standard_messages_in_si_units(recorded):
    path, before, after = recorded
    with open(path, "rb") as f:
        reader = mcap_or_skip().make_reader(f)
        assert reader.get_header().profile == "ros2"
        summary = reader.get_summary()
    counts = {summary.channels[c].topic: n for c, n in summary.statistics.channel_message_counts.items()}
    assert set(counts) == set(EXPECTED)
    for channel in summary.channels.values():
        schema = summary.schemas[channel.schema_id]
        assert (schema.name, schema.encoding, channel.message_encoding) == (EXPECTED[channel.topic], "ros2msg", "cdr")
    assert counts["/imu/data"] >= 150  # 100 Hz for 2 s; a busy machine may lose some, never gain
    assert (counts["/imu/data"] == counts["/imu/data_raw"] == counts["/imu/mag"] == counts["/imu/temp"]
            == counts["/tarsio/output_block"])
    assert 1 <= counts["/diagnostics"] <= 3
    noise = tarsio.noise_covariances()
    stamps = []
    for topic, _, message, value in decoded(path, ["/imu/data", "/imu/mag", "/imu/temp"]):
        ns = value.header.stamp.sec * 1_000_000_000 + value.header.stamp.nanosec
        assert before <= ns <= after and ns == message.log_time and value.header.frame_id == "board"
        if topic == "/imu/data":
            stamps.append(ns)
            q = value.orientation
            assert math.sqrt(q.x**2 + q.y**2 + q.z**2 + q.w**2) == pytest.approx(1.0, abs=1e-9)
            a = value.linear_acceleration
            assert math.sqrt(a.x**2 + a.y**2 + a.z**2) == pytest.approx(9.81, abs=0.3)  # gravity included
            # Doubles computed from the chip's counts, not widened singles: 57 counts are 0.57.
            assert all(c == round(c * 100) / 100 for c in (a.x, a.y, a.z)), a
            assert value.angular_velocity_covariance[0] == pytest.approx(noise["angular_velocity"])
            assert value.linear_acceleration_covariance[4] == pytest.approx(noise["linear_acceleration"])
            assert list(value.orientation_covariance[::4]) == pytest.approx(list(noise["orientation"]))
            assert all(c == 0 for i, c in enumerate(value.orientation_covariance) if i % 4)
        elif topic == "/imu/mag":
            m = value.magnetic_field
            assert 2e-5 < math.sqrt(m.x**2 + m.y**2 + m.z**2) < 7e-5  # tesla: the room's 45 µT
        else:
            assert value.temperature == 24.0 and value.variance > 0
    assert stamps == sorted(stamps)
    diagnostics = decoded(path, ["/diagnostics"])[-1][3]
    values = {kv.key: kv.value for kv in diagnostics.status[0].values}
    assert {"calibration sys", "calibration gyro", "read failures", "reconnects", "mode", "rate (Hz)"} <= set(values)
    assert values["mode"] == "NDOF" and diagnostics.status[0].name == "tarsio: BNO055"


def test_covariances_are_the_documented_noise_and_never_zero():
    noise = tarsio.noise_covariances()
    assert noise["linear_acceleration"] == pytest.approx((150e-6 * 9.80665) ** 2 * 62.5)
    assert noise["angular_velocity"] == pytest.approx((0.014 * math.radians(1)) ** 2 * 32)
    assert noise["magnetic_field"] == pytest.approx(0.3e-6**2)
    assert all(v > 0 for v in noise["orientation"])


def test_replay_gives_the_recorded_samples(recorded):
    path, _, _ = recorded
    blocks = {bytes(value.data) for _, _, _, value in decoded(path, ["/tarsio/output_block"])}
    chip = tarsio.SimulatedChip.replaying(str(path))
    with tarsio.BNO055.simulated(chip) as imu:
        assert imu.begin()
        read = []
        for _ in range(20):
            read.append(imu.get_all_data())
            time.sleep(0.02)  # the recording holds a sample every 10 ms
    outputs = {output_bytes(sample, 0)[:45] for sample in read if sample is not None}
    assert len(outputs) >= 2  # the replay moves on
    assert outputs <= {block[:45] for block in blocks}


def test_replay_from_the_command_line(recorded, capsys):
    path, _, _ = recorded
    headings = {round(math.degrees(struct.unpack_from("<h", block, 18)[0] / 16 * math.pi / 180), 4)
                for _, _, _, value in decoded(path, ["/tarsio/output_block"]) for block in [bytes(value.data)]}
    assert main(["stream", "--replay", str(path), "--count", "3", "--format", "csv", "--fields", "euler"]) == 0
    rows = [line.split(",") for line in capsys.readouterr().out.splitlines()[1:]]
    assert len(rows) == 3 and all(round(float(row[1]), 4) in headings for row in rows)


def test_a_replay_starts_at_its_first_sample_and_a_stream_ends_with_it(recorded, capsys):
    path, _, _ = recorded
    first = bytes(decoded(path, ["/tarsio/output_block"])[0][3].data)
    chip = tarsio.SimulatedChip.replaying(str(path))
    with tarsio.BNO055.simulated(chip) as imu:
        assert imu.begin()  # the bring-up takes its time; the replay waits for the first read
        assert output_bytes(imu.get_all_data(), 0)[:45] == first[:45]
        assert not chip.motion_finished()
    # Two seconds recorded, streamed at 50 Hz: it ends with the recording,
    # long before the 30 s that would stop it otherwise.
    assert main(["stream", "--replay", str(path), "--rate", "50", "--seconds", "30", "--format", "csv",
                 "--fields", "euler"]) == 0
    rows = capsys.readouterr().out.splitlines()[1:]
    assert 10 <= len(rows) < 50 * 10


def test_a_stream_csv_replays_what_it_holds(tmp_path, capsys):
    csv_path = tmp_path / "run.csv"
    assert main(["stream", "--simulated", "--count", "20", "--rate", "50", "--format", "csv"]) == 0  # default fields
    csv_path.write_text(capsys.readouterr().out)
    samples = tarsio_recording.read_samples(str(csv_path))
    assert len(samples) == 20 and samples[0][0] == 0 and all(len(block) == 46 for _, block in samples)
    with tarsio.BNO055.simulated(tarsio.SimulatedChip.replaying(str(csv_path))) as imu:
        assert imu.begin()
        replayed = imu.get_all_data()
    assert output_bytes(replayed, 0)[:45] in {block[:45] for _, block in samples}
    first_row = dict(zip(*[line.split(",") for line in csv_path.read_text().splitlines()[:2]]))
    assert replayed.euler.z == pytest.approx(math.radians(float(first_row["heading_deg"])), abs=1e-3)
    assert replayed.accel.z == pytest.approx(float(first_row["accel_z_ms2"]), abs=0.01)
    # The default fields leave out linear acceleration and gravity: the replay gives the chip's 0 for them.
    assert (replayed.gravity.x, replayed.gravity.y, replayed.gravity.z) == (0.0, 0.0, 0.0)


# Every column a replay reads, in the order of the chip's output registers.
CSV_OUTPUT_COLUMNS = [f"accel_{a}_ms2" for a in "xyz"] + [f"mag_{a}_ut" for a in "xyz"] + \
    [f"gyro_{a}_dps" for a in "xyz"] + ["heading_deg", "roll_deg", "pitch_deg"] + \
    [f"quat_{a}" for a in "wxyz"] + [f"linear_accel_{a}_ms2" for a in "xyz"] + [f"gravity_{a}_ms2" for a in "xyz"]
FULL_CSV_HEADER = ",".join(["time"] + CSV_OUTPUT_COLUMNS + ["temp_c"])


# The last five were found by fuzzing the reader.
@pytest.mark.parametrize("kind", ["not an mcap", "another mcap", "truncated", "csv without columns",
                                  "binary", "short row", "infinite value", "nul byte", "empty", "ten bytes of mcap",
                                  "compression in bytes that are no utf-8"])
def test_what_is_not_a_recording_is_one_clear_line(recorded, tmp_path, capsys, kind):
    path = tmp_path / "bad"
    fields = FULL_CSV_HEADER.count(",")
    if kind == "empty":
        path.write_bytes(b"")
    elif kind == "ten bytes of mcap":
        path.write_bytes(b"\x89MCAP0\r\n\x01\x02")
    elif kind == "compression in bytes that are no utf-8":  # the refusal quotes them
        name = b"\x84std"
        chunk = struct.pack("<QQQI", 0, 0, 0, 0) + struct.pack("<I", len(name)) + name + struct.pack("<Q", 0)
        path.write_bytes(b"\x89MCAP0\r\n" + b"\x06" + struct.pack("<Q", len(chunk)) + chunk)
    elif kind == "binary":
        path.write_bytes(b"\xa7\x00\xff" * 10)
    elif kind == "short row":
        path.write_text(FULL_CSV_HEADER + "\n0.0,1.0\n")
    elif kind == "infinite value":
        path.write_text(FULL_CSV_HEADER + "\n" + ",".join(["inf"] * (fields + 1)) + "\n")
    elif kind == "nul byte":
        path.write_text(FULL_CSV_HEADER + "\n0.0\0\n")
    if kind in ("not an mcap", "another mcap", "truncated"):
        mcap_or_skip()
    if kind == "not an mcap":
        path.write_bytes(b"\x89MCAP0\r\ngarbage")
    elif kind == "another mcap":
        from mcap.writer import Writer

        with open(path, "wb") as f:
            writer = Writer(f)
            writer.start()
            schema = writer.register_schema("x", "jsonschema", b"{}")
            channel = writer.register_channel("/other", "json", schema)
            writer.add_message(channel, log_time=1, data=b"{}", publish_time=1)
            writer.finish()
    elif kind == "truncated":
        path.write_bytes(recorded[0].read_bytes()[:200])
    elif kind == "csv without columns":
        path.write_text("heading_deg,roll_deg\n90.0,1.0\n")  # no time
    with pytest.raises(ValueError):
        tarsio.SimulatedChip.replaying(str(path))
    assert main(["info", "--replay", str(path)]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith(f"tarsio: {path}: ") and "Traceback" not in err
    assert REASONS.get(kind, "") in err
    if ROS2_BUILD:  # tarsio-ros2 reads recordings with the same reader: the same words
        ros2 = ros2_replaying(path)
        assert ros2.returncode == 1
        assert ros2.stderr == err.replace("tarsio: ", "tarsio-ros2: ", 1)


def test_a_recording_that_is_not_there_is_a_missing_file(tmp_path, capsys):
    missing = tmp_path / "gone.mcap"
    with pytest.raises(FileNotFoundError):
        tarsio.SimulatedChip.replaying(str(missing))
    assert main(["info", "--replay", str(missing)]) == 1
    assert capsys.readouterr().err == f"tarsio: {missing}: No such file or directory\n"
    if ROS2_BUILD:
        assert ros2_replaying(missing).stderr == f"tarsio-ros2: {missing}: No such file or directory\n"


# The line names the real fault where the kind of file alone does not show it.
REASONS = {"empty": "an empty file, not a recording", "ten bytes of mcap": "cut off after 10 bytes",
           "binary": "neither an MCAP file nor a CSV text", "short row": "does not hold one cell per column",
           "csv without columns": "a CSV without a time column",
           "compression in bytes that are no utf-8": "a chunk compressed with \ufffdstd, not zstd"}


def test_an_existing_file_is_kept_unless_forced(tmp_path, capsys):
    mcap_or_skip()
    path = tmp_path / "kept.mcap"
    path.write_bytes(b"precious")
    assert main(["record", str(path), "--simulated", "--count", "5"]) == 1
    assert capsys.readouterr().err == f"tarsio: {path} exists; --force replaces it\n"
    assert path.read_bytes() == b"precious"
    assert main(["record", str(path), "--simulated", "--count", "5", "--force"]) == 0
    assert len(decoded(path, ["/imu/data"])) == 5


def readable_messages(path):
    """Messages a reader gets from a file, however it ends."""
    from mcap.stream_reader import StreamReader
    from mcap.records import Message

    count = 0
    with open(path, "rb") as f:
        try:
            for record in StreamReader(f, skip_magic=False).records:
                count += isinstance(record, Message)
        except Exception:  # the cut-off end of a killed recorder's file
            pass
    return count


def test_a_killed_recorder_leaves_all_but_its_last_second_readable(tmp_path):
    mcap_or_skip()
    path = tmp_path / "killed.mcap"
    process = subprocess.Popen(COMMAND + ["record", str(path), "--simulated"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    # Four messages a sample at 100 Hz: a second's worth, in the chunks written so far.
    deadline = time.monotonic() + 60
    while not (path.exists() and readable_messages(path) >= 4 * 100):
        assert time.monotonic() < deadline and process.poll() is None
        time.sleep(0.2)
    process.kill()
    process.communicate(timeout=30)
    kept = readable_messages(path)
    assert kept >= 4 * 100  # what was written stays readable
    # Mended, the file opens in the seeking reader too, every message in log-time order.
    fixed = tmp_path / "fixed.mcap"
    assert main(["repair", str(path), str(fixed)]) == 0
    times = [message.log_time for _, _, message, _ in decoded(fixed)]
    assert len(times) == kept and times == sorted(times)
    with open(fixed, "rb") as f:
        assert mcap_or_skip().make_reader(f).get_summary().statistics.message_count == kept


@pytest.mark.parametrize("case, reason", [("exists", "exists; --force replaces it"),
                                          ("itself", "is the broken file itself"),
                                          ("not mcap", "broken.mcap is not an MCAP file"),
                                          ("no message", "no whole message to keep"),
                                          ("missing", "No such file or directory")])
def test_a_repair_that_cannot_be_done_is_one_line_and_writes_nothing(recorded, tmp_path, capsys, case, reason):
    mcap_or_skip()
    broken, fixed = tmp_path / "broken.mcap", tmp_path / "fixed.mcap"
    kept = {"not mcap": b"a text", "no message": recorded[0].read_bytes()[:40]}
    broken.write_bytes(kept.get(case, recorded[0].read_bytes()))
    if case == "exists":
        fixed.write_bytes(b"precious")
    target = broken if case == "itself" else fixed
    source = tmp_path / "gone.mcap" if case == "missing" else broken
    assert main(["repair", str(source), str(target)]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and reason in err
    assert fixed.read_bytes() == b"precious" if case == "exists" else not fixed.exists()


def test_sigterm_during_the_bring_up_leaves_no_file_and_ends_as_after_a_recording(tmp_path):
    mcap_or_skip()
    path = tmp_path / "stopped.mcap"
    process = subprocess.Popen(COMMAND + ["record", str(path), "--simulated"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    # The file is made once the command is ready for SIGTERM, and the chip's
    # bring-up (650 ms of boot) follows.
    deadline = time.monotonic() + 30
    while not path.exists():
        assert time.monotonic() < deadline and process.poll() is None
        time.sleep(0.005)
    process.send_signal(signal.SIGTERM)
    out, err = process.communicate(timeout=30)
    assert process.returncode == 0, err
    assert not path.exists() and out == "" and "Traceback" not in err


def test_a_full_disk_is_one_line_and_keeps_what_was_written(tmp_path):
    mcap_or_skip()
    path = tmp_path / "full.mcap"

    def small_disk():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (60_000, 60_000))

    result = subprocess.run(COMMAND + ["record", str(path), "--simulated", "--seconds", "20"], preexec_fn=small_disk,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1 and f"cannot write {path}: File too large" in result.stderr
    assert len(tarsio_recording.read_samples(str(path))) >= 50


@pytest.mark.parametrize("pacing", ["delay", "rate"])
def test_both_pacings_deliver(pacing):
    samples = []
    with tarsio.BNO055.simulated() as imu:
        assert imu.begin()
        assert imu.start_raw_async_reading(100.0, samples.append, pacing=pacing)
        deadline = time.monotonic() + 10
        while len(samples) < 10 and time.monotonic() < deadline:
            time.sleep(0.01)
        imu.stop_raw_async_reading()
    assert len(samples) >= 10
    with pytest.raises(ValueError):
        tarsio.BNO055.simulated().start_async_reading(10.0, print, pacing="fast")


def _corpus_and_its_damage(tmp_path):
    """The fuzz corpus's replay files, and each one damaged as a fuzzer would:
    cut at five places, a byte flipped at five, a NUL and a quoted cell put in."""
    corpus = sorted((Path(__file__).resolve().parents[2] / "fuzz" / "corpus" / "replay_files").iterdir())
    files = list(corpus)
    for source in corpus:
        data = source.read_bytes()
        for k in range(1, 6):
            at = len(data) * k // 6
            cut = tmp_path / f"{source.name}.cut{k}"
            cut.write_bytes(data[:at])
            flipped = tmp_path / f"{source.name}.flip{k}"
            flipped.write_bytes(data[:at] + bytes([data[at] ^ 0x5A]) + data[at + 1:])
            files += [cut, flipped]
        files.append(tmp_path / f"{source.name}.nul")
        files[-1].write_bytes(data.replace(b",", b",9\x00", 1))
        files.append(tmp_path / f"{source.name}.quoted")
        files[-1].write_bytes(data.replace(b",", b',"1.5",', 1))
    return files


def test_tarsio_and_tarsio_ros2_give_every_file_the_same_verdict(tmp_path):
    if not ROS2_BUILD:
        pytest.skip("tarsio-ros2 was not built here (TARSIO_ROS2_BUILD)")
    for path in _corpus_and_its_damage(tmp_path):
        try:
            tarsio_recording.read_samples(path)
            verdict = None
        except tarsio.NotARecording as refusal:
            verdict = f"tarsio-ros2: {refusal}\n"
        ros2 = ros2_replaying(path)
        if verdict is None:
            assert ros2.returncode == 0, (path.name, ros2.stderr)
        else:
            assert (ros2.returncode, ros2.stderr) == (1, verdict), path.name
