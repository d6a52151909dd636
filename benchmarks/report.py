"""One table and one JSON file from the benchmark results, with the wire
time of each transfer beside the driver's cost.

    report.py CPP_JSON PYTHON_JSON READERS_JSONL VERIFIED_JSONL ROS2_JSONL OUT_JSON
"""

import json
import os
import platform
import statistics
import sys

import pyperf
from rich.console import Console
from rich.table import Table

# Bytes each measured call moves from the chip; None: no bus transfer.
READ_LENGTH = {"all_data": 45, "raw_burst": 18, "euler": 6, "quaternion": 8, "to_euler_degrees": None, "sample_checks": None,
               "all_data_and_three_fields": 45, "euler_angles": 6, "all_data_and_three_dict_items": 45,
               "field_view": None, "field_of_field_view": None, "plain_attribute": None}
WIRES = {"I2C 100 kHz": "i2c_100k", "I2C 400 kHz": "i2c_400k", "UART 115200": "uart_115200"}


def wire_seconds(length):
    """One register read of `length` bytes on each wire, in seconds."""
    if length is None:
        return None
    # I2C: start, address+W, register, repeated start, address+R, the data
    # bytes (9 clocks each with their acknowledgement), stop.
    i2c_bits = 1 + 9 + 9 + 1 + 9 + 9 * length + 1
    # UART 8N1, 10 bits a byte: the 4-byte request, the 2-byte reply header and the data.
    uart_bits = 10 * (4 + 2 + length)
    return {"i2c_100k": i2c_bits / 100e3, "i2c_400k": i2c_bits / 400e3, "uart_115200": uart_bits / 115200}


def machine():
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                 platform.processor() or platform.machine())
    return {"cpu": model, "cores": os.cpu_count(), "machine": platform.machine(), "kernel": platform.release(),
            "python": platform.python_version()}


def cpp_rows(path):
    """Google Benchmark's medians where it repeated the runs, its single runs otherwise."""
    benches = json.load(open(path))["benchmarks"]
    medians = [b for b in benches if b.get("aggregate_name") == "median"]
    rows = []
    for bench in medians or benches:
        case, _, bus = bench.get("run_name", bench["name"]).partition("/")
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[bench["time_unit"]]
        rows.append({"side": "C++", "case": case, "bus": bus or "-", "seconds": bench["real_time"] * scale})
    return rows


def python_rows(path):
    rows = []
    for bench in pyperf.BenchmarkSuite.load(path).get_benchmarks():
        reader, case = bench.get_name().split(" ", 1)
        bus = "-" if READ_LENGTH[case] is None else "i2c_dev"
        rows.append({"side": "Python", "reader": reader, "case": case, "bus": bus, "seconds": bench.median()})
    return rows


def with_wire(row):
    wire = wire_seconds(READ_LENGTH[row["case"]])
    row["wire_seconds"] = wire
    row["share_percent"] = None if wire is None else {k: 100 * row["seconds"] / v for k, v in wire.items()}
    return row


def ratios(rows):
    """Pure-Python time over the module's, per Python case."""
    by = {(r["reader"], r["case"]): r["seconds"] for r in rows if r["side"] == "Python"}
    return {case: by[("pure-python", case)] / by[("tarsio", case)]
            for (reader, case) in by if reader == "tarsio" and ("pure-python", case) in by}


def per_call_table(rows, speedups):
    table = Table(title="Per call (median); wire time of the same read, and the call's share of it")
    for heading in ("side", "call", "bus", "per call", "pure Python / tarsio", *WIRES):
        table.add_column(heading, justify="left" if heading in ("side", "call", "bus") else "right")
    for r in rows:
        label = r["case"] if r["side"] == "C++" else f"{r['case']} ({r['reader']})"
        ratio = f"{speedups[r['case']]:.2f}x" if r.get("reader") == "tarsio" and r["case"] in speedups else ""
        wires = ["-"] * 3 if r["wire_seconds"] is None else [
            f"{r['wire_seconds'][key] * 1e3:.3f} ms ({r['share_percent'][key]:.3f} %)" for key in WIRES.values()]
        table.add_row(r["side"], label, r["bus"], f"{r['seconds'] * 1e9:,.0f} ns", ratio, *wires)
    return table


def readers_table(readers):
    table = Table(title="Polling reader through the emulated i2c-dev node (45-byte bursts)")
    for heading in ("side", "pacing", "rate", "achieved", "CPU per sample", "jitter median", "p99", "max",
                    "CPU share of I2C 400 kHz", "dropped", "consumer per sample"):
        table.add_column(heading, justify="left" if heading == "side" else "right")
    wire = wire_seconds(45)["i2c_400k"]
    for r in readers:
        if "cpu_us_per_call" in r:
            continue
        j = r["jitter_us"]
        stream = "consumer_us_per_sample" in r
        table.add_row(r["side"], r["pacing"], f"{r['rate_hz']:g} Hz", f"{r['achieved_hz']:.1f} Hz", f"{r['cpu_us_per_sample']:.1f} µs",
                      f"{j['median']:.0f} µs", f"{j['p99']:.0f} µs", f"{j['max']:.0f} µs",
                      f"{100 * r['cpu_us_per_sample'] * 1e-6 / wire:.1f} %", str(r["dropped"]) if stream else "",
                      f"{r['consumer_us_per_sample']:.2f} µs" if stream else "")
    return table


