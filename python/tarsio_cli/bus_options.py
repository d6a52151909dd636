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
    for name in ("i2c", "uart", "simulated", "replay"):
        options.add_shared(bus, name, default=default(name))
    for name in ("loop", "address", "baud", "reset-line", "seed", "motion"):
        options.add_shared(where, name, default=default(name.replace("-", "_")))
    parser.add_argument("-v", "--verbose", action="store_true", default=default("verbose"),
                        help="also show the driver's informational messages on standard error")


def resolve_bus(parser, args):
    """One bus, whether named before the subcommand or after it."""
    chosen = [name for name, given in (("--i2c", args.i2c is not None), ("--uart", args.uart is not None),
                                       ("--simulated", args.simulated), ("--replay", args.replay is not None)) if given]
    if len(chosen) > 1:  # --loop is checked with the command's own options
        parser.error(tarsio._cli.where_refusal(chosen, False))
    if args.i2c is None:
        args.i2c = DEFAULT_I2C


def describe(args):
    """Where the chip is, in words."""
    return tarsio._cli.where_described(i2c=args.i2c, address=args.address, uart=args.uart, baud=args.baud,
                                  simulated=args.simulated, seed=args.seed, motion=args.motion, replay=args.replay,
                                  loop=args.loop)
