"""Background readers: deliveries on worker threads, and the GIL rules."""

import gc
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import tarsio
from helpers import wait_for


class Recorder:
    """A callable that keeps what it is given."""

    def __init__(self):
        self.samples = []

    def __call__(self, sample):
        self.samples.append(sample)


def test_polling_readers_deliver_copies(device, emu):
    emu.set_counts("accel", 100, 0, 0)
    all_data, raw = Recorder(), Recorder()
    assert device.start_async_reading(100.0, all_data)
    assert device.start_raw_async_reading(200, raw)
    assert wait_for(lambda: len(all_data.samples) >= 3 and len(raw.samples) >= 3)
    device.stop_async_reading()
    device.stop_raw_async_reading()
    assert isinstance(all_data.samples[0], tarsio.AllData)
    assert isinstance(raw.samples[0], tarsio.RawSensorData)
    # Each is a copy of its own: it outlives the callback and the reader.
    assert all_data.samples[0] is not all_data.samples[1]
    assert all_data.samples[0].accel.x == pytest.approx(1.0)
    assert raw.samples[-1].accel.x == pytest.approx(1.0)


@pytest.mark.parametrize("keep", ["nothing", "the sample", "a field view", "a weak reference"])
def test_a_sample_is_refilled_only_when_nothing_holds_it(device, emu, keep):
    """A sample whose object nothing else holds is refilled for the next one; anything kept keeps its values."""
    seen, kept, refilled_while_weakly_held = [], [], []

    def callback(sample):
        if keep == "a weak reference" and kept and kept[-1]() is sample:
            refilled_while_weakly_held.append(len(seen))
        seen.append(sample.accel.x)
        if keep == "the sample":
            kept.append(sample)
        elif keep == "a field view":
            kept.append(sample.accel)
        elif keep == "a weak reference":
            kept.append(weakref.ref(sample))
        emu.set_counts("accel", 100 * len(seen), 0, 0)  # the next sample reads len(seen) m/s²

    assert device.start_async_reading(200.0, callback, pacing="rate")
    assert wait_for(lambda: len(seen) >= 6)
    device.stop_async_reading()
    assert seen[1:6] == [1.0, 2.0, 3.0, 4.0, 5.0]
    if keep == "the sample":
        assert [sample.accel.x for sample in kept] == seen
        assert len({id(sample) for sample in kept}) == len(kept)
    elif keep == "a field view":
        assert [view.x for view in kept] == seen
    assert refilled_while_weakly_held == []


@pytest.mark.parametrize(
    "start, stop, kind, period_ns",
    [
        (lambda d, f: d.start_async_reading(100.0, f, pacing="rate", stamped=True), "stop_async_reading",
         tarsio.AllData, 10_000_000),
        (lambda d, f: d.start_raw_async_reading(100.0, f, pacing="rate", stamped=True), "stop_raw_async_reading",
         tarsio.RawSensorData, 10_000_000),
        (lambda d, f: d.start_interrupt_driven_reading_on_chip("", 17, f, stamped=True),
         "stop_interrupt_driven_reading", tarsio.RawSensorData, 0),
    ],
    ids=["all-data", "raw", "interrupt"],
)
def test_stamped_readers_give_each_transfers_monotonic_time(start, stop, kind, period_ns):
    imu = tarsio.BNO055.simulated()
    assert imu.begin()
    got = []
    before = time.monotonic_ns()
    assert start(imu, lambda time_ns, sample: got.append((time_ns, sample, time.monotonic_ns())))
    assert wait_for(lambda: len(got) >= 10)
    getattr(imu, stop)()
    for k, (stamp, sample, seen) in enumerate(got):
        assert isinstance(stamp, int) and isinstance(sample, kind)
        assert before + k * period_ns <= stamp <= seen  # on the rate grid from the start; read before delivered
    assert all(a[0] < b[0] for a, b in zip(got, got[1:]))


def test_a_reader_keeps_one_python_thread_state(device):
    # Thread-local data lives in the thread state: it survives from one
    # callback to the next only when the worker keeps its state.
    local = threading.local()
    counts = []

    def count(sample):
        local.calls = getattr(local, "calls", 0) + 1
        counts.append(local.calls)

    assert device.start_raw_async_reading(200.0, count)
    assert wait_for(lambda: len(counts) >= 5)
    device.stop_raw_async_reading()
    assert counts[:5] == [1, 2, 3, 4, 5]


