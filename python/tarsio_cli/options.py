"""The option types of the commands: a value that is not one is a usage
error (exit 2) that names the option's value."""

import argparse
import math
import os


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


rate = number("rate", float, lambda v: math.isfinite(v) and v > 0, "a positive number of samples per second")
seconds = number("duration", float, lambda v: math.isfinite(v) and v > 0, "a positive number of seconds")
count = number("count", int, lambda v: v >= 1, "at least 1")
seed = number("seed", int, lambda v: 0 <= v <= 0xFFFFFFFF, "a whole number from 0 to 4294967295")
port = number("port", int, lambda v: 0 <= v <= 65535, "0 to 65535; 0 picks a free one")
# A negative variance means "not provided" to ROS readers (REP 145): never meant here.
variance = number("variance", float, lambda v: math.isfinite(v) and v >= 0, "a finite number, 0 or more")
frame_id = number("frame id", str, lambda v: v != "", "a name, not empty")
# "-" is no file: recordings are binary and go to a file, never to standard output.
recording_file = number("recording file", str, lambda v: v not in ("", "-") and not os.path.isdir(v),
                        "a file's name, not '-' or a directory")


def _reset_line(text):
    chip, _, line = text.rpartition(":")
    return chip, int(line)


# "[CHIP:]LINE": a GPIO line of the named chip, or of the one with the header pins.
reset_line = number("reset line", _reset_line, lambda v: v[1] >= 0, "[CHIP:]LINE, a line number of 0 or more")
