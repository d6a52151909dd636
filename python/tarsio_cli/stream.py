"""`tarsio stream`: samples at a fixed rate as a live table, CSV or JSON lines."""

import json
import queue
import sys
import time

from rich.console import Console
from rich.live import Live
from rich.table import Table

from tarsio_cli import records
from tarsio_cli.connection import CommandError

# Longer than this without a sample and the stream gives up.
SILENCE_LIMIT = 5.0


def samples(imu, rate, count, seconds):
    """(monotonic time, AllData) pairs from the device's polling reader."""
    arrivals = queue.Queue()
    if not imu.start_async_reading(rate, lambda sample: arrivals.put((time.monotonic(), sample))):
        raise CommandError("the background reader did not start")
    deadline = time.monotonic() + seconds if seconds is not None else None
    delivered = 0
    try:
        while count is None or delivered < count:
            wait = SILENCE_LIMIT if deadline is None else min(SILENCE_LIMIT, deadline - time.monotonic())
            if wait <= 0:
                return
            try:
                yield arrivals.get(timeout=wait)
            except queue.Empty:
                if deadline is not None and time.monotonic() >= deadline:
                    return
                raise CommandError(f"no sample from the chip for {SILENCE_LIMIT:.0f} s") from None
            delivered += 1
    finally:
        imu.stop_async_reading()


def write_csv(stream, fields, out):
    header = ["time"] + [column for name in fields for column in records.columns(name)]
    print(",".join(header), file=out, flush=True)
    for stamp, sample in stream:
        row = [f"{stamp:.6f}"] + [_number(v) for name in fields for v in records.values(sample, name)]
        print(",".join(row), file=out, flush=True)


def write_json(stream, fields, out):
    for stamp, sample in stream:
        line = {"time": round(stamp, 6)}
        for name in fields:
            components = records.FIELDS[name][0]
            vals = [round(v, 6) for v in records.values(sample, name)]
            line[name] = dict(zip(components, vals)) if components else vals[0]
        print(json.dumps(line), file=out, flush=True)


def _number(value):
    return str(value) if isinstance(value, int) else f"{value:.4f}"


def table_of(sample, fields, delivered, imu):
    table = Table(title=f"BNO055 · sample {delivered}", title_justify="left")
    table.add_column("output")
    for heading in ("w", "x", "y", "z"):
        table.add_column(heading, justify="right", min_width=9)
    table.add_column("unit", style="dim")
    for name in fields:
        components, unit, _ = records.FIELDS[name]
        vals = dict(zip(components or "x", records.values(sample, name)))
        table.add_row(name, *[_number(vals[c]) if c in vals else "" for c in "wxyz"], unit)
    d = imu.get_diagnostics()
    table.caption = (
        f"read failures {d.read_failures} · write failures {d.write_failures} · reconnects {d.reconnect_attempts}"
        f" · refused samples {imu.get_rejected_samples()}"
    )
    return table


def write_table(stream, fields, imu, console):
    with Live(console=console, refresh_per_second=10, transient=False) as live:
        for delivered, (_, sample) in enumerate(stream, start=1):
            live.update(table_of(sample, fields, delivered, imu))


def run(args, imu, messages):
    fields = args.fields
    stream = samples(imu, args.rate, args.count, args.seconds)
    if args.format == "csv":
        write_csv(stream, fields, sys.stdout)
    elif args.format == "json":
        write_json(stream, fields, sys.stdout)
    else:
        write_table(stream, fields, imu, Console())
