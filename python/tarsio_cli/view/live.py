"""The chip's latest state for the page: every sample from the polling reader,
with the calibration levels and the counters polled beside it."""

import collections
import threading
import time

import tarsio
from tarsio_cli import calibrate, counters, records

# How often the calibration levels and the counters are read.
STATUS_INTERVAL = 0.25
# Samples within this window make the measured rate.
RATE_WINDOW = 2.0


class Live:
    """The latest sample as the JSON interface gives it, and a way to wait for the next."""

    def __init__(self, imu, rate, mode, source, replay_ended=lambda: False):
        self.imu = imu
        self.rate = rate
        self.mode = tarsio.OpMode.__members__[mode]
        # What the page's header names: the mode, whether it gives an
        # orientation, and where the samples come from.
        self._identity = {"mode": mode, "orientation": records.gives_orientation(self.mode), "source": source}
        self._replay_ended = replay_ended
        self._placement = "P1"  # the chip's own after a reset, and what bring-up writes
        self._placing = threading.Lock()  # one placement change at a time, chip and name together
        self._changed = threading.Condition()
        self._latest = None
        self._sequence = 0
        self._last_arrival = None
        self._arrivals = collections.deque()
        self._status = {"calibration": None, "diagnostics": None}
        self._levels = None  # the last CalibrationStatus read, for the coach
        self._coach = tarsio.CalibrationCoach()  # fed on the reader's thread only
        self._closed = False
        self._poller = threading.Thread(target=self._poll_status, name="tarsio-view-status", daemon=True)

    def start(self):
        self._poll_once()
        if not self.imu.start_async_reading(self.rate, self._on_sample, stamped=True):
            return False
        self._poller.start()
        return True

    def close(self):
        with self._changed:
            self._closed = True
            self._changed.notify_all()
        self.imu.stop_async_reading()
        if self._poller.is_alive():
            self._poller.join()

    def silence_limit(self):
        """No sample for this long and the chip counts as not answering."""
        return max(1.0, 3.0 / self.rate)

    def answering(self):
        with self._changed:
            return self._last_arrival is not None and time.monotonic() - self._last_arrival < self.silence_limit()

    def state(self):
        """The latest sample, or None before the first."""
        with self._changed:
            return self._latest

    def status(self):
        """What the page shows while no sample comes."""
        with self._changed:
            return {"answering": False, **self._status, **self._identity, "placement": self._placement,
                    "rate_hz": self._rate_locked()}

    def wait_newer(self, sequence, timeout):
        """(sequence, sample) of a sample newer than `sequence`, or (sequence, None) after `timeout` or
        once closed."""
        with self._changed:
            self._changed.wait_for(lambda: self._closed or self._sequence > sequence, timeout)
            if self._closed or self._sequence <= sequence:
                return sequence, None
            return self._sequence, self._latest

    def set_placement(self, name):
        """Sets placement `name` ("P0" to "P7") on the chip in one step, and names it in the samples and the
        status from now on; two pages choosing at once leave the chip and the name at the same one."""
        with self._placing:
            placed = self.imu.set_placement(int(name[1:]))
            with self._changed:
                self._placement = name
        return placed

    @property
    def closed(self):
        with self._changed:
            return self._closed

    # Runs on the reader's thread, with the GIL; time_ns is when the sample's transfer completed.
    def _on_sample(self, time_ns, sample):
        now = time_ns / 1e9  # time.monotonic()'s clock
        entry = {"time": round(now, 6), **records.json_values(sample, records.FIELDS, self.mode)}
        self._coach.update(time_ns, sample)
        with self._changed:
            levels = self._levels
        if levels is not None:
            self._coach.set_levels(levels)
        coach = calibrate.coach_state(self._coach.progress(), None)
        del coach["levels"]  # the entry has the chip's levels as "calibration"
        entry["coach"] = coach
        with self._changed:
            self._arrivals.append(now)
            self._last_arrival = now
            entry.update(answering=True, placement=self._placement, rate_hz=self._rate_locked(), **self._status,
                         **self._identity)
            self._latest = entry
            self._sequence += 1
            self._changed.notify_all()

    def _rate_locked(self):
        now = time.monotonic()
        while self._arrivals and now - self._arrivals[0] > RATE_WINDOW:
            self._arrivals.popleft()
        if len(self._arrivals) < 2:
            return 0.0
        return round((len(self._arrivals) - 1) / (self._arrivals[-1] - self._arrivals[0]), 2)

    def _poll_once(self):
        levels = self.imu.get_calibration_status()
        status = {
            "calibration": None
            if levels is None
            else {"sys": levels.sys, "gyro": levels.gyro, "accel": levels.accel, "mag": levels.mag},
            "diagnostics": counters.counters(self.imu),
            "replay_ended": self._replay_ended(),
        }
        with self._changed:
            if status["calibration"] is None:
                status["calibration"] = self._status["calibration"]
            else:
                self._levels = levels
            self._status = status

    def _poll_status(self):
        while not self.closed:
            self._poll_once()
            with self._changed:
                self._changed.wait_for(lambda: self._closed, STATUS_INTERVAL)
