"""The spectrum of the gyroscope's z rate at 1 kHz, from a stream of raw
samples in AMG mode on a simulated board turned by hand.

    python examples/gyro_spectrum.py [SECONDS]
"""

import sys

import numpy

import tarsio

seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 4.0
imu = tarsio.BNO055.simulated(tarsio.SimulatedChip(motion="hand"))
if not imu.begin(tarsio.OpMode.AMG):
    raise SystemExit("the chip did not come up")

batches: list[tarsio.Batch] = []
with imu.stream(1000.0, kind="raw") as stream:
    while sum(len(b) for b in batches) < seconds * 1000:
        batches.append(stream.read(timeout=1.0))  # whatever arrived since the last read
    dropped = stream.dropped

records = numpy.concatenate([numpy.asarray(b) for b in batches])  # time_ns, accel, mag, gyro
rate = records["gyro"][:, 2]  # rad/s about z
step = numpy.diff(records["time_ns"]).mean() / 1e9
spectrum = numpy.abs(numpy.fft.rfft(rate - rate.mean()))
frequencies = numpy.fft.rfftfreq(len(rate), step)
peak = frequencies[spectrum[1:].argmax() + 1]
print(f"{len(rate)} samples at {1 / step:.0f} Hz, {dropped} dropped; strongest turn at {peak:.3f} Hz")
