"""`tarsio record FILE.mcap`: the chip's samples as ROS 2 messages in an MCAP
file that Foxglove and `ros2 bag` open without tarsio.

The file is written in chunks of about half a second of samples at the
chosen rate, each handed to the kernel as soon as it is complete, so a
recorder that is killed leaves every chunk before the last readable; Ctrl-C
or SIGTERM finishes the file with its summary.
"""

import os
import threading
import time

from rich.console import Console
from rich.live import Live
from rich.text import Text

import tarsio
from tarsio_cli import bring_up, bus_options, options
from tarsio_recording import blocks, messages
from tarsio_recording.file_order import MCAP_PACKAGES
from tarsio_cli.errors import CommandError, reader_started
from tarsio_cli.signals import sigterm_sets

# Serialized bytes a sample's four messages take, about, for sizing chunks.
BYTES_PER_SAMPLE = 660
CHUNK_SECONDS = 0.5
DIAGNOSTICS_INTERVAL = 1.0


def chunk_size(rate):
    """Chunks of about CHUNK_SECONDS at `rate`, at least one sample each."""
    return max(BYTES_PER_SAMPLE, int(BYTES_PER_SAMPLE * rate * CHUNK_SECONDS))


def mapping(args, hardware):
    """The library's ROS 2 mapping with the command's frame, mode, rate and covariances."""
    return tarsio.Ros2Messages(args.frame_id, tarsio.OpMode.__members__[args.mode], hardware, args.rate,
                               orientation_variance=args.orientation_variance,
                               angular_velocity_variance=args.angular_velocity_variance,
                               linear_acceleration_variance=args.linear_acceleration_variance,
                               magnetic_field_variance=args.magnetic_field_variance)


# Past --seconds, the time a run waits for its last samples before it ends
# without them (a chip that went silent).
GRACE = 1.0


class Recorder:
    """Writes every sample the reader hands it; runs on the reader's thread."""

    def __init__(self, imu, writer, out, args):
        self.imu = imu
        self.writer = writer
        self.out = out
        self.mapping = mapping(args, tarsio.Ros2Messages.hardware_id_at(bus_options.describe(args)))
        self.topics = {topic: kind for topic, kind in messages.TOPICS.items()
                       if topic != "/imu/mag" or self.mapping.publishes_magnetic_field}
        self.schemas = {topic: writer.register_msgdef(kind, messages.definition(kind))
                        for topic, kind in self.topics.items()}
        self.samples = 0
        self.calib_stat = 0
        self.next_diagnostics = 0.0
        self.error = None
        self.done = threading.Event()
        self.limit = args.count
        self.run = (args.seconds, args.rate)  # --seconds from the first sample: seconds × rate samples
        self.first_ns = None
        # A replay played once ends with its last sample, written once, not held.
        self.replay_ended = bring_up.replay_end(args)
        self.ended_before = False

    def write(self, topic, message, ns):
        self.writer.write_message(topic, self.schemas[topic], message, log_time=ns, publish_time=ns)

    def __call__(self, time_ns, sample):
        if self.done.is_set():
            return
        ended_before, self.ended_before = self.ended_before, self.replay_ended()
        if ended_before:
            self.done.set()
            return
        seconds, rate = self.run
        self.first_ns = time_ns if self.first_ns is None else self.first_ns
        if seconds is not None and not tarsio._cli.within_run(self.first_ns, time_ns, self.samples, seconds, rate):
            self.done.set()
            return
        ns = time.time_ns() - time.monotonic_ns() + time_ns  # the wall time its transfer completed
        try:
            self._diagnostics_if_due(ns)
            self._write_sample(sample, ns)
            self.out.flush()  # a chunk the writer completed goes to the kernel now
        except OSError as error:  # a full disk, a file-size limit: stop with what was written
            self.error = error
            self.done.set()
            return
        self.samples += 1
        if self.limit is not None and self.samples >= self.limit:
            self.done.set()

    def _write_sample(self, sample, ns):
        for topic, message in self.mapping.sample(sample, ns).items():
            self.write("/" + topic, message, ns)
        self.write(messages.OUTPUT_BLOCK, {"layout": {"dim": [], "data_offset": 0},
                                            "data": blocks.output_bytes(sample, self.calib_stat)}, ns)

    def _diagnostics_if_due(self, ns):
        now = time.monotonic()
        if now < self.next_diagnostics:
            return
        first = self.next_diagnostics == 0.0
        self.next_diagnostics = now + DIAGNOSTICS_INTERVAL
        levels = self.imu.get_calibration_status()
        if levels is not None:  # the recording's CALIB_STAT byte, for a replay
            self.calib_stat = levels.sys << 6 | levels.gyro << 4 | levels.accel << 2 | levels.mag
        if not first:  # an interval has passed
            self.write("/diagnostics", self.mapping.diagnostics(self.imu, self.samples, ns), ns)


