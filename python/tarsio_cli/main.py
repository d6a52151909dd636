"""Command-line entry point: options, subcommands and exit statuses.

Exit status 0 on success, 1 when the chip, its device, a file or the output
fails (one line on standard error, no traceback), 2 for bad options
(argparse's usage line). Ctrl-C ends the commands that stream (stream,
record, view, foxglove) with 0 once they stream, since what they wrote is
complete (a recording is closed whole); it interrupts every other command,
and any command's bring-up, with 130. A reader that goes away (a closed
pipe, as with `| head`) ends the command quietly with status 0.
"""

import argparse
import errno
import os
import sys

import tarsio
from tarsio_cli import bring_up, bus_options, calibrate, counters, foxglove, options, record, records, repair, stream, view
from tarsio_cli.calibration_files import save_over, writable_target
from tarsio_cli.errors import CommandError, checked


def info(args):
    imu, _ = bring_up.attach(args)
    status = imu.get_calibration_status()
    temperature = imu.get_temperature()
    lines = [
        ("library", f"tarsio {tarsio.__version__}"),
        ("chip", f"BNO055, {bus_options.describe(args)}"),
        ("mode", imu.get_mode().name),
        (
            "calibration",
            "unreadable"
            if status is None
            else f"sys {status.sys} gyro {status.gyro} accel {status.accel} mag {status.mag}"
            + (" (fully calibrated)" if status.is_fully_calibrated() else ""),
        ),
        ("temperature", "unreadable" if temperature is None else f"{temperature} °C"),
        ("profile", f"loaded from {args.profile_loaded}" if args.profile_loaded else "none loaded"),
        ("diagnostics", counters.summary(imu)),
    ]
    for key, value in lines:
        print(f"{key + ':':<13}{value}")


def run_stream(args):
    imu, _ = bring_up.start(args)
    stream.run(args, imu)


def run_calibrate(args):
    if args.save:
        try:  # before the routine: a --save that cannot be written is a bad command line
            writable_target(args.save, args.force)
        except CommandError as error:
            args.usage.error(str(error))
    imu, _ = bring_up.start(args)
    calibrate.run(args, imu)


def save_calibration(args):
    writable_target(args.file, args.force)
    imu, _ = bring_up.attach(args)
    save_over(imu, args.file, args.force)
    print(f"calibration saved to {args.file}")


def load_calibration(args):
    imu, _ = bring_up.start(args)
    checked(imu, lambda: imu.load_calibration_file(args.file), f"could not load the calibration from {args.file}")
    print(f"calibration loaded from {args.file}; the chip runs in {args.mode}")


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
    bus_options.add_arguments(top, top=True)
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name, function, help_text, mode=False, profile=False):
        sub = commands.add_parser(name, help=help_text, description=help_text)
        bus_options.add_arguments(sub)
        if mode:
            options.add_shared(sub, "mode", default="NDOF")
        if profile:
            options.add_profile(sub)
        sub.set_defaults(run=function, usage=sub)  # a usage error after parsing shows the subcommand's usage
        return sub

    command("info", info, "Show the chip's mode, calibration and diagnostics without resetting it.", profile=True)

    s = command("stream", run_stream, "Print samples at a fixed rate.", mode=True, profile=True)
    options.add_rate(s, 10.0)
    until = s.add_mutually_exclusive_group()
    until.add_argument("--count", type=options.count, help="stop after this many samples")
    options.add_shared(until, "seconds")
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
    s.epilog = (
        "Names carry their units: heading_deg, roll_deg, pitch_deg; accel_x_ms2 (m/s²); gyro_x_dps (°/s); "
        "mag_x_ut (µT); temp_c (°C). Outputs the mode does not produce are empty in CSV and null in JSON."
    )

    c = command("calibrate", run_calibrate, "Watch the calibration levels rise and save the profile.", mode=True)
    c.add_argument("--save", metavar="FILE", help="save the calibration profile here once complete")
    c.add_argument("--force", action="store_true",
                   help="replace FILE even where it is read-only, or with a profile that is not complete")
    c.add_argument("--timeout", type=options.shared_type("seconds"), default=600.0,
                   help="give up after this many seconds (default: 600)")
    c.add_argument("--json", action="store_true",
                   help="print one JSON object per change: the levels and the coach's stillness, faces, sphere "
                        "coverage, field fit, disturbance and advice")

    sv = command("save-calibration", save_calibration, "Save the chip's calibration profile, without resetting it.")
    sv.add_argument("file", metavar="FILE")
    sv.add_argument("--force", action="store_true",
                    help="replace FILE even where it is read-only, or with a profile that is not complete")
    ld = command("load-calibration", load_calibration, "Bring the chip up and load a saved profile.", mode=True)
    ld.add_argument("file", metavar="FILE")
    view.add_parser(command)
    record.add_parser(command)
    foxglove.add_parser(command)
    repair.add_parser(commands)
    return top


def parse(argv):
    top = parser()
    args = top.parse_args(argv)
    bus_options.resolve_bus(top, args)
    usage = getattr(args, "usage", top)
    refusal = options.settle_rate(args)
    if refusal:
        usage.error(refusal)
    if args.loop and not args.replay:
        usage.error(tarsio._cli.where_refusal([], True))
    return args


def _silence_stdout():
    """Output that cannot be written any more: later writes, and the flush at
    exit, go nowhere instead of raising again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass  # not a real descriptor (a test's capture): nothing flushes it at exit


def _report(args, error):
    """The lines of a failure, less those the driver's messages already showed."""
    shown = getattr(getattr(args, "messages", None), "shown", set())
    for line in str(error).splitlines():
        if line not in shown:
            print(f"tarsio: {line}", file=sys.stderr)


def main(argv=None):
    args = None
    try:
        args = parse(argv)
        try:
            args.run(args)
        finally:  # no thread of the command outlives it
            if hasattr(args, "stop_ticking"):
                args.stop_ticking()
        sys.stdout.flush()
    except CommandError as error:
        _report(args, error)
        return 1
    except KeyboardInterrupt:
        return 130
    except OSError as error:
        _silence_stdout()
        if error.errno == errno.EPIPE:
            return 0  # the reader went away, as with `| head`
        print(f"tarsio: cannot write the output: {error.strerror}", file=sys.stderr)
        return 1
    return 0
