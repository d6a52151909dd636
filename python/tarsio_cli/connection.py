"""Reaching the chip named by the command line, with failures as one clear line."""

import argparse
import sys

import tarsio


class CommandError(Exception):
    """A failure to report as one line (and any hint lines) and exit status 1."""


MODES = dict(tarsio.OpMode.__members__)


def add_arguments(parser):
    """The options that say where the chip is, shared by every subcommand."""
    where = parser.add_argument_group("where the chip is (one of)")
    bus = where.add_mutually_exclusive_group()
    bus.add_argument("--i2c", metavar="DEVICE", default="/dev/i2c-1", help="I2C device node (default: %(default)s)")
    bus.add_argument("--uart", metavar="PORT", help="serial port of a chip in UART mode, e.g. /dev/ttyUSB0")
    bus.add_argument("--simulated", action="store_true", help="a simulated chip on a desk in this process")
    where.add_argument("--address", type=_address, default=0x28, help="I2C address (default: 0x28)")
    where.add_argument("--baud", type=int, choices=(9600, 115200), default=115200, help="serial line speed")
    where.add_argument("--seed", type=int, default=0, help="noise seed of the simulated chip")
    parser.add_argument("-v", "--verbose", action="store_true", help="show the driver's messages on standard error")


def _address(text):
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an address: {text!r}") from None
    if not 0 <= value <= 0x7F:
        raise argparse.ArgumentTypeError(f"not a 7-bit I2C address: {text}")
    return value


def describe(args):
    """Where the chip is, in words."""
    if args.simulated:
        return f"the simulated chip (seed {args.seed})"
    if args.uart:
        return f"{args.uart} at {args.baud} baud"
    return f"0x{args.address:02x} on {args.i2c}"


class Messages:
    """The driver's messages: kept to explain a failure, shown as they come with --verbose."""

    def __init__(self, verbose):
        self.verbose = verbose
        self.lines = []

    def __call__(self, level, message):
        self.lines.append((level, message))
        if self.verbose:
            print(f"tarsio: {level.lower()}: {message}", file=sys.stderr, flush=True)

    def first_error(self):
        return next((m for level, m in self.lines if level == "ERROR"), None)

    def hints(self):
        return [m for level, m in self.lines if level == "INFO" and "group" in m]


def open_device(args):
    """A device for the chosen bus, with its messages collected; nothing opened yet."""
    if args.simulated:
        imu = tarsio.BNO055.simulated(tarsio.SimulatedChip(args.seed))
    elif args.uart:
        imu = tarsio.BNO055.serial(args.uart, baud=args.baud)
    else:
        imu = tarsio.BNO055(args.address, args.i2c)
    messages = Messages(args.verbose)
    imu.set_logger(messages)
    return imu, messages


def failure(args, messages):
    """The error for a chip that could not be reached, with the driver's reason."""
    error = messages.first_error()
    if error is not None and error.startswith("Failed to open"):
        return CommandError("\n".join([error] + messages.hints()))
    return CommandError(f"no BNO055 answered at {describe(args)}")


def start(args):
    """A device after bring-up (detection, reset, the mode of --mode), and its messages."""
    imu, messages = open_device(args)
    if not imu.begin(MODES[args.mode]):
        raise failure(args, messages)
    return imu, messages


def attach(args):
    """A device on a chip that keeps its state (no reset, its current mode
    adopted), and its messages."""
    imu, messages = open_device(args)
    try:
        mode = imu.get_mode()
    except RuntimeError:
        raise failure(args, messages) from None
    imu.set_mode(mode)
    return imu, messages


def checked(messages, operation, fallback):
    """Runs operation(); when it returns False, the driver's error (or `fallback`) as a CommandError."""
    messages.lines.clear()
    if not operation():
        raise CommandError(messages.first_error() or fallback)
