"""tarsio-ros2 on loopback DDS: what a Fast DDS subscriber receives at 100 Hz
(messages per topic, rate, latency from read to receipt), the publisher's CPU
per sample beside the Python recorder's, and many boards on one domain, each
its own process under its own namespace, with one subscriber (time from each
start to its first sample, per-board rates, CPU and peak memory per board,
the ros_discovery_info messages and the loopback traffic).

    ros2_publisher.py BUILD_DIR SECONDS BOARDS BOARD_SECONDS    one JSON object per measurement
"""

import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CONFIGS = Path(__file__).resolve().parents[1] / "tests" / "ros2"
TOPICS = ("/imu/data", "/imu/data_raw", "/imu/mag", "/imu/temp")


def environment():
    return dict(os.environ, CYCLONEDDS_URI=f"file://{CONFIGS / 'cyclonedds-loopback.xml'}",
                FASTRTPS_DEFAULT_PROFILES_FILE=str(CONFIGS / "fastdds-loopback.xml"))


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def subscribe(command, out):
    """A subscriber writing to `out`, once it is ready."""
    with open(out, "w") as sink:
        process = subprocess.Popen(command, env=environment(), stdout=sink)
    while not out.read_text().startswith('{"ready": true}'):
        time.sleep(0.02)
    return process


def ended(subscriber, command_name):
    """Waits for a subscriber; one that failed (a crash, a bad status) ends the benchmark loudly."""
    if subscriber.wait() != 0:
        sys.exit(f"{command_name} failed with status {subscriber.returncode}: its counts would be wrong")


def messages(out):
    by_topic = {}
    for line in out.read_text().splitlines()[1:]:
        m = json.loads(line)
        by_topic.setdefault(m["topic"], []).append(m)
    return by_topic


def publish(build, domain, seconds, *options):
    return subprocess.Popen([str(build / "ros2" / "tarsio-ros2"), "--simulated", "--domain", str(domain),
                             "--seconds", str(seconds), *options], env=environment(), stdout=subprocess.PIPE, text=True)


def published(process):
    """The samples a publisher says it published, once it has ended."""
    out, _ = process.communicate()
    return int(out.split()[1])  # "published N samples"


def fast_dds(build, seconds, folder):
    """Fast DDS receiving one board at 100 Hz, and the publisher's CPU."""
    out = folder / "fastdds.jsonl"
    sub = subscribe([str(build / "tests" / "ros2" / "fastdds_subscriber"), str(seconds + 4), "91"], out)
    time.sleep(1.0)  # a subscriber that runs already, as on a robot: its participant announced
    cpu = children_cpu()
    pub = publish(build, 91, seconds)
    sent = published(pub)
    publisher_cpu = children_cpu() - cpu
    ended(sub, "the Fast DDS subscriber")
    received = messages(out)
    imu = received.get("/imu/data", [])
    stamps = [m["stamp_ns"] for m in imu]
    span = (stamps[-1] - stamps[0]) / 1e9 if len(stamps) > 1 else 0.0
    latency = [(m["receipt_ns"] - m["stamp_ns"]) / 1e3 for m in imu]
    return {
        "measurement": "fast_dds_100hz", "seconds": seconds,
        "published": sent, "messages": {t: len(received.get(t, [])) for t in TOPICS},
        "rate_hz": round((len(stamps) - 1) / span, 2) if span else 0.0,
        "latency_us": {"median": round(statistics.median(latency), 1), "p99": round(percentile(latency, 0.99), 1)}
        if latency else {},
        "publisher_cpu_us_per_sample": round(publisher_cpu * 1e6 / sent, 1) if sent else 0.0,
    }


def python_recorder(seconds, folder):
    """The Python recorder at 100 Hz, for its CPU per sample."""
    cpu = children_cpu()
    done = subprocess.run([sys.executable, "-m", "tarsio_cli", "record", "--simulated", "--seconds", str(seconds),
                           str(folder / "recording.mcap")], capture_output=True, text=True, check=True)
    samples = int(done.stdout.split()[1])  # "recorded N samples to FILE"
    return {"measurement": "python_recorder_100hz", "seconds": seconds, "samples": samples,
            "cpu_us_per_sample": round((children_cpu() - cpu) * 1e6 / samples, 1)}


def loopback_bytes():
    """Bytes the loopback interface has carried, both ways."""
    for line in Path("/proc/net/dev").read_text().splitlines():
        name, _, counters = line.partition(":")
        if name.strip() == "lo":
            fields = counters.split()
            return int(fields[0]) + int(fields[8])
    return 0


def ended_with_usage(process):
    """The samples a publisher says it published, its CPU seconds and peak RSS (KiB), once it has ended."""
    out = process.stdout.read()
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    return int(out.split()[1]), usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def many_boards(build, count, seconds, folder):
    """`count` publishers under their own namespaces on one domain, one best-effort subscriber."""
    boards = [f"/board{i}" for i in range(count)]
    out = folder / "boards.jsonl"
    sub = subscribe([str(build / "tests" / "ros2" / "cyclone_subscriber"), str(seconds + 8), "92", "--best-effort",
                     *boards], out)
    traffic_before = loopback_bytes()
    pubs, started = [], []
    for i, board in enumerate(boards):
        started.append(time.time_ns())
        pubs.append(publish(build, 92, seconds, "--seed", str(i), "--namespace", board[1:]))
    ends = [ended_with_usage(pub) for pub in pubs]
    traffic = loopback_bytes() - traffic_before
    ended(sub, "cyclone_subscriber")
    received = messages(out)
    rows = {}
    for board, start, (sent, cpu, rss) in zip(boards, started, ends):
        imu = received.get(board + "/imu/data", [])
        stamps = [m["stamp_ns"] for m in imu]
        span = (stamps[-1] - stamps[0]) / 1e9 if len(stamps) > 1 else 0.0
        rows[board] = {"published": sent, "messages": len(imu),
                       "rate_hz": round((len(stamps) - 1) / span, 2) if span else 0.0,
                       "first_sample_s": round((imu[0]["receipt_ns"] - start) / 1e9, 3) if imu else None,
                       "cpu_share_of_a_core": round(cpu / seconds, 4), "peak_rss_kib": rss}
    discovery = received.get("ros_discovery_info", [])
    return {"measurement": "many_boards", "boards_count": count, "seconds": seconds, "boards": rows,
            "ros_discovery_info_messages": len(discovery),
            "nodes_announced": len({(n["namespace"], n["name"]) for m in discovery for n in m["nodes"]}),
            "loopback_bytes": traffic}


def main():
    build, seconds, count, board_seconds = Path(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    with tempfile.TemporaryDirectory() as folder:
        for measure in (lambda: fast_dds(build, seconds, Path(folder)), lambda: python_recorder(seconds, Path(folder)),
                        lambda: many_boards(build, count, board_seconds, Path(folder))):
            print(json.dumps(measure()), flush=True)


if __name__ == "__main__":
    main()
