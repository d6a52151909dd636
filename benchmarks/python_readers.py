"""The polling reader from Python: with a Python callback (stamped or not),
with a callback implemented in C, and as a stream of batches taken every
100 ms; rate achieved, process CPU time per delivered sample and
inter-arrival jitter, as benchmarks/reader_rates.cpp measures them from
C++. Beside them, what the Python callback itself costs, called from Python
once a period.

    python_readers.py SECONDS RATE...   one JSON object per rate
"""

import ctypes
import json
import math
import statistics
import sys
import time

import tarsio

NODE = "/dev/i2c-tarsio-python-rates"


def percentile(values, fraction):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, math.ceil(fraction * len(ordered)) - 1)]


def summary(side, pacing, rate, times, elapsed, cpu, **extra):
    """One row: the rate achieved, the process CPU per delivered sample, the jitter of the arrival times."""
    period = 1.0 / rate
    jitter = [abs((b - a) - period) * 1e6 for a, b in zip(times, times[1:])]
    return {
        "side": side,
        "pacing": pacing,
        "rate_hz": rate,
        "samples": len(times),
        "achieved_hz": round(len(times) / elapsed, 2),
        "cpu_us_per_sample": round(cpu * 1e6 / len(times), 2) if times else 0.0,
        "jitter_us": {
            "median": round(statistics.median(jitter), 1) if jitter else 0.0,
            "p99": round(percentile(jitter, 0.99), 1),
            "max": round(max(jitter, default=0.0), 1),
        },
        **extra,
    }


def arrival_callback(times, stamped):
    """The benchmark's callback: it keeps each arrival time, taken in it or the driver's stamp."""
    return ((lambda time_ns, sample: times.append(time_ns / 1e9)) if stamped
            else (lambda sample: times.append(time.perf_counter())))


def measure_callback(imu, rate, seconds, pacing, stamped):
    """A Python callback per sample; arrival times taken in it, or the driver's stamps."""
    times = []
    cpu, elapsed = run_reader(imu, rate, seconds, pacing, stamped, arrival_callback(times, stamped))
    return summary("Python stamped" if stamped else "Python", pacing, rate, times, elapsed, cpu)


def measure_builtin_callback(imu, rate, seconds):
    """A stamped reader whose callback is implemented in C (a dict's __setitem__, keyed by the stamps):
    what the driver's side of a Python callback costs, without running any Python code per sample."""
    samples = {}
    cpu, elapsed = run_reader(imu, rate, seconds, "rate", True, samples.__setitem__)
    times = [time_ns / 1e9 for time_ns in sorted(samples)]
    return summary("Python stamped, dict.__setitem__", "rate", rate, times, elapsed, cpu)


def run_reader(imu, rate, seconds, pacing, stamped, callback):
    """Runs the callback reader for `seconds`: the process CPU time it took and the time elapsed."""
    cpu_before = time.process_time()
    start = time.perf_counter()
    if not imu.start_async_reading(rate, callback, pacing=pacing, stamped=stamped):
        raise SystemExit("the reader did not start")
    time.sleep(seconds)
    imu.stop_async_reading()
    return time.process_time() - cpu_before, time.perf_counter() - start


def measure_stream(imu, rate, seconds, pacing):
    """A stream whose consumer takes a batch every 100 ms; jitter from the stamps."""
    times = []
    consumer_cpu = 0.0
    cpu_before = time.process_time()
    start = time.perf_counter()
    with imu.stream(rate, pacing=pacing) as stream:
        while time.perf_counter() - start < seconds:
            time.sleep(0.1)
            before = time.thread_time()
            times.extend(t / 1e9 for t in stream.read(timeout=0).time_ns)
            consumer_cpu += time.thread_time() - before
        dropped = stream.dropped
    elapsed = time.perf_counter() - start
    return summary("Python stream", pacing, rate, times, elapsed, time.process_time() - cpu_before, dropped=dropped,
                   consumer_us_per_sample=round(consumer_cpu * 1e6 / len(times), 2) if times else 0.0)


def measure_callback_alone(imu, rate, seconds):
    """What the unstamped callback itself costs when Python calls it, asleep one period before each call:
    the part of a callback reader's CPU per sample that no driver can take away. The cost of reading the
    thread's CPU clock, taken the same way between calls, is subtracted."""
    times = []
    callback = arrival_callback(times, stamped=False)
    sample = imu.get_all_data()
    calls, clock_reads = [], []
    for _ in range(int(rate * seconds / 2)):
        time.sleep(1.0 / rate)
        before = time.thread_time_ns()
        callback(sample)
        calls.append(time.thread_time_ns() - before)
        time.sleep(1.0 / rate)
        before = time.thread_time_ns()
        clock_reads.append(time.thread_time_ns() - before)
    return {"side": "Python callback alone", "rate_hz": rate, "calls": len(calls),
            "cpu_us_per_call": round((statistics.fmean(calls) - statistics.fmean(clock_reads)) / 1e3, 2),
            "clock_read_us": round(statistics.fmean(clock_reads) / 1e3, 2)}


def main():
    seconds = float(sys.argv[1])
    emulation = ctypes.CDLL(None)
    emulation.tarsio_emu_i2c_attach(NODE.encode(), 0x28)
    emulation.tarsio_emu_chip_set_tracing(False)
    imu = tarsio.BNO055(0x28, NODE)
    imu.set_logger(lambda level, message: None)
    if not imu.begin():
        raise SystemExit("the emulated chip did not come up")
    for rate in sys.argv[2:]:
        for pacing in ("delay", "rate"):
            print(json.dumps(measure_callback(imu, float(rate), seconds, pacing, stamped=False)))
        print(json.dumps(measure_callback(imu, float(rate), seconds, "rate", stamped=True)))
        print(json.dumps(measure_builtin_callback(imu, float(rate), seconds)))
        print(json.dumps(measure_stream(imu, float(rate), seconds, "rate")))
        print(json.dumps(measure_callback_alone(imu, float(rate), seconds)))


if __name__ == "__main__":
    main()
