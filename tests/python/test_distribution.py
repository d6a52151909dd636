"""The distribution is installed and named as the docs tell users to install it."""

import importlib.metadata
import pathlib
import re

import tarsio

ROOT = pathlib.Path(__file__).resolve().parents[2]
# "pip install tarsio" alone or with extras names the unrelated project on PyPI.
WRONG_NAME = re.compile(r"pip install '?tarsio(\[|\s|'|$)")


def test_the_module_comes_from_the_distribution_tarsio_bno055():
    distribution = importlib.metadata.distribution("tarsio-bno055")
    assert distribution.version == tarsio.__version__
    assert set(distribution.metadata.get_all("Provides-Extra")) >= {"record", "foxglove"}


def test_every_install_line_and_hint_names_tarsio_bno055():
    files = [ROOT / "README.md", *(ROOT / "docs").rglob("*.md"), *(ROOT / "python" / "tarsio_cli").rglob("*.py")]
    wrong = [f"{path.relative_to(ROOT)}:{number}: {line.strip()}"
             for path in files
             for number, line in enumerate(path.read_text().splitlines(), start=1) if WRONG_NAME.search(line)]
    assert wrong == []
