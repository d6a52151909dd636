"""The polling reader from Python, with a Python callback: rate achieved,
process CPU time per delivered sample and inter-arrival jitter, as
benchmarks/reader_rates.cpp measures them from C++.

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


def measure(imu, rate, seconds, pacing):
    arrivals = []
    cpu_before = time.process_time()
    start = time.perf_counter()
    if not imu.start_async_reading(rate, lambda sample: arrivals.append(time.perf_counter()), pacing=pacing):
        raise SystemExit("the reader did not start")
    time.sleep(seconds)
    imu.stop_async_reading()
    elapsed = time.perf_counter() - start
    cpu = time.process_time() - cpu_before
    period = 1.0 / rate
    jitter = [abs((b - a) - period) * 1e6 for a, b in zip(arrivals, arrivals[1:])]
    return {
        "side": "Python",
        "pacing": pacing,
        "rate_hz": rate,
        "samples": len(arrivals),
        "achieved_hz": round(len(arrivals) / elapsed, 2),
        "cpu_us_per_sample": round(cpu * 1e6 / len(arrivals), 2) if arrivals else 0.0,
        "jitter_us": {
            "median": round(statistics.median(jitter), 1) if jitter else 0.0,
            "p99": round(percentile(jitter, 0.99), 1),
            "max": round(max(jitter, default=0.0), 1),
        },
    }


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
            print(json.dumps(measure(imu, float(rate), seconds, pacing)))


if __name__ == "__main__":
    main()
