"""Samples under asyncio: a stream awaited in one task while another keeps
its own pace, on the simulated chip.

    python examples/stream_asyncio.py [SECONDS]
"""

import asyncio
import math
import sys

import tarsio


async def heartbeat(period: float) -> None:
    while True:
        await asyncio.sleep(period)
        print("heartbeat")


async def main(seconds: float) -> None:
    imu = tarsio.BNO055.simulated()
    if not imu.begin():
        raise SystemExit("the chip did not come up")
    beats = asyncio.create_task(heartbeat(0.5))
    loop = asyncio.get_running_loop()
    with imu.stream(100.0) as stream:
        loop.call_later(seconds, stream.close)  # the loop below ends once the stream closes
        async for batch in stream:
            time_ns, sample = batch[len(batch) - 1]
            print(f"{len(batch):3d} samples, the last at {time_ns / 1e9:.3f} s: heading {math.degrees(sample.euler.z):6.1f}°")
    beats.cancel()


asyncio.run(main(float(sys.argv[1]) if len(sys.argv) > 1 else 3.0))
