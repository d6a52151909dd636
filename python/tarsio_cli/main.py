"""Command-line entry point: options, subcommands and exit statuses.

Exit status 0 on success, 1 when the chip, its device or a file fails (one
line on standard error, no traceback), 2 for bad options (argparse's usage
line), 130 when interrupted.
"""

import argparse
import sys

import tarsio
from tarsio_cli import calibrate, connection, records, stream
from tarsio_cli.connection import CommandError, checked


def info(args):
    imu, _ = connection.attach(args)
    status = imu.get_calibration_status()
    d = imu.get_diagnostics()
    temperature = imu.get_temperature()
    lines = [
        ("library", f"tarsio {tarsio.__version__}"),
        ("chip", f"BNO055, {connection.describe(args)}"),
        ("mode", imu.get_mode().name),
        (
            "calibration",
            "unreadable"
            if status is None
            else f"sys {status.sys} gyro {status.gyro} accel {status.accel} mag {status.mag}"
            + (" (fully calibrated)" if status.is_fully_calibrated() else ""),
        ),
        ("temperature", "unreadable" if temperature is None else f"{temperature} °C"),
        (
            "diagnostics",
            f"read failures {d.read_failures}, write failures {d.write_failures}, "
            f"reconnects {d.reconnect_attempts}, refused samples {imu.get_rejected_samples()}",
        ),
    ]
    for key, value in lines:
        print(f"{key + ':':<13}{value}")


def run_stream(args):
    imu, messages = connection.start(args)
    stream.run(args, imu, messages)


def run_calibrate(args):
    imu, messages = connection.start(args)
    calibrate.run(args, imu, messages)


def save_calibration(args):
    imu, messages = connection.attach(args)
    checked(messages, lambda: imu.save_calibration_file(args.file), f"could not save the calibration to {args.file}")
    print(f"calibration saved to {args.file}")


def load_calibration(args):
    imu, messages = connection.start(args)
    checked(messages, lambda: imu.load_calibration_file(args.file), f"could not load the calibration from {args.file}")
    print(f"calibration loaded from {args.file}; the chip runs in {args.mode}")


def _positive(text):
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive: {text}")
    return value


def _count(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def _fields(text):
    try:
        return records.parse_fields(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def parser():
    top = argparse.ArgumentParser(
        prog="tarsio",
        description="Read a BNO055 orientation sensor over I2C, a serial line, or the simulated chip.",
        epilog="Try it without hardware: tarsio stream --simulated",
    )
    top.add_argument("--version", action="version", version=f"tarsio {tarsio.__version__}")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name, function, help_text, mode=False):
        sub = commands.add_parser(name, help=help_text, description=help_text)
        connection.add_arguments(sub)
        if mode:
            sub.add_argument(
                "--mode", choices=list(connection.MODES), default="NDOF", help="operating mode (default: NDOF)"
            )
        sub.set_defaults(run=function)
        return sub

    command("info", info, "Show the chip's mode, calibration and diagnostics without resetting it.")

    s = command("stream", run_stream, "Print samples at a fixed rate.", mode=True)
    s.add_argument("--rate", type=_positive, default=10.0, help="samples per second (default: 10)")
    until = s.add_mutually_exclusive_group()
    until.add_argument("--count", type=_count, help="stop after this many samples")
    until.add_argument("--seconds", type=_positive, help="stop after this many seconds")
    s.add_argument(
        "--format",
        choices=("table", "csv", "json"),
        default="table" if sys.stdout.isatty() else "csv",
        help="a live table (the default on a terminal), CSV with a header and a monotonic time column "
        "(the default otherwise), or one JSON object per line",
    )
    s.add_argument(
        "--fields",
        type=_fields,
        default=list(records.DEFAULT_FIELDS),
        help=f"comma-separated outputs, from {', '.join(records.FIELDS)} (default: {','.join(records.DEFAULT_FIELDS)})",
    )
    s.epilog = "Units: Euler angles (roll, pitch, heading) and rates in degrees, acceleration in m/s², field in µT."

    c = command("calibrate", run_calibrate, "Watch the calibration levels rise and save the profile.", mode=True)
    c.add_argument("--save", metavar="FILE", help="save the calibration profile here once complete")
    c.add_argument("--timeout", type=_positive, default=600.0, help="give up after this many seconds (default: 600)")

    sv = command("save-calibration", save_calibration, "Save the chip's calibration profile, without resetting it.")
    sv.add_argument("file", metavar="FILE")
    ld = command("load-calibration", load_calibration, "Bring the chip up and load a saved profile.", mode=True)
    ld.add_argument("file", metavar="FILE")
    return top


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        args.run(args)
    except CommandError as error:
        print(f"tarsio: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        sys.stderr.close()  # the reader went away, as with `| head`
        return 0
    return 0
