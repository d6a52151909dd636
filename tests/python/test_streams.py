"""Streams of batches: stamped samples gathered without the GIL, read as
batches, seen by numpy without a copy, awaited under asyncio."""

import asyncio
import select
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tarsio
from helpers import wait_for


@pytest.fixture
def imu():
    device = tarsio.BNO055.simulated()
    assert device.begin()
    return device


def test_stamps_increase_on_the_rate_grid(imu):
    before = time.monotonic_ns()
    with imu.stream(200.0, kind="raw") as stream:
        taken = []
        while len(taken) < 20:
            taken.extend(stream.read(timeout=1.0))
    times = [t for t, _ in taken]
    assert all(a < b for a, b in zip(times, times[1:]))
    assert all(t >= before + k * 5_000_000 for k, t in enumerate(times))  # sample k: k periods after the start at least
    assert all(isinstance(sample, tarsio.RawSensorData) for _, sample in taken)


@pytest.mark.parametrize("kind, fields", [
    ("all", ["accel", "mag", "gyro", "euler", "linear_accel", "gravity"]),
    ("raw", ["accel", "mag", "gyro"]),
])
def test_numpy_records_are_the_value_classes_values(imu, kind, fields):
    numpy = pytest.importorskip("numpy")
    batches = []
    with imu.stream(100.0, kind=kind) as stream:
        while sum(len(b) for b in batches) < 3:
            batches.append(stream.read(timeout=5.0))
    for batch in batches:
        records = numpy.asarray(batch)
        assert records.shape == (len(batch),) and records.base is not None  # a view of the batch, not a copy
        assert list(records["time_ns"]) == batch.time_ns
        for i, (time_ns, sample) in enumerate(batch):
            assert records["time_ns"][i] == time_ns
            for name in fields:
                assert list(records[name][i]) == list(getattr(sample, name)), name
            if kind == "all":
                assert list(records["quat"][i]) == list(sample.quat)
                assert records["temp"][i] == sample.temp
        assert (batch.to_numpy() == records).all()


def test_a_full_ring_drops_the_oldest_and_counts_them(imu, capfd):
    with imu.stream(500.0, kind="raw", capacity=4) as stream:
        assert wait_for(lambda: stream.dropped > 0)
        mark, dropped = time.monotonic_ns(), stream.dropped
        assert wait_for(lambda: stream.dropped >= dropped + 4)  # the ring has turned over since the mark
        batch = stream.read()
        assert len(batch) == 4 and all(t >= mark for t in batch.time_ns)
        assert stream.delivered == 4
    warnings = [line for line in capfd.readouterr().err.splitlines() if "ring was full" in line]
    assert len(warnings) == 1  # at most once a minute


def test_closing_wakes_a_blocked_read_and_ends_iteration(imu):
    stream = imu.stream(1.0)
    stream.start()
    results = []
    reader = threading.Thread(target=lambda: results.append([len(b) for b in stream]))
    reader.start()
    time.sleep(0.1)
    stream.close()
    reader.join(timeout=10)
    assert not reader.is_alive()
    assert stream.closed and len(stream.read()) == 0  # closed: an empty batch at once, no wait


def test_the_fileno_turns_readable_with_the_first_sample_that_waits(imu):
    with imu.stream(2.0, kind="raw") as stream:
        for _ in range(2):
            readable, _, _ = select.select([stream.fileno()], [], [], 5.0)
            assert readable
            assert len(stream.read(timeout=0)) == 1  # woken by the sample that arrived first, not by a later one


def test_asyncio_keeps_other_tasks_ticking_while_samples_flow(imu):
    async def main():
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.005)
                ticks += 1

        ticker = asyncio.create_task(tick())
        received = 0
        with imu.stream(100.0) as stream:
            async for batch in stream:
                received += len(batch)
                if received >= 20:
                    break
            closer = asyncio.get_running_loop().call_later(0.05, stream.close)
            async for batch in stream:  # ends once closed
                pass
            closer.cancel()
        ticker.cancel()
        return received, ticks

    received, ticks = asyncio.run(main())
    assert received >= 20 and ticks > 5


def test_closing_stops_only_the_reader_the_stream_started(imu):
    stream = imu.stream(100.0)
    stream.start()
    imu.stop_async_reading()  # someone else stops the stream's reader ...
    others = []
    assert imu.start_async_reading(100.0, others.append)  # ... and starts their own
    closers = [threading.Thread(target=stream.close) for _ in range(4)]
    for closer in closers:
        closer.start()
    for closer in closers:
        closer.join()
    assert stream.closed
    seen = len(others)
    assert wait_for(lambda: len(others) >= seen + 3)  # theirs goes on
    imu.stop_async_reading()
    assert imu.stream(100.0).start() is None  # the AllData reader is free again


# A stream that waits for a chip that stopped answering, then SIGINT: the
# wait ends with KeyboardInterrupt while the stream is still open, not once
# a close 30 s later has woken it.
INTERRUPTED_WAIT = """
import asyncio, os, signal, threading, time, tarsio
# Ctrl-C raises KeyboardInterrupt also where this test was started with SIGINT ignored (a job in the background).
signal.signal(signal.SIGINT, signal.default_int_handler)
chip = tarsio.SimulatedChip()
imu = tarsio.BNO055.simulated(chip)
assert imu.begin()
stream = imu.stream(100.0)
stream.start()
assert len(stream.read(timeout=5.0)) > 0
chip.set_present(False)
while len(stream.read(timeout=0.3)):
    pass
threading.Timer(30.0, stream.close).start()
sent = []
def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.3, interrupt).start()
async def consume():
    async for batch in stream:
        pass
try:
    {wait}
    print("not interrupted")
except KeyboardInterrupt:
    state = "closed" if stream.closed else "open"
    print("interrupted %.3f s after the signal, %s" % (time.monotonic() - sent[0], state))
    os._exit(0)
"""


