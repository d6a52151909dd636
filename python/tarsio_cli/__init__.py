"""The `tarsio` command: a BNO055 from the shell, on real hardware or the simulated chip."""

import sys


def run():
    """The console script: main(), with Ctrl-C while it starts (its imports
    included) ending in status 130 and no traceback."""
    try:
        from tarsio_cli.main import main

        status = main()
    except KeyboardInterrupt:
        status = 130
    sys.exit(status)
