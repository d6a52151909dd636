"""The Python examples run as the guides show them, on the simulated chip."""

import pathlib
import re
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


# What the guides' Python snippets may take as given: the module, numpy and a device.
SNIPPET_PREAMBLE = "import numpy\nimport tarsio\nimu = tarsio.BNO055()\n"
DOCS = pathlib.Path(__file__).resolve().parents[2]


def snippets():
    """Each page's Python blocks, in order, as one program."""
    pages = [DOCS / "README.md", *sorted((DOCS / "docs").rglob("*.md"))]
    for page in pages:
        blocks = re.findall(r"```python\n(.*?)```", page.read_text(), re.S)
        if blocks:
            yield page.relative_to(DOCS), SNIPPET_PREAMBLE + "\n".join(blocks)


def test_every_example_and_snippet_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    pytest.importorskip("numpy")
    programs = [str(p) for p in EXAMPLES.glob("*.py")]
    for name, source in snippets():
        program = tmp_path / (str(name).replace("/", "_") + ".py")
        program.write_text(source)
        programs.append(str(program))
    assert len(programs) > len(list(EXAMPLES.glob("*.py")))  # the pages' snippets are among them
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "mypy-cache"),
                             "--strict", *programs],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout
