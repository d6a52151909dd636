"""The option types of the commands: a value that is not one is a usage
error (exit 2) that names the option's value."""

import argparse
import os

import tarsio


def number(what, convert, accept, requirement):
    """An option type whose errors name the option's value, not this function."""

    def parse(text):
        try:
            value = convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid {what}: {text!r}") from None
        if not accept(value):
            raise argparse.ArgumentTypeError(f"invalid {what}: {text!r} ({requirement})")
        return value

    return parse


count = number("count", int, lambda v: v >= 1, "at least 1")
port = number("port", int, lambda v: 0 <= v <= 65535, "0 to 65535; 0 picks a free one")
# "-" is no file: recordings are binary and go to a file, never to standard output.
def _a_file(v):
    return v not in ("", "-") and not os.path.isdir(v)


recording_file = number("recording file", str, _a_file, "a file's name, not '-' or a directory")
# tarsio record writes MCAP: a CSV's name would hold something else.
mcap_file = number("recording file", str, lambda v: _a_file(v) and not v.lower().endswith(".csv"),
                   "a file's name, not '-' or a directory; MCAP, not CSV: tarsio stream --format csv writes CSV")


# The options tarsio-ros2 shares, from the library's one table: the same
# names, help lines and checks, and the same words when a value is refused.
SHARED = {option["name"]: option for option in tarsio._cli.shared_options()}


def shared_type(name):
    """The library's check of shared option `name` as an argparse type."""

    def parse(text):
        try:
            return tarsio._cli.option_value(name, text)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None

    parse.__name__ = name
    return parse


def add_shared(parser, name, default=None, shown_default=None, **extra):
    """--`name` on `parser` as the table has it; `shown_default` is this command's default in the help, where it
    differs from the table's."""
    option = SHARED[name]
    kinds = {"default": default, **extra}
    if option["values"] == 0:
        return parser.add_argument(f"--{name}", action="store_true", help=option["help"], **kinds)
    shown = shown_default if shown_default is not None else option["default"]
    help_text = option["help"] + (f" (default: {shown})" if shown else "")
    metavar = option["value_name"]
    if option["values"] > 1:
        kinds.update(nargs=option["values"], metavar=tuple(metavar.split()))
    else:
        kinds.update(metavar=metavar)
    return parser.add_argument(f"--{name}", type=shared_type(name), help=help_text.replace("%", "%%"), **kinds)


def add_rate(parser, program_default):
    """--rate on `parser`: given, it is checked against the mode; not given, the command reads at
    `program_default`, or at the mode's output rate where that is lower."""
    parser.set_defaults(rate_default=program_default)
    return add_shared(parser, "rate", shown_default=f"{program_default:g}, or the mode's output rate where lower")


def settle_rate(args):
    """The rate of a command that reads: the one given, refused beyond the mode's output rate (a usage
    message), or the command's own default for the mode; None for a command without --rate."""
    if not hasattr(args, "rate"):
        return None
    mode = getattr(args, "mode", None)
    if args.rate is None:
        args.rate = tarsio._cli.default_rate(mode, args.rate_default) if mode else args.rate_default
        return None
    return tarsio._cli.rate_refusal(mode, args.rate) if mode else None


def add_profile(parser):
    """--calibration-file: a saved profile written to the chip once it is up, so that the command starts
    calibrated."""
    return parser.add_argument("--calibration-file", metavar="FILE",
                               help="a calibration profile (22 bytes, as save-calibration writes it) written to the "
                                    "chip once it is up, so that its outputs are calibrated from the first sample")
