"""The `tarsio` command on the simulated chip: output, exit statuses, errors."""

import json
import math
import os
import subprocess
import sys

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
    assert header[:4] == ["time", "euler_x", "euler_y", "euler_z"] and header[-1] == "temp"
    assert len(rows) == 5 and all(len(row) == len(header) for row in rows)
    times = [float(row[0]) for row in rows]
    assert times == sorted(times) and len(set(times)) == 5
    heading = [float(row[3]) for row in rows]
    assert all(40 <= h <= 140 for h in heading)


def test_stream_json_gives_the_chosen_fields_per_line(capsys):
    status, out, _ = run(capsys, "stream", "--simulated", "--count", "3", "--format", "json", "--fields", "quat,temp")
    assert status == 0
    lines = [json.loads(line) for line in out.splitlines()]
    assert len(lines) == 3
    for line in lines:
        assert set(line) == {"time", "quat", "temp"}
        assert math.hypot(*line["quat"].values()) == pytest.approx(1.0, abs=1e-3)


def test_stream_for_some_seconds_ends_by_itself(capsys):
    status, out, _ = run(capsys, "stream", "--simulated", "--seconds", "0.5", "--rate", "20", "--format", "csv")
    assert status == 0
    assert len(out.splitlines()) >= 2  # the header and at least one sample


def test_calibrate_follows_the_levels_and_saves_the_profile(capsys, tmp_path):
    profile = tmp_path / "imu.cal"
    status, out, err = run(capsys, "calibrate", "--simulated", "--save", str(profile), "--timeout", "30")
    assert (status, err) == (0, "")
    progress = [line.split()[1:] for line in out.splitlines() if line.startswith("calibration:")]
    levels = [dict(zip(p[::2], map(int, p[1::2]))) for p in progress]
    assert levels[-1] == {"gyro": 3, "accel": 3, "mag": 3, "sys": 3}
    for before, after in zip(levels, levels[1:]):
        assert all(after[k] >= before[k] for k in before)
    assert all(level["sys"] < 3 for level in levels[:-1])
    assert f"calibration saved to {profile}" in out
    assert profile.stat().st_size == 22

    status, out, err = run(capsys, "load-calibration", "--simulated", str(profile))
    assert (status, err) == (0, "")


def test_save_calibration_writes_a_profile(capsys, tmp_path):
    profile = tmp_path / "saved.cal"
    status, out, _ = run(capsys, "save-calibration", "--simulated", str(profile))
    assert status == 0 and profile.stat().st_size == 22


@pytest.mark.parametrize(
    "argv, message",
    [
        (["info", "--i2c", "/nonexistent/i2c-9"], "Failed to open I2C device: /nonexistent/i2c-9: No such file or directory"),
        (["stream", "--uart", "/nonexistent/tty9"], "Failed to open UART port: /nonexistent/tty9: No such file or directory"),
        (["load-calibration", "--simulated", "/nonexistent/imu.cal"], "Failed to open calibration file for reading: /nonexistent/imu.cal"),
        (["save-calibration", "--simulated", "/nonexistent/dir/imu.cal"], "Failed to open calibration file for writing: /nonexistent/dir/imu.cal"),
    ],
)
def test_failures_are_one_line_and_status_one(capsys, argv, message):
    status, out, err = run(capsys, *argv)
    assert status == 1
    assert err == f"tarsio: {message}\n"


def test_a_silent_address_is_named(capsys, emu):
    from conftest import NODE

    status, _, err = run(capsys, "info", "--i2c", NODE, "--address", "0x29")
    assert status == 1
    assert err == f"tarsio: no BNO055 answered at 0x29 on {NODE}\n"


def test_a_bad_calibration_file_is_refused(capsys, tmp_path):
    short = tmp_path / "short.cal"
    short.write_bytes(b"\0" * 21)
    status, _, err = run(capsys, "load-calibration", "--simulated", str(short))
    assert status == 1
    assert err == f"tarsio: Invalid calibration file size (expected 22 bytes): {short}\n"


@pytest.mark.parametrize(
    "argv",
    [
        [],
        ["bogus"],
        ["stream", "--rate", "0"],
        ["stream", "--fields", "euler,bogus"],
        ["stream", "--count", "1", "--seconds", "1"],
        ["stream", "--format", "xml"],
        ["info", "--address", "0x80"],
        ["info", "--simulated", "--uart", "/dev/ttyUSB0"],
        ["save-calibration"],
    ],
)
def test_bad_options_give_usage_and_status_two(capsys, argv):
    with pytest.raises(SystemExit) as exit:
        main(argv)
    assert exit.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: tarsio")
    assert "Traceback" not in err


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
