"""Reaching the chip the options name: the device made, its messages
collected, brought up or attached to, and a failure told by its last error."""

import errno
import threading

import tarsio
from tarsio_cli.bus_options import MODES, describe
from tarsio_cli.errors import CommandError, checked
from tarsio_cli.messages import Messages

Code = tarsio.ErrorCode


def replay_end(args):
    """Whether the replay has ended: never for a chip, a loop or a simulated motion."""
    chip = getattr(args, "simulated_chip", None)
    return chip.motion_finished if args.replay and not args.loop and chip is not None else (lambda: False)


# The commands that run until stopped, whose folded faults may end while
# nothing else is logged: they get a ticker. The others end at once, and start
# no thread (a thread in a process forked from a threaded one trips qemu-user).
RUNNING_COMMANDS = ("stream", "calibrate", "record", "view", "foxglove")


def _keep_ticking(folder, period=1.0):
    """Tells a fault's end while nothing else is logged, until the command ends (stop_ticking)."""
    stop = threading.Event()

    def tick():
        while not stop.wait(period):
            folder.tick()

    ticker = threading.Thread(target=tick, name="tarsio-log-folding", daemon=True)
    ticker.start()

    def stop_ticking():
        stop.set()
        ticker.join()

    return stop_ticking


def open_device(args):
    """A device for the chosen bus, with its messages collected; nothing opened yet."""
    if args.replay:
        try:
            args.simulated_chip = tarsio.SimulatedChip.replaying(args.replay, loop=args.loop)
        except tarsio.NotARecording as error:
            raise CommandError(str(error)) from None
        except OSError as error:
            raise CommandError(f"{args.replay}: {error.strerror}") from None
        imu = tarsio.BNO055.simulated(args.simulated_chip)
    elif args.simulated:
        args.simulated_chip = tarsio.SimulatedChip(args.seed, motion=args.motion)  # for tests that look inside
        imu = tarsio.BNO055.simulated(args.simulated_chip)
    elif args.uart:
        imu = tarsio.BNO055.serial(args.uart, baud=args.baud)
    else:
        imu = tarsio.BNO055(args.address, args.i2c)
    messages = Messages(args.verbose)
    # A fault's repeats folded: its first line, then one a window, then its end.
    args.folder = tarsio.FoldingLogger(messages)
    imu.set_logger(args.folder)
    if getattr(args, "command", None) in RUNNING_COMMANDS:
        args.stop_ticking = _keep_ticking(args.folder)
    args.messages = messages
    if args.reset_line is not None and not imu.set_reset_line(*args.reset_line):
        raise CommandError(imu.last_error().message)
    return imu, messages


def failure(args, imu, messages):
    """The error for a chip that could not be reached, with the driver's reason."""
    error = imu.last_error()
    if error.code == Code.BusAddress:
        return CommandError(f"{error.message} 0x{args.address:02x} on {args.i2c}: "
                            "not an I2C bus, or a kernel driver holds it")
    if error.code == Code.BusOpen:
        # Where the node is not the user's to open, the driver says which group owns it.
        # Each attempt to open the node gave it: say it once.
        hints = list(dict.fromkeys(messages.informational())) if error.system_error == errno.EACCES else []
        return CommandError("\n".join([error.message] + hints))
    return CommandError(f"no BNO055 answered at {describe(args)}")


def start(args):
    """A device after bring-up (detection, reset, the mode of --mode, the profile of --calibration-file), and its
    messages."""
    imu, messages = open_device(args)
    if not imu.begin(MODES[args.mode]):
        raise failure(args, imu, messages)
    load_profile(args, imu)
    messages.release()
    return imu, messages


def load_profile(args, imu):
    """The profile of --calibration-file, where the command takes one, written to the chip; `args.profile_loaded`
    says which file was (None for none). One that cannot be loaded ends the command with the reason."""
    path = getattr(args, "calibration_file", None)
    args.profile_loaded = None
    if path is None or not getattr(args, "load_profile", True):
        return
    checked(imu, lambda: imu.load_calibration_file(path), f"could not load the calibration from {path}")
    args.profile_loaded = path


def attach(args):
    """A device on a chip that keeps its state (no reset, its current mode
    adopted), and its messages."""
    imu, messages = open_device(args)
    try:
        mode = imu.get_mode()
    except RuntimeError:
        raise failure(args, imu, messages) from None
    imu.set_mode(mode)
    load_profile(args, imu)
    messages.release()
    return imu, messages
