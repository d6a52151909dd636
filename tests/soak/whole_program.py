"""The whole program under every fault: `tarsio record` and `tarsio view`
run side by side on emulated i2c-dev nodes whose chips fail transfers, set
bit 7 of bytes read, lose their power and hang (their reset line wired to an
emulated GPIO line, which the driver pulses), while a browser keeps the page
open. Each process drives its own emulated chip with the same faults: a chip
serves the one driver that owns its bus.

    whole_program.py --emulation LIB [--seconds N] [--rate HZ] [--out DIR] [--no-rate-check]

Checks, and prints as one JSON object: the recording is readable and keeps
its rate within 1 % in the seconds the faults leave alone (unless
--no-rate-check: a loaded machine, such as a CI runner, cannot promise a
rate); the page stays live and answers /state; the memory and thread counts
of both processes stay flat. Exit status 1 when a check fails.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

NODE = "/dev/i2c-tarsio-soak"
RESET_LINE = "27"
FAULTS = {
    "TARSIO_EMU_MOTION": "hand",
    "TARSIO_EMU_FAILURE_RATE": "0.001",
    "TARSIO_EMU_FLIP_RATE": "0.002",
    "TARSIO_EMU_RESET_LINE": f"0:{RESET_LINE}",
    "TARSIO_EMU_POWER_CYCLE_EVERY": "29",
    "TARSIO_EMU_HANG_EVERY": "41",
    "TARSIO_EMU_REPORT": "1",
}
SAMPLE_EVERY = 5.0  # seconds between looks at the processes and the page
WARM_UP = 0.2  # the share of the run before memory counts as settled


def tarsio(*argv):
    return [sys.executable, "-m", "tarsio_cli", *argv, "--i2c", NODE, "--reset-line", RESET_LINE]


def process_figures(pid):
    """(resident KiB, threads) of a running process, from /proc."""
    figures = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            figures[name] = value.split()[0] if value.split() else ""
    return int(figures["VmRSS"]), int(figures["Threads"])


def fetch_state(url):
    """The page's /state with the token, and how long it took."""
    parts = urllib.parse.urlsplit(url)
    token = urllib.parse.parse_qs(parts.query)["token"][0]
    start = time.monotonic()
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=5)
    try:
        connection.request("GET", "/state", headers={"Authorization": f"Bearer {token}"})
        response = connection.getresponse()
        body = response.read()
    finally:
        connection.close()
    return response.status, json.loads(body), time.monotonic() - start


def open_page(playwright, url):
    chromium = shutil.which("chromium")
    if chromium is None:
        raise SystemExit("whole_program: no chromium here (Debian's package)")
    browser = playwright.chromium.launch(executable_path=chromium,
                                         args=["--no-sandbox", "--use-angle=swiftshader",
                                               "--enable-unsafe-swiftshader"])
    page = browser.new_page(viewport={"width": 1280, "height": 1000})
    page.goto(url)
    return browser, page


def recording_figures(path, rate):
    """Message counts per topic, and how the samples per second compare with the rate."""
    from mcap.reader import make_reader

    counts = {}
    stamps = []
    with open(path, "rb") as f:
        reader = make_reader(f)
        for _, channel, message in reader.iter_messages(log_time_order=True):
            counts[channel.topic] = counts.get(channel.topic, 0) + 1
            if channel.topic == "/imu/data":
                stamps.append(message.log_time / 1e9)
    per_second = {}
    for stamp in stamps:
        per_second[int(stamp - stamps[0])] = per_second.get(int(stamp - stamps[0]), 0) + 1
    whole = [per_second.get(s, 0) for s in range(1, int(stamps[-1] - stamps[0]))]  # the partial ends left out
    within = [n for n in whole if abs(n - rate) <= 0.01 * rate]
    return {
        "messages": counts,
        "seconds": len(whole),
        "median_per_second": statistics.median(whole) if whole else 0,
        "seconds_within_1_percent": len(within),
        "rate_within_1_percent": round(statistics.mean(within), 2) if within else 0.0,
    }


def flat(series):
    """Whether a process's figures after the warm-up stay near their level at its end."""
    settled = series[int(len(series) * WARM_UP):]
    rss = [r for r, _ in settled]
    threads = [t for _, t in settled]
    return {
        "rss_kib": {"start": series[0][0], "settled": rss[0], "end": rss[-1], "max": max(rss)},
        "threads": {"start": series[0][1], "min": min(threads), "max": max(threads), "end": threads[-1]},
        "flat": rss[-1] <= rss[0] * 1.10 + 4096 and max(threads) - min(threads) <= 2,
    }