def test_second_start_is_refused_and_keeps_nothing(device):
    first = Recorder()
    assert device.start_async_reading(50.0, first)
    second = Recorder()
    second_ref = weakref.ref(second)
    assert device.start_async_reading(50.0, second) is False
    del second
    gc.collect()
    assert second_ref() is None
    assert wait_for(lambda: len(first.samples) >= 2)
    device.stop_async_reading()

    # A new start after the stop replaces, and releases, the first callable.
    first_ref = weakref.ref(first)
    del first
    third = Recorder()
    assert device.start_async_reading(50.0, third)
    assert wait_for(lambda: len(third.samples) >= 1)
    device.stop_async_reading()
    gc.collect()
    assert first_ref() is None


def test_raising_callback_keeps_the_reader_running_and_is_reported_once(device, capfd):
    calls = []

    def failing(sample):
        calls.append(sample)
        raise ValueError("callback failed")

    assert device.start_raw_async_reading(200.0, failing)
    assert wait_for(lambda: len(calls) >= 5)
    device.stop_raw_async_reading()
    err = capfd.readouterr().err
    assert err.count("[WARNING] A reader's callback raised ValueError: callback failed;") == 1
    assert "Traceback" not in err


def test_a_fault_is_folded_into_a_few_lines(device, emu):
    """A chip gone for a second at 100 Hz: its failures are a handful of lines, and the end is told."""
    folded, every = [], []
    folder = tarsio.FoldingLogger(lambda level, message: folded.append(message), window=0.3)

    def both(level, message):
        every.append(message)
        folder(level, message)

    device.set_logger(both)
    assert device.start_async_reading(100.0, lambda sample: None)
    emu.set_present(False)
    assert wait_for(lambda: every.count("Async burst read failed") >= 20)
    emu.set_present(True)

    def ended():
        folder.tick()
        return any(line.startswith("… ended") for line in folded)

    assert wait_for(ended)
    device.stop_async_reading()
    assert folded.count("Async burst read failed") == 1
    assert any(line.startswith("… ") and "more like this" in line for line in folded)
    assert len(folded) < len(every) / 4


def test_set_logger_takes_a_folding_logger_as_its_own(device):
    lines = []
    device.set_logger(tarsio.FoldingLogger(lambda level, message: lines.append((level, message)), window=60))
    for _ in range(3):
        assert device.start_raw_async_reading(200.0, 42) is False
    assert lines == [("ERROR", "A reader's callback must be callable, not int")]
    for window in (0, 0.0005, -1, float("nan")):  # under 1 ms nothing would fold
        with pytest.raises(ValueError, match="window must be at least 0.001 s"):
            tarsio.FoldingLogger(print, window=window)


def test_misuse_is_reported_not_swallowed(device):
    lines = []
    device.set_logger(lambda level, message: lines.append((level, message)))
    assert device.start_raw_async_reading(200.0, 42) is False
    assert lines[-1] == ("ERROR", "A reader's callback must be callable, not int")
    assert device.last_error().code == tarsio.ErrorCode.InvalidArgument
    assert device.last_error().message == "A reader's callback must be callable, not int"
    assert device.start_async_reading(50.0, "print") is False
    with pytest.raises(TypeError):
        device.set_logger(42)
    device.set_logger(None)  # standard error again


def test_stop_releases_the_gil_for_other_threads(device):
    inside = threading.Event()

    def slow(sample):
        if not inside.is_set():
            inside.set()
            time.sleep(1.5)  # the callback under way, which a stop waits for

    assert device.start_async_reading(50.0, slow)
    assert inside.wait(5.0)
    ticks = []
    running = threading.Event()
    running.set()

    def ticker():
        while running.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    thread = threading.Thread(target=ticker)
    thread.start()
    started = time.monotonic()
    device.stop_async_reading()  # waits for the callback to return
    stopped = time.monotonic()
    running.clear()
    thread.join()
    assert stopped - started >= 1.0
    assert sum(1 for t in ticks if started < t < stopped) >= 10


def test_stop_while_the_callback_is_busy_in_python(device):
    inside = threading.Event()

    def busy(sample):
        inside.set()
        total = 0
        for i in range(200000):
            total += i

    assert device.start_raw_async_reading(500.0, busy)
    assert inside.wait(10)
    device.stop_raw_async_reading()


def test_interrupt_reader_on_a_missing_line_ends_by_itself(device):
    # Over I2C the reader takes the GPIO path; line -1 has no value file, so the
    # worker ends by itself and the next start collects it.
    assert device.start_interrupt_driven_reading(-1, Recorder())
    time.sleep(0.05)
    device.stop_interrupt_driven_reading()
    assert device.start_interrupt_driven_reading(-1, Recorder())
    device.stop_interrupt_driven_reading()


