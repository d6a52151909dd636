"""Command lines of any content: the parser takes them or ends in a usage
error (SystemExit), never in another exception."""

import contextlib
import io
import sys

import atheris

with atheris.instrument_imports():
    from tarsio_cli import main


def one_input(data):
    argv = data.decode("utf-8", "surrogateescape").split("\0")
    with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
        try:
            main.parse(argv)
        except SystemExit:
            pass


if __name__ == "__main__":
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()