def ended(process, name):
    """Its standard error once it has ended; one still running after a minute is ended by SIGABRT, and the
    soak fails with the stacks it shows."""
    try:
        return process.communicate(timeout=60)[1]
    except subprocess.TimeoutExpired:
        process.send_signal(signal.SIGABRT)
        err = process.communicate(timeout=30)[1]
        raise SystemExit(f"whole_program: {name} did not end within 60 s; its standard error ends:\n{err[-20000:]}")


def main():
    options = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    options.add_argument("--emulation", required=True, help="the test support's libtarsio_emulation.so")
    options.add_argument("--seconds", type=float, default=600.0)
    options.add_argument("--rate", type=float, default=100.0)
    options.add_argument("--out", help="where the recording goes (default: a temporary directory)")
    options.add_argument("--no-rate-check", action="store_true", help="report the recording's rate, do not judge it")
    args = options.parse_args()
    from playwright.sync_api import sync_playwright

    # The programs it stops by SIGINT take it even where this was started with SIGINT ignored (a background
    # job): a child inherits an ignored signal, and a handled one comes back to its default.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    out = args.out or tempfile.mkdtemp(prefix="tarsio-soak-")
    recording = os.path.join(out, "soak.mcap")
    # PYTHONFAULTHANDLER: a process that hangs shows its threads' stacks when ended by SIGABRT.
    env = dict(os.environ, LD_PRELOAD=os.path.abspath(args.emulation), TARSIO_EMU_I2C=NODE, PYTHONFAULTHANDLER="1",
               **FAULTS)
    view = subprocess.Popen(tarsio("view", "--port", "0", "--no-browser", "--rate", "50",
                                   "--calibration-file", os.path.join(out, "imu.cal")),
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    url = view.stdout.readline().strip()
    if not url.startswith("http://"):
        view.kill()
        raise SystemExit(f"whole_program: the page did not start: {url!r} {view.stderr.read()[-2000:]}")
    record = subprocess.Popen(tarsio("record", recording, "--rate", str(args.rate), "--seconds", str(args.seconds),
                                     "--force"),
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    series = {"view": [], "record": []}
    page_samples, state_answers, slowest_state, dead_looks = [], 0, 0.0, 0
    with sync_playwright() as playwright:
        browser, page = open_page(playwright, url)
        start = time.monotonic()
        while record.poll() is None:
            time.sleep(SAMPLE_EVERY)
            if record.poll() is not None or time.monotonic() - start > args.seconds:
                break
            for name, process in (("view", view), ("record", record)):
                series[name].append(process_figures(process.pid))
            samples = page.evaluate("() => window.tarsioView.samples")
            dead_looks += bool(page_samples) and samples <= page_samples[-1]
            page_samples.append(samples)
            status, _, took = fetch_state(url)
            state_answers += status == 200
            slowest_state = max(slowest_state, took)
        browser.close()
    record_err = ended(record, "record")
    view.send_signal(signal.SIGINT)
    view_err = ended(view, "view")

    def injected(err):
        return next((line for line in err.splitlines() if line.startswith("emulated chip:")), "none reported")

    looks = len(page_samples)
    report = {
        "seconds": args.seconds,
        "faults": FAULTS,
        "record": {"exit": record.returncode, "injected": injected(record_err), **flat(series["record"])},
        "view": {"exit": view.returncode, "injected": injected(view_err), **flat(series["view"])},
        "page": {"looks": looks, "samples_seen": page_samples[-1] if page_samples else 0,
                 "looks_without_new_samples": dead_looks, "state_answers": state_answers,
                 "slowest_state_s": round(slowest_state, 3)},
        "recording": recording_figures(recording, args.rate),
    }
    print(json.dumps(report, indent=2))
    r = report["recording"]
    rate_checked = not args.no_rate_check
    failures = [
        what for what, failed in (
            ("record did not exit 0", record.returncode != 0),
            ("the page stopped", looks == 0 or dead_looks > 0 or state_answers != looks),
            ("record's memory or threads grew", not report["record"]["flat"]),
            ("view's memory or threads grew", not report["view"]["flat"]),
            ("the recording holds no samples", r["seconds"] == 0),
            ("the recording's median rate is off by more than 1 %",
             rate_checked and abs(r["median_per_second"] - args.rate) > 0.01 * args.rate),
            ("fewer than 80 % of its seconds keep the rate within 1 %",
             rate_checked and r["seconds_within_1_percent"] < 0.8 * r["seconds"]),
        ) if failed
    ]
    for failure in failures:
        print(f"whole_program: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
