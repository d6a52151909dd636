"""The options that say where the chip is, shared by every subcommand, and
that place in words."""

import argparse

import tarsio
from tarsio_cli import options

MODES = dict(tarsio.OpMode.__members__)


DEFAULT_I2C = "/dev/i2c-1"

# Where the chip is, and how much to say: accepted before the subcommand
# and after it.
COMMON_DEFAULTS = {"i2c": None, "uart": None, "simulated": False, "replay": None, "loop": False, "address": 0x28,
                   "baud": 115200, "seed": 0, "motion": "desk", "reset_line": None, "verbose": False}


def add_arguments(parser, top=False):
    """The options that say where the chip is, shared by every subcommand. On
    the top-level parser they have their defaults; on a subcommand's they have
    none, so that a value given before the subcommand is kept."""

    def default(name):
        return COMMON_DEFAULTS[name] if top else argparse.SUPPRESS

    where = parser.add_argument_group("where the chip is (one of)")
    bus = where.add_mutually_exclusive_group()
    bus.add_argument("--i2c", metavar="DEVICE", default=default("i2c"), help=f"I2C device node (default: {DEFAULT_I2C})")
    bus.add_argument("--uart", metavar="PORT", default=default("uart"),
                     help="serial port of a chip in UART mode, e.g. /dev/ttyUSB0")
    bus.add_argument("--simulated", action="store_true", default=default("simulated"),
                     help="a simulated chip on a desk in this process")
    bus.add_argument("--replay", metavar="FILE", default=default("replay"),
                     help="a simulated chip that replays a recording (tarsio record's MCAP, or a CSV of tarsio stream)")
    where.add_argument("--loop", action="store_true", default=default("loop"),
                       help="with --replay: start over at the end instead of holding the last sample")
    where.add_argument("--address", type=_address, default=default("address"), help="I2C address (default: 0x28)")
    where.add_argument("--baud", type=int, choices=(9600, 115200), default=default("baud"),
                       help="serial line speed (default: 115200)")
    where.add_argument("--reset-line", metavar="[CHIP:]LINE", type=options.reset_line, default=default("reset_line"),
                       help="the GPIO line wired to the chip's nRESET pin, pulsed when the chip stops answering "
                       "(CHIP: a name, path or label; default: the chip with the header pins)")
    where.add_argument("--seed", type=options.seed, default=default("seed"), help="noise seed of the simulated chip")
    where.add_argument("--motion", choices=("desk", "hand", "calibration"), default=default("motion"),
                       help="the simulated chip lies on a desk, is turned by hand through all three axes, or goes "
                       "through the calibration routine in about a minute (default: desk)")
    parser.add_argument("-v", "--verbose", action="store_true", default=default("verbose"),
                        help="also show the driver's informational messages on standard error")


def resolve_bus(parser, args):
    """One bus, whether named before the subcommand or after it."""
    chosen = [name for name, given in (("--i2c", args.i2c is not None), ("--uart", args.uart is not None),
                                       ("--simulated", args.simulated), ("--replay", args.replay is not None)) if given]
    if len(chosen) > 1:
        parser.error(f"choose one of --i2c, --uart, --simulated and --replay, not {' and '.join(chosen)}")
    if args.i2c is None:
        args.i2c = DEFAULT_I2C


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
    if args.replay:
        return f"the simulated chip replaying {args.replay}" + (" in a loop" if args.loop else "")
    if args.simulated:
        motion = {"desk": "", "hand": ", turned by hand", "calibration": ", through the calibration routine"}[args.motion]
        return f"the simulated chip (seed {args.seed}{motion})"
    if args.uart:
        return f"{args.uart} at {args.baud} baud"
    return f"0x{args.address:02x} on {args.i2c}"
