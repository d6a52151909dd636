"""`tarsio stream`: samples at a fixed rate as a live table, CSV or JSON lines."""

import json
import queue
import sys

from rich.live import Live
from rich.table import Table

import tarsio
from tarsio_cli import bring_up, counters, records
from tarsio_cli.errors import CommandError, reader_started
from tarsio_cli.console import Output

# Longer than this without a sample, or than a few periods at slow rates,
# and the stream gives up.
SILENCE_LIMIT = 5.0
SILENT_PERIODS = 3


def silence_limit(rate):
    return max(SILENCE_LIMIT, SILENT_PERIODS / rate)


def samples(imu, rate, count, seconds, finished=lambda: False):
    """(monotonic time in seconds, AllData) pairs from the device's polling reader, each stamped when its
    transfer completed; until `count`, `seconds` from the first sample (seconds × rate samples), or
    `finished()` (a replay's end)."""
    arrivals = queue.Queue()
    reader_started(imu, imu.start_async_reading(rate, lambda time_ns, sample: arrivals.put((time_ns, sample)),
                                                pacing="rate", stamped=True))
    limit = silence_limit(rate)
    first = None
    delivered = 0
    try:
        while (count is None or delivered < count) and not finished():
            try:
                time_ns, sample = arrivals.get(timeout=limit)
            except queue.Empty:
                raise CommandError(f"no sample from the chip for {limit:.0f} s") from None
            first = time_ns if first is None else first
            if seconds is not None and not tarsio._cli.within_run(first, time_ns, delivered, seconds, rate):
                return
            yield time_ns / 1e9, sample
            delivered += 1
    finally:
        imu.stop_async_reading()


def write_csv(stream, fields, mode, out):
    header = ["time"] + [column for name in fields for column in records.columns(name)]
    print(",".join(header), file=out, flush=True)
    for stamp, sample in stream:
        row = [f"{stamp:.6f}"] + [_number(v) for name in fields for v in records.values(sample, name, mode)]
        print(",".join(row), file=out, flush=True)


def write_json(stream, fields, mode, out):
    for stamp, sample in stream:
        print(json.dumps({"time": round(stamp, 6), **records.json_values(sample, fields, mode)}), file=out, flush=True)


def _number(value):
    if value is None:
        return ""
    return str(value) if isinstance(value, int) else f"{value:.4f}"


def table_of(sample, fields, mode, delivered, imu):
    table = Table(title=f"BNO055 · sample {delivered}", title_justify="left")
    table.add_column("output")
    for _ in range(4):
        table.add_column("", justify="right", min_width=14)
    table.add_column("unit", style="dim")
    for name in fields:
        field = records.FIELDS[name]
        labels = [label for label, _ in field.components] or [""]
        cells = [f"{label} {_number(v)}".strip() if v is not None else "" for label, v in
                 zip(labels, records.values(sample, name, mode))]
        table.add_row(name, *(cells + [""] * (4 - len(cells))), field.unit)
    table.caption = counters.summary(imu, " · ")
    return table


def write_table(stream, fields, mode, imu, console):
    with Live(console=console, refresh_per_second=10, transient=False) as live:
        for delivered, (_, sample) in enumerate(stream, start=1):
            live.update(table_of(sample, fields, mode, delivered, imu))


def run(args, imu):
    """Streams until the count or the time is reached, or until Ctrl-C, which
    ends it as a success: the rows written are complete."""
    fields = args.fields
    mode = tarsio.OpMode.__members__[args.mode]
    stream = samples(imu, args.rate, args.count, args.seconds, bring_up.replay_end(args))
    try:
        if args.format == "csv":
            write_csv(stream, fields, mode, sys.stdout)
        elif args.format == "json":
            write_json(stream, fields, mode, sys.stdout)
        else:
            write_table(stream, fields, mode, imu, Output())
    except KeyboardInterrupt:
        stream.close()  # the reader stops
        sys.stdout.flush()
