"""The `tarsio` command on the simulated chip: output, exit statuses, errors."""

import json
import math
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import tarsio
from tarsio_cli.main import main


def run(capsys, *argv):
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def test_info_reports_the_chip_without_resetting_it(capsys):
    status, out, err = run(capsys, "info", "--simulated")
    assert (status, err) == (0, "")
    fields = dict(line.split(":", 1) for line in out.splitlines())
    assert fields["library"].strip() == f"tarsio {tarsio.__version__}"
    assert fields["mode"].strip() == "Config"  # a chip fresh from power-up, left as it was
    assert fields["calibration"].split() == ["sys", "0", "gyro", "0", "accel", "0", "mag", "0"]
    assert "read failures 0" in fields["diagnostics"]
    assert fields["diagnostics"].strip().endswith("refused samples 0")


def test_stream_csv_has_a_header_and_one_row_per_sample(capsys):
    status, out, _ = run(capsys, "stream", "--simulated", "--rate", "50", "--count", "5", "--format", "csv")
    assert status == 0
    header, *rows = [line.split(",") for line in out.splitlines()]
    assert header[:8] == ["time", "heading_deg", "roll_deg", "pitch_deg", "quat_w", "quat_x", "quat_y", "quat_z"]
    assert header[8:11] == ["accel_x_ms2", "accel_y_ms2", "accel_z_ms2"] and header[-1] == "temp_c"
    assert "gyro_x_dps" in header and "mag_z_ut" in header
    assert len(rows) == 5 and all(len(row) == len(header) for row in rows)
    times = [float(row[0]) for row in rows]
    assert times == sorted(times) and len(set(times)) == 5
    heading = [float(row[1]) for row in rows]
    assert all(40 <= h <= 140 for h in heading)


def test_stream_json_gives_the_chosen_fields_per_line(capsys):
    status, out, _ = run(
        capsys, "stream", "--simulated", "--count", "3", "--format", "json", "--fields", "quat,euler,temp"
    )
    assert status == 0
    lines = [json.loads(line) for line in out.splitlines()]
    assert len(lines) == 3
    for line in lines:
        assert set(line) == {"time", "quat", "euler_deg", "temp_c"}
        assert math.hypot(*line["quat"].values()) == pytest.approx(1.0, abs=1e-3)
        assert set(line["euler_deg"]) == {"heading", "roll", "pitch"} and 40 <= line["euler_deg"]["heading"] <= 140


def test_json_values_are_exact_from_the_chips_counts(capsys):
    """9.81 and 90.0625 as the chip's counts give them, not the 9.809999 of a widened single."""
    status, out, _ = run(capsys, "stream", "--simulated", "--count", "5", "--format", "json")
    assert status == 0
    per_unit = {"euler_deg": 16, "quat": 16384, "accel_ms2": 100, "gyro_dps": 16, "mag_ut": 16}
    for line in map(json.loads, out.splitlines()):
        for key, lsb in per_unit.items():
            for value in line[key].values():
                assert value == round(value * lsb) / lsb, (key, value)


def test_outputs_the_mode_does_not_produce_are_empty(capsys):
    status, out, _ = run(capsys, "stream", "--simulated", "--mode", "AMG", "--count", "2", "--format", "json")
    assert status == 0
    for line in map(json.loads, out.splitlines()):
        assert line["euler_deg"] == {"heading": None, "roll": None, "pitch": None}
        assert set(line["quat"].values()) == {None}
        assert line["accel_ms2"]["z"] == pytest.approx(9.8, abs=0.3) and line["temp_c"] == 24
    status, out, _ = run(capsys, "stream", "--simulated", "--mode", "AMG", "--count", "1", "--format", "csv")
    header, row = (line.split(",") for line in out.splitlines())
    values = dict(zip(header, row))
    assert values["heading_deg"] == values["quat_w"] == "" and values["mag_x_ut"] != ""


def test_stream_at_a_slow_rate_waits_for_its_samples(capsys):
    # One sample every 5.6 s: longer than the 5 s a stream waits at faster rates.
    status, out, err = run(capsys, "stream", "--simulated", "--rate", "0.18", "--count", "2", "--format", "csv")
    assert (status, err) == (0, "")
    assert len(out.splitlines()) == 3


