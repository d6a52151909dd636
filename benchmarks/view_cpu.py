"""CPU use of `tarsio view` on the simulated chip: the server process's user
and system time over a stretch of serving, with one page's event stream
read the whole time, as a share of one core.

    python view_cpu.py [SECONDS] [RATE]
"""

import http.client
import json
import os
import subprocess
import sys
import threading
import time
import urllib.parse


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    rate = sys.argv[2] if len(sys.argv) > 2 else "50"
    view = subprocess.Popen([sys.executable, "-m", "tarsio_cli", "view", "--simulated", "--motion", "hand",
                             "--no-browser", "--port", "0", "--rate", rate], stdout=subprocess.PIPE, text=True)
    url = urllib.parse.urlsplit(view.stdout.readline().strip())
    received = [0]

    def read_events():
        connection = http.client.HTTPConnection("127.0.0.1", url.port, timeout=10)
        connection.request("GET", "/events?" + url.query)
        response = connection.getresponse()
        while True:
            line = response.fp.readline()
            if not line:
                return
            received[0] += line.startswith(b"data: ")

    threading.Thread(target=read_events, daemon=True).start()
    time.sleep(2.0)  # bring-up and the first samples
    start_cpu, start, start_received = cpu_seconds(view.pid), time.monotonic(), received[0]
    time.sleep(seconds)
    used, elapsed = cpu_seconds(view.pid) - start_cpu, time.monotonic() - start
    events = received[0] - start_received
    view.terminate()
    view.wait(timeout=30)
    print(json.dumps({"rate_hz": float(rate), "seconds": round(elapsed, 2), "events_per_s": round(events / elapsed, 2),
                      "cpu_share_of_one_core": round(used / elapsed, 4)}))


if __name__ == "__main__":
    main()
