"""The Python examples run as the guides show them, on the simulated chip."""

import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run(name, *args):
    result = subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_the_gyroscope_spectrum_finds_the_hands_turn():
    pytest.importorskip("numpy")
    out = run("gyro_spectrum.py", "2")
    assert "samples at" in out and "strongest turn at" in out


def test_the_asyncio_example_keeps_its_heartbeat_while_samples_flow():
    lines = run("stream_asyncio.py", "1.2").splitlines()
    assert "heartbeat" in lines
    assert any("samples, the last at" in line for line in lines)