def test_stream_for_some_seconds_ends_by_itself(capsys):
    status, out, _ = run(capsys, "stream", "--simulated", "--seconds", "0.5", "--rate", "20", "--format", "csv")
    assert status == 0
    assert len(out.splitlines()) >= 2  # the header and at least one sample


def test_calibrate_follows_the_levels_and_saves_the_profile(capsys, tmp_path):
    # The routine takes the simulated board through what calibrates it, in about a minute.
    profile = tmp_path / "imu.cal"
    status, out, err = run(capsys, "calibrate", "--simulated", "--motion", "calibration", "--save", str(profile),
                           "--timeout", "120")
    assert (status, err) == (0, "")
    progress = [line.split()[1:] for line in out.splitlines() if line.startswith("calibration:")]
    levels = [dict(zip(p[::2], map(int, p[1::2]))) for p in progress]
    assert levels[-1] == {"gyro": 3, "accel": 3, "mag": 3, "sys": 3}
    assert all(p[::2] == ["sys", "gyro", "accel", "mag"] for p in progress)  # the order of every output
    for before, after in zip(levels, levels[1:]):
        assert all(after[k] >= before[k] for k in before)
    assert all(level["sys"] < 3 or level["gyro"] == level["mag"] == 3 for level in levels)  # the system follows
    coach = [line for line in out.splitlines() if line.startswith("coach: ")]
    assert coach[0] == "coach: faces none; sphere 1 %; moving; hold the board still for a few seconds"
    assert coach[-1].endswith("; fully calibrated: save the profile")
    assert f"calibration saved to {profile}" in out
    # The profile holds the board's own errors (seed 0), as the chip estimated them.
    fields = struct.unpack("<11h", profile.read_bytes())
    errors = tarsio.SimulatedChip(0).sensor_errors()
    assert list(fields[0:3]) == pytest.approx([v / 9.80665 * 1000 for v in errors.accel_offset], abs=15)  # mg
    assert [v / 16 for v in fields[3:6]] == pytest.approx(list(errors.mag_offset), abs=1.5)  # µT
    assert [v / 16 for v in fields[6:9]] == pytest.approx(list(errors.gyro_offset), abs=0.25)  # °/s
    assert fields[9] == pytest.approx(1000, rel=0.03) and fields[10] == pytest.approx(44.72 * 16, rel=0.1)
    assert f"profile: accelerometer offset ({fields[0]}, {fields[1]}, {fields[2]}) mg" in out

    status, out, err = run(capsys, "load-calibration", "--simulated", str(profile))
    assert (status, err) == (0, "")


def test_calibrate_on_a_desk_never_completes_and_coaches_in_json(capsys):
    # A board left on a desk calibrates its gyroscope and nothing else.
    status, out, err = run(capsys, "calibrate", "--simulated", "--timeout", "4", "--json")
    assert status == 1 and err == "tarsio: not fully calibrated after 4 s\n"
    states = [json.loads(line) for line in out.splitlines()]
    assert len(states) >= 2 and all(set(s) == {"levels", "still", "still_seconds", "faces", "current_face",
                                               "mag_coverage", "mag_cells", "field_fit", "disturbed", "advice"}
                                    for s in states)
    assert all(len(s["mag_cells"]) == round(80 * s["mag_coverage"]) for s in states)
    assert set(states[0]["faces"]) == {"+x", "-x", "+y", "-y", "+z", "-z"}
    assert states[-1]["levels"] == {"sys": 0, "gyro": 3, "accel": 0, "mag": 0}
    assert states[-1]["still"] and sum(states[-1]["faces"].values()) == 1
    assert all(0.0 <= s["mag_coverage"] <= 1.0 for s in states)


def test_save_calibration_writes_a_profile(capsys, tmp_path):
    profile = tmp_path / "saved.cal"
    status, out, _ = run(capsys, "save-calibration", "--simulated", str(profile))
    assert status == 0 and profile.stat().st_size == 22


