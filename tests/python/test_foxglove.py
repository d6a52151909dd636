"""`tarsio foxglove` seen from a Foxglove WebSocket client: the channels it
advertises and the messages a subscription receives, decoded against the
schemas it sends."""

import asyncio
import json
import math
import struct
import subprocess
import sys

import pytest

# The protocol's name as the Foxglove app offers it, and as older clients do.
SUBPROTOCOLS = ["foxglove.sdk.v1", "foxglove.websocket.v1"]
MESSAGE_DATA = 0x01  # binary opcode: subscription id u32, log time u64, payload


def serve(*options, where=("--simulated",), source="the simulated chip (seed 0)"):
    """The server of the chip at `where`, once it has said where it listens."""
    process = subprocess.Popen([sys.executable, "-m", "tarsio_cli", "foxglove", *where, "--port", "0", *options],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    assert line.startswith(f"serving {source} to Foxglove at ws://127.0.0.1:"), process.stderr.read()
    return process, line.split(" to Foxglove at ")[1].split(" ")[0]


async def receive(url, topics, count, subprotocol=SUBPROTOCOLS[0]):
    """`count` messages of each topic, decoded, and the advertised channels."""
    import websockets
    from mcap_ros2._dynamic import generate_dynamic

    async with websockets.connect(url, subprotocols=[subprotocol]) as ws:
        channels = {}
        while not set(topics) <= {c["topic"] for c in channels.values()}:
            message = json.loads(await ws.recv())
            if message["op"] == "advertise":
                channels.update({c["id"]: c for c in message["channels"]})
        by_topic = {c["topic"]: c for c in channels.values()}
        subscriptions = [{"id": i, "channelId": by_topic[t]["id"]} for i, t in enumerate(topics)]
        await ws.send(json.dumps({"op": "subscribe", "subscriptions": subscriptions}))
        decoders = {i: generate_dynamic(by_topic[t]["schemaName"], by_topic[t]["schema"])[by_topic[t]["schemaName"]]
                    for i, t in enumerate(topics) if by_topic[t]["encoding"] == "cdr"}
        received = {t: [] for t in topics}
        while any(len(v) < count for v in received.values()):
            frame = await ws.recv()
            if isinstance(frame, str) or frame[0] != MESSAGE_DATA:
                continue
            subscription, log_time = struct.unpack_from("<IQ", frame, 1)
            payload = frame[13:]
            decoded = decoders[subscription](payload) if subscription in decoders else payload
            received[topics[subscription]].append((log_time, decoded))
        return by_topic, received


@pytest.mark.parametrize("subprotocol", SUBPROTOCOLS)
def test_a_foxglove_client_sees_the_recorders_topics_live(subprotocol):
    pytest.importorskip("foxglove")
    pytest.importorskip("websockets")
    pytest.importorskip("mcap_ros2._dynamic")
    process, url = serve("--seconds", "20", "--frame-id", "board")
    try:
        topics = ["/imu/data", "/imu/mag", "/imu/temp", "/tf"]
        channels, received = asyncio.run(asyncio.wait_for(receive(url, topics, 20, subprotocol), timeout=15))
    finally:
        process.terminate()
        out, err = process.communicate(timeout=10)
    assert process.returncode == 0 and err == "" and out.startswith("served ")
    assert channels["/imu/data"]["schemaName"] == "sensor_msgs/msg/Imu"
    assert channels["/imu/data"]["schemaEncoding"] == "ros2msg"
    assert channels["/tf"]["encoding"] == "protobuf"  # Foxglove's own FrameTransform, for the 3D panel
    imu = [m for _, m in received["/imu/data"]]
    assert all(m.header.frame_id == "board" for m in imu)
    assert all(math.isclose(math.hypot(m.orientation.x, m.orientation.y, m.orientation.z, m.orientation.w), 1.0,
                            abs_tol=1e-6) and m.linear_acceleration.z > 9.0 for m in imu)
    times = [t for t, _ in received["/imu/data"]]
    assert all(b > a for a, b in zip(times, times[1:]))
    assert all(20e-6 < math.hypot(m.magnetic_field.x, m.magnetic_field.y, m.magnetic_field.z) < 70e-6
               for _, m in received["/imu/mag"])