@pytest.mark.parametrize("wait", [
    "stream.read()",
    "stream.read(timeout=3600)",
    "[batch for batch in stream]",
    "asyncio.run(consume())",
])
def test_ctrl_c_ends_a_blocked_wait(wait):
    script = INTERRUPTED_WAIT.replace("{wait}", wait)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "interrupted" in result.stdout and "not interrupted" not in result.stdout, result.stdout
    assert result.stdout.strip().endswith("open"), result.stdout


def test_cancelling_an_async_iteration_ends_it():
    chip = tarsio.SimulatedChip()
    imu = tarsio.BNO055.simulated(chip)
    assert imu.begin()

    async def main():
        with imu.stream(100.0) as stream:
            chip.set_present(False)

            async def consume():
                async for batch in stream:
                    pass

            task = asyncio.create_task(consume())
            await asyncio.sleep(0.3)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return stream.closed

    assert asyncio.run(main()) is False  # cancelled, not ended by a close


def test_misuse_is_refused(imu):
    with pytest.raises(ValueError):
        imu.stream(100.0, kind="fused")
    with pytest.raises(ValueError):
        imu.stream(100.0, capacity=0)
    with pytest.raises(ValueError):
        imu.stream(100.0, pacing="now")
    for rate in (0.0, -5.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="rate_hz must be a positive finite number of samples per second"):
            imu.stream(rate)
    assert imu.start_async_reading(50.0, lambda sample: None)
    with pytest.raises(RuntimeError, match="AllData reader did not start"):
        imu.stream(100.0).start()
    imu.stop_async_reading()
    with imu.stream(100.0):  # a stream owns the reader: a callback reader is refused, with its reason
        imu.clear_last_error()
        assert imu.start_async_reading(50.0, lambda sample: None) is False
        assert imu.last_error().code == tarsio.ErrorCode.InvalidArgument
        assert imu.last_error().message == "The AllData reader already runs: stop it first (a stream may own it)"


# Dropping the device first, and leaving the interpreter with a stream open,
# under the development mode's extra checks.
CHILD = """
import tarsio, time
imu = tarsio.BNO055.simulated()
assert imu.begin()
kept = imu.stream(200.0)
kept.start()
dropped = imu.stream(300.0, kind="raw")
dropped.start()
del imu
time.sleep(0.1)
assert len(dropped.read()) > 0
del dropped
time.sleep(0.05)
print("survived")
"""


def test_streams_outlive_their_device_and_the_interpreter_exits_with_one_open():
    result = subprocess.run([sys.executable, "-X", "dev", "-c", textwrap.dedent(CHILD)], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "survived" in result.stdout


def test_a_stream_nobody_started_refuses_to_wait_for_ever(imu):
    stream = imu.stream(100.0)
    with pytest.raises(RuntimeError, match="the stream is not started"):
        stream.read(timeout=5.0)
    with pytest.raises(RuntimeError, match="the stream is not started"):
        next(iter(stream))
    stream.close()  # closed without a start: nothing to wait for
    assert len(stream.read()) == 0


# At 0.1 Hz a reader sleeps 10 s between samples; a stop wakes it.
@pytest.mark.parametrize("stop", ["stream", "callback reader"])
def test_a_reader_at_a_tenth_of_a_hertz_stops_without_waiting_out_its_period(imu, stop):
    if stop == "stream":
        stream = imu.stream(0.1)
        stream.start()
        assert len(stream.read(timeout=5.0)) == 1
        begun = time.monotonic()
        stream.close()
    else:
        arrived = threading.Event()
        assert imu.start_async_reading(0.1, lambda sample: arrived.set())
        assert arrived.wait(5.0)
        begun = time.monotonic()
        imu.stop_async_reading()
    assert time.monotonic() - begun < 5.0


# A daemon thread waits on a stream, another on one nobody started, and a
# callback reader runs, while the interpreter exits with status 5 (a large
# heap makes its finalization long enough for the waits to wake during it).
EXIT_CHILD = """
import sys, threading, time, tarsio
imu = tarsio.BNO055.simulated()
assert imu.begin()
started = imu.stream(0.1, kind="raw")
started.start()
never_started = imu.stream(100.0)
def wait_on(stream):
    try:
        for batch in stream:
            pass
    except RuntimeError:
        time.sleep(100)
for stream in (started, never_started):
    threading.Thread(target=wait_on, args=(stream,), daemon=True).start()
assert imu.start_async_reading(0.1, lambda sample: None)
heap = [[i] for i in range(3_000_000)]
time.sleep(0.3)
sys.exit(5)
"""


def test_the_interpreter_exits_with_its_own_status_while_threads_wait_on_streams():
    result = subprocess.run([sys.executable, "-c", EXIT_CHILD], capture_output=True, text=True, timeout=120)
    assert result.returncode == 5, result.stderr
    assert "terminate called" not in result.stderr