@pytest.mark.parametrize(
    "argv, message",
    [
        (["info", "--i2c", "/nonexistent/i2c-9"], "Failed to open I2C device: /nonexistent/i2c-9: No such file or directory"),
        (["stream", "--uart", "/nonexistent/tty9"], "Failed to open UART port: /nonexistent/tty9: No such file or directory"),
        (["load-calibration", "--simulated", "/nonexistent/imu.cal"], "Failed to open calibration file for reading: /nonexistent/imu.cal: No such file or directory"),
        (["save-calibration", "--simulated", "/nonexistent/dir/imu.cal"], "Failed to open calibration file for writing: /nonexistent/dir/imu.cal: No such file or directory"),
        (["info", "--i2c", "/dev/null"], "Failed to set I2C slave address 0x28 on /dev/null: not an I2C bus, or a kernel driver holds it"),
    ],
)
def test_failures_are_one_line_and_status_one(capsys, argv, message):
    status, out, err = run(capsys, *argv)
    assert status == 1
    assert err == f"tarsio: {message}\n"
    assert out == ""  # a calibration that could not be saved is not even begun


@pytest.mark.parametrize("command", ["view", "foxglove"])
def test_a_port_already_taken_is_one_line_and_status_one(capsys, command):
    import socket

    if command == "foxglove":
        pytest.importorskip("foxglove")

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        status, out, err = run(capsys, command, "--simulated", "--port", str(port),
                               *(["--no-browser"] if command == "view" else []))
    assert status == 1 and out == "" and err.count("\n") == 1 and err.startswith("tarsio: cannot serve on 127.0.0.1")
    if command == "view":
        assert err == f"tarsio: cannot serve on 127.0.0.1 port {port}: Address already in use\n"


def test_the_drivers_warnings_are_shown(capsys, tmp_path):
    status, out, err = run(capsys, "save-calibration", "--simulated", str(tmp_path / "early.cal"))
    assert status == 0
    assert err.startswith("tarsio: warning: Saving a calibration that is not complete (sys 0, gyro 0, accel 0, mag 0)")
    status, _, err = run(capsys, "-v", "stream", "--simulated", "--count", "1")
    assert status == 0 and "tarsio: info: Starting background async reading thread..." in err


def test_options_before_the_subcommand(capsys):
    status, out, _ = run(capsys, "--simulated", "--seed", "3", "info")
    assert status == 0 and "the simulated chip (seed 3)" in out


def test_a_silent_address_is_named(capsys, emu):
    from conftest import NODE

    status, _, err = run(capsys, "info", "--i2c", NODE, "--address", "0x29")
    assert status == 1
    assert err == f"tarsio: no BNO055 answered at 0x29 on {NODE}\n"


PASSWD = b"root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"


@pytest.mark.parametrize(
    "contents, reason",
    [
        (b"\0" * 21, "Invalid calibration file size (expected 22 bytes)"),
        (PASSWD, "Invalid calibration file size (expected 22 bytes)"),
        (PASSWD[:22], "Not a calibration profile (accel_offset_x 28530 is outside -16000..16000)"),
    ],
)
def test_a_bad_calibration_file_is_refused(capsys, tmp_path, contents, reason):
    bad = tmp_path / "bad.cal"
    bad.write_bytes(contents)
    status, _, err = run(capsys, "load-calibration", "--simulated", str(bad))
    assert status == 1
    assert err == f"tarsio: {reason}: {bad}\n"


@pytest.mark.parametrize(
    "argv",
    [
        [],
        ["bogus"],
        ["stream", "--rate", "0"],
        ["stream", "--rate", "inf"],
        ["stream", "--rate", "nan"],
        ["stream", "--simulated", "--mode", "Config"],
        ["--simulated", "info", "--uart", "/dev/ttyUSB0"],
        ["stream", "--fields", "euler,bogus"],
        ["stream", "--count", "1", "--seconds", "1"],
        ["stream", "--format", "xml"],
        ["info", "--address", "0x80"],
        ["info", "--simulated", "--uart", "/dev/ttyUSB0"],
        ["save-calibration"],
        ["view", "--simulated", "--port", "80000"],
        ["view", "--simulated", "--port", "-1"],
        ["foxglove", "--simulated", "--port", "65536"],
        ["record", "--simulated", "-"],
        ["record", "--simulated", "/"],
        ["repair", "broken.mcap", "/"],
        ["record", "--simulated", "out.mcap", "--frame-id", ""],
        ["foxglove", "--simulated", "--frame-id", ""],
        ["record", "--simulated", "out.mcap", "--angular-velocity-variance", "-1"],
        ["record", "--simulated", "out.mcap", "--orientation-variance", "0.1", "-1", "0.1"],
        ["record", "--simulated", "out.mcap", "--magnetic-field-variance", "nan"],
        ["info", "--simulated", "--reset-line", "gpiochip0:x"],
        ["info", "--simulated", "--reset-line", "-1"],
        ["stream", "--simulated", "--seed", "-1"],
        ["stream", "--simulated", "--rate", "100000"],
        ["record", "--simulated", "out.mcap", "--mode", "Compass", "--rate", "50"],
        ["view", "--simulated", "--loop"],
        ["record", "--simulated", "out.csv"],
        ["view", "--simulated", "--seed", "4294967296"],
        ["record", "--simulated", "out.mcap", "--seed", "x"],
    ],
)
def test_bad_options_give_usage_and_status_two(capsys, argv):
    with pytest.raises(SystemExit) as exit:
        main(argv)
    assert exit.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: tarsio")
    assert "Traceback" not in err and "_value" not in err and "invalid _" not in err