def test_interrupt_reader_on_the_emulated_gpio_line(device, gpio):
    gpio.wire_interrupt(23)
    samples = Recorder()
    assert device.start_interrupt_driven_reading(23, samples)
    assert device.start_interrupt_driven_reading(24, Recorder()) is False
    assert wait_for(lambda: gpio.gpio_pollers(23) > 0)
    gpio.raise_interrupt()
    assert wait_for(lambda: len(samples.samples) == 1)
    device.stop_interrupt_driven_reading()
    assert isinstance(samples.samples[0], tarsio.RawSensorData)
    writes = gpio.gpio_writes()
    assert writes[-4:] == ["export=23", "gpio23/direction=in", "gpio23/edge=rising", "unexport=23"]


@pytest.mark.parametrize("on_chip", [None, "/dev/gpiochip0", "pinctrl-bcm2711"])
def test_interrupt_reader_on_a_gpio_character_device(device, emu, on_chip):
    emu.gpiochip_add(0, b"pinctrl-bcm2711", 58)
    try:
        emu.wire_gpiochip(0, 17)
        samples = Recorder()
        if on_chip is None:
            assert device.start_interrupt_driven_reading(17, samples)
        else:
            assert device.start_interrupt_driven_reading_on_chip(on_chip, 17, samples)
        assert wait_for(lambda: emu.gpiochip_lines_held() == 1)
        emu.raise_interrupt()
        assert wait_for(lambda: len(samples.samples) == 1)
        device.stop_interrupt_driven_reading()
        assert emu.gpiochip_lines_held() == 0
        assert isinstance(samples.samples[0], tarsio.RawSensorData)
    finally:
        emu.gpiochip_clear()


# A child process with a begun device `imu` and a list `seen`, so that a hang
# shows as a timeout and an abort as a return code, not a stuck suite.
CHILD_PROLOGUE = """
import ctypes, time, tarsio
emu = ctypes.CDLL(None)
emu.tarsio_emu_i2c_attach(b"/dev/i2c-tarsio-child", 0x28)
imu = tarsio.BNO055(0x28, "/dev/i2c-tarsio-child")
assert imu.begin()
seen = []
"""


def run_child(preload_env, body):
    script = CHILD_PROLOGUE + textwrap.dedent(body) + "\nprint('survived')\n"
    result = subprocess.run(
        [sys.executable, "-X", "dev", "-c", script], env=preload_env, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert "survived" in result.stdout


def test_dropping_a_device_with_running_readers_returns(emu, preload_env):
    run_child(
        preload_env,
        """
        def slow(sample):
            seen.append(sample)
            time.sleep(0.02)
        assert imu.start_async_reading(100.0, slow)
        assert imu.start_raw_async_reading(100.0, slow)
        while len(seen) < 4:
            time.sleep(0.01)
        del imu
        """,
    )


@pytest.mark.parametrize(
    "body",
    [
        # The callback stops its own reader; a later start still works.
        """
        def callback(sample):
            seen.append(sample)
            imu.stop_async_reading()
        assert imu.start_async_reading(100.0, callback)
        while not seen:
            time.sleep(0.01)
        time.sleep(0.1)
        assert len(seen) == 1
        assert imu.start_async_reading(100.0, seen.append)
        while len(seen) < 3:
            time.sleep(0.01)
        imu.stop_async_reading()
        """,
        # The callback drops the last reference to its device.
        """
        holder = [imu]
        del imu
        def callback(sample):
            seen.append(sample)
            holder.clear()
        # The reader whose callback keeps the device starts first: once the
        # other one runs, holder may already be empty.
        assert holder[0].start_async_reading(100.0, lambda sample: None)
        assert holder[0].start_raw_async_reading(100.0, callback)
        while not seen:
            time.sleep(0.01)
        time.sleep(0.2)
        assert not holder
        """,
        # The interpreter exits while every kind of reader runs, stamped or not.
        """
        assert imu.start_async_reading(200.0, seen.append)
        assert imu.start_raw_async_reading(500.0, lambda time_ns, sample: seen.append(sample), stamped=True)
        while len(seen) < 20:
            time.sleep(0.01)
        """,
        # Two readers' callbacks each close the device at the same moment.
        """
        import threading
        lines = []
        imu.set_logger(lambda level, message: lines.append(message))
        both = threading.Barrier(2, timeout=10)
        def closer(sample):
            if threading.get_ident() not in seen:
                seen.append(threading.get_ident())
                both.wait()
                imu.close()
        assert imu.start_async_reading(100.0, closer)
        assert imu.start_raw_async_reading(100.0, closer)
        stopped = ["Background async reading thread stopped.", "Background raw async reading thread stopped."]
        while not all(line in lines for line in stopped):
            time.sleep(0.01)
        assert imu.closed and imu.get_all_data() is None
        """,
    ],
    ids=["stops-its-own-reader", "drops-its-device", "exits-with-readers-running", "two-callbacks-close"],
)
def test_callbacks_cannot_abort_the_interpreter(preload_env, body):
    run_child(preload_env, body)