def callback_alone_table(readers):
    table = Table(title="The Python callback alone, called from Python once a period (its share of a callback reader's CPU)")
    for heading in ("rate", "calls", "CPU per call", "reading the CPU clock (subtracted)"):
        table.add_column(heading, justify="right")
    for r in readers:
        if "cpu_us_per_call" in r:
            table.add_row(f"{r['rate_hz']:g} Hz", str(r["calls"]), f"{r['cpu_us_per_call']:.1f} µs", f"{r['clock_read_us']:.1f} µs")
    return table


def verified_table(runs):
    table = Table(title="Bit-7 corruption on a simulated I2C bus (45-byte bursts at 100 Hz, outputs updated every 10 ms)")
    for heading in ("bus", "reads", "motion", "flip rate", "bursts", "hit", "delivered", "refused", "delivered corrupted",
                    "verification started after", "corrupted before it", "transfers per sample", "unsettled",
                    "wire time / plain read"):
        table.add_column(heading, justify="left" if heading in ("bus", "reads", "motion") else "right")
    for r in runs:
        started = r["verification_started_after"]
        automatic = r["reads"] == "automatic"
        table.add_row(f"{r['bus_hz'] / 1000:g} kHz", r["reads"], r["motion"], f"{100 * r['flip_rate']:g} %",
                      str(r["samples"]), str(r["hit"]), str(r["delivered"]), str(r["refused"]),
                      str(r["delivered_corrupted"]),
                      (f"{started} reads" if started >= 0 else "never") if automatic else "",
                      str(r["corrupted_before_start"]) if automatic else "",
                      f"{r['transfers_per_sample']:.2f}", f"{100 * r['unsettled_share']:.2f} %", f"{r['wire_ratio']:.2f}×")
    return table


def ros2_table(runs):
    by_name = {r["measurement"]: r for r in runs}
    fast, recorder, boards = by_name["fast_dds_100hz"], by_name["python_recorder_100hz"], by_name["many_boards"]
    table = Table(title=f"tarsio-ros2 on loopback DDS at 100 Hz, {fast['seconds']:g} s (simulated chip)")
    for heading in ("measurement", "figure"):
        table.add_column(heading, justify="left")
    table.add_row("Fast DDS subscriber: messages per topic",
                  ", ".join(f"{topic} {count}" for topic, count in fast["messages"].items())
                  + f" (of {fast['published']} samples published)")
    table.add_row("Fast DDS subscriber: rate", f"{fast['rate_hz']:.2f} Hz")
    if fast["latency_us"]:
        table.add_row("read to receipt", f"median {fast['latency_us']['median']:.0f} µs, p99 {fast['latency_us']['p99']:.0f} µs")
    table.add_row("CPU per sample, start-up included",
                  f"tarsio-ros2 {fast['publisher_cpu_us_per_sample']:.0f} µs, "
                  f"tarsio record (Python) {recorder['cpu_us_per_sample']:.0f} µs")
    rows = list(boards["boards"].values())
    n = f"{boards['boards_count']} boards"
    firsts = [r["first_sample_s"] for r in rows if r["first_sample_s"] is not None]
    rates = [r["rate_hz"] for r in rows]
    cpu = [100 * r["cpu_share_of_a_core"] for r in rows]
    rss = [r["peak_rss_kib"] / 1024 for r in rows]
    table.add_row(f"{n}, one domain, {boards['seconds']:g} s: first sample after its start",
                  f"{min(firsts):.2f}–{max(firsts):.2f} s ({len(firsts)} of {len(rows)} boards)" if firsts
                  else "none received")
    table.add_row(f"{n}: rates", f"{min(rates):.2f}–{max(rates):.2f} Hz, median {statistics.median(rates):.2f}")
    table.add_row(f"{n}: received of published",
                  f"{sum(r['messages'] for r in rows)} of {sum(r['published'] for r in rows)} imu/data messages")
    table.add_row(f"{n}: CPU and peak memory per board",
                  f"{min(cpu):.2f}–{max(cpu):.2f} % of a core (median {statistics.median(cpu):.2f} %), "
                  f"{min(rss):.1f}–{max(rss):.1f} MiB")
    table.add_row(f"{n}: discovery", f"{boards['ros_discovery_info_messages']} ros_discovery_info messages, "
                  f"{boards['nodes_announced']} nodes; loopback {boards['loopback_bytes'] / 1e6:.1f} MB both ways "
                  "over the run, samples and discovery together")
    return table


def main():
    cpp_json, python_json, readers_jsonl, verified_jsonl, ros2_jsonl, out_json = sys.argv[1:7]
    rows = [with_wire(r) for r in cpp_rows(cpp_json) + python_rows(python_json)]
    readers = [json.loads(line) for line in open(readers_jsonl) if line.strip()]
    verified = [json.loads(line) for line in open(verified_jsonl) if line.strip()]
    ros2 = [json.loads(line) for line in open(ros2_jsonl) if line.strip()]
    speedups = ratios(rows)
    result = {"machine": machine(), "per_call": rows, "python_speedup_over_pure_python": speedups, "readers": readers,
              "verified_reads": verified, "ros2": ros2}
    with open(out_json, "w") as out:
        json.dump(result, out, indent=2)
    console = Console(width=200)
    m = result["machine"]
    console.print(f"{m['cpu']}, {m['cores']} cores, {m['machine']}, Linux {m['kernel']}, Python {m['python']}")
    console.print(per_call_table(rows, speedups))
    console.print(readers_table(readers))
    console.print(callback_alone_table(readers))
    console.print(verified_table(verified))
    console.print(ros2_table(ros2))
    console.print(f"figures written to {out_json}")


if __name__ == "__main__":
    main()