@pytest.mark.parametrize("argv, message", [
    (["stream", "--simulated", "--rate", "100000"],
     "--rate 100000 is more than NDOF gives: its outputs change at most 100 times a second"),
    (["record", "--simulated", "x.mcap", "--mode", "Compass", "--rate", "50"],
     "--rate 50 is more than Compass gives: its outputs change at most 20 times a second"),
    (["stream", "--simulated", "--loop"], "--loop replays a recording in a loop: give --replay FILE too"),
    (["record", "--simulated", "x.csv"], "tarsio stream --format csv writes CSV"),
])
def test_what_the_chip_cannot_give_is_refused_with_its_limit(capsys, argv, message):
    with pytest.raises(SystemExit) as exit:
        main(argv)
    assert exit.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith(f"usage: tarsio {argv[0]}") and message in err


@pytest.mark.parametrize("target, reason", [("/nonexistent/dir/imu.cal", "No such file or directory"),
                                            ("{tmp}", "Is a directory"), ("{tmp}/locked/imu.cal", "Permission denied")])
def test_a_calibration_that_cannot_be_saved_is_refused_before_the_routine(capsys, tmp_path, target, reason):
    (tmp_path / "locked").mkdir(mode=0o500)
    path = target.format(tmp=tmp_path)
    if reason == "Permission denied" and os.access(tmp_path / "locked", os.W_OK):
        pytest.skip("this user writes where the mode forbids it (root)")
    with pytest.raises(SystemExit) as exit:
        main(["calibrate", "--simulated", "--save", path])
    assert exit.value.code == 2
    out, err = capsys.readouterr()
    assert out == "" and err.startswith("usage: tarsio calibrate")  # nothing of the routine ran
    assert err.endswith(f"error: Failed to open calibration file for writing: {path}: {reason}\n")


def test_a_saved_profile_is_told_in_units(tmp_path):
    import struct

    from tarsio_cli.calibration_files import profile_in_units

    path = tmp_path / "p.cal"
    path.write_bytes(struct.pack("<11h", 25, -40, 12, 320, -160, 8, 16, -4, 0, 1000, 720))
    assert profile_in_units(path) == (
        "profile: accelerometer offset (25, -40, 12) mg, magnetometer offset (20.00, -10.00, 0.50) µT, "
        "gyroscope offset (1.00, -0.25, 0.00) °/s, accelerometer radius 1000, magnetometer radius 720")


def test_a_repeated_field_is_printed_once(capsys):
    status, out, _ = run(capsys, "stream", "--simulated", "--count", "1", "--format", "csv", "--fields", "temp,temp")
    assert status == 0 and out.splitlines()[0] == "time,temp_c"


def test_option_errors_name_the_value(capsys):
    with pytest.raises(SystemExit):
        main(["stream", "--rate", "abc"])
    assert "argument --rate: invalid rate: 'abc'" in capsys.readouterr().err
    with pytest.raises(SystemExit):
        main(["stream", "--simulated", "--mode", "Config"])
    assert "argument --mode: invalid mode: 'Config' (Config measures nothing: choose a mode to run in)" in \
        capsys.readouterr().err


@pytest.mark.parametrize("command", [[], ["info"], ["stream"], ["calibrate"], ["save-calibration"], ["load-calibration"]])
def test_help_everywhere(capsys, command):
    with pytest.raises(SystemExit) as exit:
        main(command + ["--help"])
    assert exit.value.code == 0
    assert capsys.readouterr().out.startswith("usage: tarsio")