def _open_new(path, force):
    flags = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC | (os.O_TRUNC if force else os.O_EXCL)
    try:
        return os.fdopen(os.open(path, flags, 0o644), "wb")
    except FileExistsError:
        raise CommandError(f"{path} exists; --force replaces it") from None
    except OSError as error:
        raise CommandError(f"cannot write {path}: {error.strerror}") from None


def _progress(recorder, started, out):
    elapsed = max(time.monotonic() - started, 1e-9)
    size = os.fstat(out.fileno()).st_size
    return Text(f"recording: {recorder.samples} samples, {recorder.samples / elapsed:.1f} samples/s, "
                f"{size / 1024:.0f} KiB")


def run(args):
    try:
        from mcap_ros2.writer import Writer
    except ImportError:
        raise CommandError(f"tarsio record needs {MCAP_PACKAGES}") from None
    # SIGTERM stops the recording as Ctrl-C does, from the start: during the
    # bring-up too, after which nothing is recorded and no file is left.
    with sigterm_sets(threading.Event()) as stop:
        _record(args, Writer, stop)


def _record(args, writer_class, stop):
    out = _open_new(args.file, args.force)
    try:
        imu, _ = bring_up.start(args)
        writer = writer_class(out, chunk_size=chunk_size(args.rate))
        recorder = Recorder(imu, writer, out, args)
        if stop.is_set():
            raise _Stopped
        reader_started(imu, imu.start_async_reading(args.rate, recorder, pacing="rate", stamped=True))
    except BaseException as error:
        out.close()
        os.unlink(args.file)  # nothing recorded: no empty file left behind
        if isinstance(error, _Stopped):
            return
        raise
    _run_until_stopped(args, imu, recorder, out, stop)
    if recorder.error is not None:
        _close_after_failure(out)
        raise CommandError(f"cannot write {args.file}: {recorder.error.strerror}; "
                           f"the {recorder.samples} samples before are readable")
    if recorder.samples == 0:  # stopped before the first sample: as if stopped during the bring-up
        out.close()
        os.unlink(args.file)
        return
    try:
        writer.finish()
        os.fsync(out.fileno())
    except OSError as error:
        raise CommandError(f"cannot finish {args.file}: {error.strerror}; the samples before are readable") from None
    finally:
        out.close()
    print(f"recorded {recorder.samples} samples to {args.file}")


class _Stopped(Exception):
    """SIGTERM came during the bring-up."""


def _run_until_stopped(args, imu, recorder, out, stop):
    """Records until the count, the time, Ctrl-C or SIGTERM; the reader is stopped on return."""
    deadline = None if args.seconds is None else time.monotonic() + args.seconds + GRACE
    replay_ended = bring_up.replay_end(args)
    started = time.monotonic()
    console = Console(stderr=True)
    try:
        progress = (Live(console=console, refresh_per_second=4, transient=True, auto_refresh=False)
                    if console.is_terminal else _NoLive())
        with progress as live:
            while not (stop.is_set() or recorder.done.is_set() or replay_ended()
                       or (deadline and time.monotonic() >= deadline)):
                recorder.done.wait(0.25)
                live.update(_progress(recorder, started, out), refresh=True)
    except KeyboardInterrupt:
        pass
    finally:
        imu.stop_async_reading()  # no more writes once it returns


def _close_after_failure(out):
    """Closes a file whose last write failed: what is still buffered would fail the same way."""
    try:
        out.close()
    except OSError:
        pass  # the chunks before are on disk; the failing one is the file's cut-off end


class _NoLive:
    """Stands in for the progress line where standard error is no terminal."""

    def __enter__(self):
        return self

    def __exit__(self, *_):
        return False

    def update(self, *_, **__):
        pass


def add_parser(command):
    """The subcommand and its options; `command` makes it with the bus options."""
    r = command("record", run, "Record the chip's samples as ROS 2 messages in an MCAP file.", mode=True,
                profile=True)
    r.add_argument("file", metavar="FILE.mcap", type=options.mcap_file)
    options.add_rate(r, 100.0)
    until = r.add_mutually_exclusive_group()
    options.add_shared(until, "seconds", shown_default="at Ctrl-C")
    until.add_argument("--count", type=options.count, help="stop after this many samples")
    options.add_shared(r, "frame-id", default="imu_link")
    r.add_argument("--force", action="store_true", help="replace FILE if it exists")
    add_covariance_options(r)
    return r


def add_covariance_options(parser):
    """The overrides of the messages' covariance diagonals."""
    noise = parser.add_argument_group("covariances (defaults from the chip's documented noise: tarsio.noise_covariances())")
    for name in ("orientation-variance", "angular-velocity-variance", "linear-acceleration-variance",
                 "magnetic-field-variance"):
        options.add_shared(noise, name)
