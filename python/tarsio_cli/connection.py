"""Reaching the chip named by the command line, with failures as one clear line."""

import argparse
import collections
import errno
import os
import stat
import sys
import threading

import tarsio
from tarsio_cli import options


class CommandError(Exception):
    """A failure to report as one line (and any hint lines) and exit status 1."""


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
    where.add_argument("--seed", type=int, default=default("seed"), help="noise seed of the simulated chip")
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


class Messages:
    """The driver's messages: the latest kept to explain a failure; warnings
    and errors shown as they come (informational ones too with --verbose),
    each text once. During bring-up they are held: a failed bring-up says
    only why it failed, a successful one then shows what it held. Driver
    threads call it while the command reads it, and an hour on a bus that
    warns keeps it as small as a minute: it holds at most KEPT lines and
    remembers at most KEPT texts as shown."""

    SHOWN_LEVELS = ("WARNING", "ERROR")
    KEPT = 1000

    def __init__(self, verbose):
        self.verbose = verbose
        self._lock = threading.Lock()
        self._lines = collections.deque(maxlen=self.KEPT)  # (number, level, message)
        self._count = 0
        self._shown = collections.OrderedDict()  # texts shown, oldest first
        self._held = []
        self._holding = True

    def __call__(self, level, message):
        with self._lock:
            self._lines.append((self._count, level, message))
            self._count += 1
            if not (self.verbose or level in self.SHOWN_LEVELS):
                return
            if self._holding and not self.verbose:
                self._held.append((level, message))
                return
            self._show(level, message)

    def _show(self, level, message):
        if message in self._shown:
            return
        self._shown[message] = None
        if len(self._shown) > self.KEPT:
            self._shown.popitem(last=False)
        prefix = "tarsio: " if level == "ERROR" else f"tarsio: {level.lower()}: "
        print(prefix + message, file=sys.stderr, flush=True)

    @property
    def shown(self):
        with self._lock:
            return set(self._shown)

    def release(self):
        """Bring-up succeeded: what was held is shown, and from now on all as it comes."""
        with self._lock:
            self._holding = False
            for level, message in self._held:
                self._show(level, message)
            self._held.clear()

    def mark(self):
        """A point to ask first_error about the messages after."""
        with self._lock:
            return self._count

    def first_error(self, since=0):
        """The first Error message kept, of all or of those after mark `since`."""
        with self._lock:
            return next((m for number, level, m in self._lines if number >= since and level == "ERROR"), None)

    def hints(self):
        with self._lock:
            return [m for _, level, m in self._lines if level == "INFO" and "group" in m]


def replay_end(args):
    """Whether the replay has ended: never for a chip, a loop or a simulated motion."""
    chip = getattr(args, "simulated_chip", None)
    return chip.motion_finished if args.replay and not args.loop and chip is not None else (lambda: False)


def open_device(args):
    """A device for the chosen bus, with its messages collected; nothing opened yet."""
    if args.replay:
        try:
            args.simulated_chip = tarsio.SimulatedChip.replaying(args.replay, loop=args.loop)
        except ValueError as error:
            raise CommandError(str(error)) from None
        imu = tarsio.BNO055.simulated(args.simulated_chip)
    elif args.simulated:
        args.simulated_chip = tarsio.SimulatedChip(args.seed, motion=args.motion)  # for tests that look inside
        imu = tarsio.BNO055.simulated(args.simulated_chip)
    elif args.uart:
        imu = tarsio.BNO055.serial(args.uart, baud=args.baud)
    else:
        imu = tarsio.BNO055(args.address, args.i2c)
    messages = Messages(args.verbose)
    imu.set_logger(messages)
    args.messages = messages
    if args.reset_line is not None and not imu.set_reset_line(*args.reset_line):
        raise CommandError(messages.first_error() or "the reset line could not be had")
    return imu, messages


def failure(args, messages):
    """The error for a chip that could not be reached, with the driver's reason."""
    error = messages.first_error()
    if error == "Failed to set I2C slave address":
        return CommandError(f"{error} 0x{args.address:02x} on {args.i2c}: not an I2C bus, or a kernel driver holds it")
    if error is not None and error.startswith("Failed to"):
        return CommandError("\n".join([error] + messages.hints()))
    return CommandError(f"no BNO055 answered at {describe(args)}")


def start(args):
    """A device after bring-up (detection, reset, the mode of --mode), and its messages."""
    imu, messages = open_device(args)
    if not imu.begin(MODES[args.mode]):
        raise failure(args, messages)
    messages.release()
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
    messages.release()
    return imu, messages


def writable_target(path, force):
    """Fails at once, before any work, when `path` cannot take a calibration:
    its directory is missing or not writable, or the file itself may not be
    written (unless `force`, which replaces it anyway)."""
    directory = os.path.dirname(os.path.abspath(path))
    reason = None
    if not os.path.isdir(directory):
        reason = os.strerror(errno.ENOENT)
    elif not os.access(directory, os.W_OK):
        reason = os.strerror(errno.EACCES)
    elif os.path.exists(path) and not os.access(path, os.W_OK) and not force:
        reason = f"{os.strerror(errno.EACCES)} (--force replaces it)"
    if reason is not None:
        raise CommandError(f"Failed to open calibration file for writing: {path}: {reason}")


def save_over(imu, messages, path, force):
    """Saves the chip's profile to `path`; with `force`, also over a file the
    caller may not write, which keeps its mode."""
    mode = None
    if force and os.path.exists(path) and not os.access(path, os.W_OK):
        mode = os.stat(path).st_mode & 0o7777
        try:
            os.chmod(path, mode | stat.S_IWUSR)
        except OSError as error:
            raise CommandError(f"Failed to open calibration file for writing: {path}: {error.strerror}") from None
    try:
        checked(messages, lambda: imu.save_calibration_file(path), f"could not save the calibration to {path}")
    finally:
        if mode is not None:
            os.chmod(path, mode)


def checked(messages, operation, fallback):
    """Runs operation(); when it returns False, the driver's error (or `fallback`) as a CommandError."""
    since = messages.mark()
    if not operation():
        raise CommandError(messages.first_error(since) or fallback)