def test_the_installed_command_runs():
    script = os.path.join(os.path.dirname(sys.executable), "tarsio")
    command = [script] if os.path.exists(script) else [sys.executable, "-m", "tarsio_cli"]
    result = subprocess.run(command + ["info", "--simulated"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "mode:" in result.stdout
    result = subprocess.run(command + ["info", "--i2c", "/nonexistent/i2c-2"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr


def command_line():
    script = os.path.join(os.path.dirname(sys.executable), "tarsio")
    return [script] if os.path.exists(script) else [sys.executable, "-m", "tarsio_cli"]


@pytest.mark.parametrize(
    "argv", [["stream", "--simulated", "--count", "2"], ["info", "--simulated"], ["calibrate", "--simulated"]]
)
def test_output_that_cannot_be_written_is_one_line(argv):
    with open("/dev/full", "w") as full:
        result = subprocess.run(command_line() + argv, stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr == "tarsio: cannot write the output: No space left on device\n"


@pytest.mark.parametrize("argv", [["stream", "--simulated", "--rate", "100"], ["calibrate", "--simulated"]])
def test_a_closed_pipe_ends_quietly(argv):
    process = subprocess.Popen(command_line() + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    process.stdout.readline()
    process.stdout.close()  # the reader goes away, as `head -1` does
    err = process.stderr.read().decode()
    process.stderr.close()
    assert process.wait(timeout=60) == 0
    assert err == ""


def test_ctrl_c_during_start_up_exits_130_quietly():
    # The command's own start-up (its imports, then bringing the chip up, 650 ms
    # of boot) begins once the interpreter has started, which says so first.
    # A job started in the background of a script inherits SIGINT ignored; the
    # command under test gets it as a terminal would give it.
    starter = "import sys; print('started', flush=True); from tarsio_cli import run; run()"
    process = subprocess.Popen(
        [sys.executable, "-c", starter, "stream", "--simulated", "--count", "1"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    assert process.stdout.readline() == b"started\n"
    time.sleep(0.05)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 130, err
    assert out == b"" and b"Traceback" not in err


NOBODY = 65534


def as_nobody(argv):
    """main(argv) as a user who is not root, for whom permission bits count:
    in a child process that drops root, when the tests run as root. Its exit
    status and standard error."""
    if os.geteuid() != 0:
        err_read, err_write = os.pipe()
        saved = os.dup(2)
        os.dup2(err_write, 2)
        try:
            status = main(argv)
        finally:
            os.dup2(saved, 2)
            os.close(err_write)
        with os.fdopen(err_read) as err:
            return status, err.read()
    err_read, err_write = os.pipe()
    child = os.fork()
    if child == 0:
        status = 1
        try:
            os.dup2(err_write, 2)
            sys.stderr = os.fdopen(2, "w", closefd=False)
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            status = main(argv)
            sys.stderr.flush()
        finally:
            os._exit(status)
    os.close(err_write)
    with os.fdopen(err_read) as err:
        text = err.read()
    _, status = os.waitpid(child, 0)
    return os.waitstatus_to_exitcode(status), text


@pytest.fixture
def shared_dir():
    """A directory of its own, reachable by that other user (pytest's own are not)."""
    directory = pathlib.Path(tempfile.mkdtemp(prefix="tarsio-cli-"))
    yield directory
    shutil.rmtree(directory)


def test_a_read_only_profile_is_replaced_only_by_force(shared_dir, capsys):
    profile = shared_dir / "kept.cal"
    profile.write_bytes(b"\x11" * 22)
    profile.chmod(0o444)
    if os.geteuid() == 0:
        os.chown(shared_dir, NOBODY, NOBODY)
        os.chown(profile, NOBODY, NOBODY)
    status, err = as_nobody(["save-calibration", "--simulated", str(profile)])
    assert status == 1
    assert err == f"tarsio: Failed to open calibration file for writing: {profile}: Permission denied (--force replaces it)\n"
    assert profile.read_bytes() == b"\x11" * 22
    status, err = as_nobody(["save-calibration", "--simulated", "--force", str(profile)])
    assert status == 0, err
    assert profile.read_bytes() != b"\x11" * 22 and profile.stat().st_mode & 0o777 == 0o444


def test_messages_stay_bounded_and_take_lines_from_many_threads(capsys):
    from tarsio_cli.messages import Messages

    messages = Messages(verbose=False)
    messages.release()

    def warn(n):
        for i in range(2000):
            messages("WARNING", f"thread {n} warning {i}")

    threads = [threading.Thread(target=warn, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for _ in range(200):
        messages.informational()  # read while the threads write
    for t in threads:
        t.join()
    messages("INFO", "a hint")
    assert messages.informational()[-1] == "a hint"
    assert len(messages.shown) <= Messages.KEPT
    assert capsys.readouterr().err.count("tarsio: warning: ") == 8000  # each text shown once, as it came


def test_a_reset_line_that_cannot_be_had_is_one_line_with_the_reason(capsys):
    status, _, err = run(capsys, "info", "--simulated", "--reset-line", "no-such-chip:27")
    assert status == 1
    assert err.count("\n") == 1 and err.startswith("tarsio: ") and "no-such-chip" in err, err


# Ctrl-C ends a command that streams as a success, with its output whole;
# it interrupts a command that has a result to reach.
@pytest.mark.parametrize("argv, status", [(["stream", "--simulated", "--rate", "50", "--format", "csv"], 0),
                                          (["calibrate", "--simulated", "--timeout", "600"], 130)])
def test_ctrl_c_once_running(argv, status):
    process = subprocess.Popen(command_line() + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    first = process.stdout.readline()
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    assert process.returncode == status, err
    assert first and "Traceback" not in err
    if status == 0:
        rows = out.splitlines()
        assert all(row.count(",") == first.count(",") for row in rows)  # no row cut short


# For every user, root included (whom os.access lets write anything): the mode bits say read-only.
def test_a_read_only_profile_is_kept_by_its_mode_bits_for_every_user(capsys, tmp_path):
    profile = tmp_path / "ro.cal"
    profile.write_bytes(b"\x11" * 22)
    profile.chmod(0o444)
    with pytest.raises(SystemExit) as exit:
        main(["calibrate", "--simulated", "--save", str(profile)])
    assert exit.value.code == 2
    assert capsys.readouterr().err.endswith(
        f"error: Failed to open calibration file for writing: {profile}: Permission denied (--force replaces it)\n")
    assert profile.read_bytes() == b"\x11" * 22


def test_an_incomplete_profile_replaces_a_saved_one_only_by_force(capsys, tmp_path):
    profile = tmp_path / "good.cal"
    profile.write_bytes(b"\x11" * 22)
    status, out, err = run(capsys, "save-calibration", "--simulated", str(profile))  # a board on a desk
    assert status == 1 and out == ""
    assert err.startswith("tarsio: The profile is not complete (sys ") and err.count("\n") == 1, err
    assert f"{profile} keeps the profile it holds (force replaces it)" in err
    assert profile.read_bytes() == b"\x11" * 22
    status, out, _ = run(capsys, "save-calibration", "--simulated", "--force", str(profile))
    assert status == 0 and profile.read_bytes() != b"\x11" * 22
    fresh = tmp_path / "fresh.cal"  # nothing there to keep: saved, as before
    assert run(capsys, "save-calibration", "--simulated", str(fresh))[0] == 0 and fresh.stat().st_size == 22


# Seed 5's board reads its heading 23° off the truth until calibrated; with
# the profile its calibration saved, the first sample is true.
def test_a_command_given_a_profile_starts_calibrated(capsys, tmp_path):
    profile = tmp_path / "seed5.cal"
    assert run(capsys, "calibrate", "--simulated", "--seed", "5", "--motion", "calibration",
               "--save", str(profile))[0] == 0
    chip = tarsio.SimulatedChip(5)
    imu = tarsio.BNO055.simulated(chip)
    assert imu.begin() and imu.get_all_data() is not None
    truth = math.degrees(chip.truth().euler.z)

    def first_heading(*extra):
        status, out, err = run(capsys, "stream", "--simulated", "--seed", "5", "--count", "1", "--format", "json",
                               "--fields", "euler", *extra)
        assert status == 0, err
        return json.loads(out)["euler_deg"]["heading"]

    assert abs(first_heading() - truth) > 10.0
    assert abs(first_heading("--calibration-file", str(profile)) - truth) < 1.0
    status, out, _ = run(capsys, "info", "--simulated", "--calibration-file", str(profile))
    assert status == 0 and f"profile:     loaded from {profile}" in out.splitlines()
    assert "profile:     none loaded" in run(capsys, "info", "--simulated")[1].splitlines()
