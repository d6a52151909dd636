"""The installed type stubs are found by a type checker and describe the module."""

import subprocess
import sys

import pytest

pytest.importorskip("mypy")


def check(tmp_path, source):
    program = tmp_path / "program.py"
    program.write_text(source)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "mypy-cache"), "--strict",
         str(program)],
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_a_correct_program_type_checks(tmp_path):
    result = check(
        tmp_path,
        "import tarsio\n"
        "imu = tarsio.BNO055(0x28, '/dev/i2c-1')\n"
        "q = imu.get_quaternion()\n"
        "heading: float = tarsio.to_euler_degrees(q).z if q is not None else 0.0\n"
        "mode: tarsio.OpMode = tarsio.NDOF\n",
    )
    assert result.returncode == 0, result.stdout


def test_a_wrong_program_is_caught(tmp_path):
    result = check(tmp_path, "import tarsio\nname: str = tarsio.Vector3().x\nimu = tarsio.BNO055()\nimu.set_mode(12)\n")
    assert result.returncode == 1
    assert 'has type "float", variable has type "str"' in result.stdout
    assert '"set_mode" of "BNO055" has incompatible type "int"' in result.stdout


def test_every_public_name_of_the_stubs_is_explained():
    import ast
    from pathlib import Path

    stub = Path(__file__).resolve().parents[2] / "python" / "tarsio.pyi"
    unexplained = []

    def walk(nodes, prefix):
        documented = {}
        for node in nodes:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and not node.name.startswith("_"):
                name = prefix + node.name
                documented[name] = documented.get(name, False) or ast.get_docstring(node) is not None
                if isinstance(node, ast.ClassDef):
                    walk(node.body, name + ".")
        unexplained.extend(name for name, explained in documented.items() if not explained)

    walk(ast.parse(stub.read_text()).body, "")
    assert unexplained == []
