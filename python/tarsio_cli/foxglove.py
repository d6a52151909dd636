"""`tarsio foxglove`: the chip's samples live over the Foxglove WebSocket
protocol, for Foxglove's plot and 3D panels without ROS.

The topics and messages are those `tarsio record` writes (ROS 2 schemas,
CDR-encoded), and /tf carries the board's orientation as a transform from
`world` to the frame id, which the 3D panel draws. The server listens on
loopback unless --host says otherwise.
"""

import threading
import time

import tarsio
from tarsio_cli import bring_up, bus_options, foxglove_relay, options, record, records
from tarsio_cli.errors import CommandError, reader_started
from tarsio_cli.signals import sigterm_sets

PACKAGES = "the Foxglove SDK and the ROS 2 message support: pip install 'tarsio-bno055[foxglove]'"


class ChannelWriter:
    """What the recorder writes, on Foxglove channels instead of in a file:
    each message serialized to CDR against its ROS 2 definition."""

    def __init__(self, foxglove, serialize):
        self._foxglove = foxglove
        self._serialize = serialize
        self._channels = {}

    def register_msgdef(self, kind, definition):
        return kind, definition, self._serialize(kind, definition)[kind]

    def write_message(self, topic, schema, message, log_time, publish_time):
        del publish_time  # a live channel has the one time
        kind, definition, encode = schema
        channel = self._channels.get(topic)
        if channel is None:
            channel = self._foxglove.Channel(topic, message_encoding="cdr", schema=self._foxglove.Schema(
                name=kind, encoding="ros2msg", data=definition.encode()))
            self._channels[topic] = channel
        channel.log(encode(message), log_time=log_time)


class _Unbuffered:
    """The recorder flushes its file after each sample; a channel has nothing to flush."""

    def flush(self):
        pass


class LiveRecorder(record.Recorder):
    """The recorder's messages, and the board's orientation on /tf."""

    def __init__(self, imu, writer, args, transforms, messages):
        super().__init__(imu, writer, _Unbuffered(), args)
        self.fusion = records.gives_orientation(tarsio.OpMode.__members__[args.mode])
        self.frame_id = args.frame_id
        self._transforms = transforms
        self._messages = messages

    def _write_sample(self, sample, ns):
        super()._write_sample(sample, ns)
        if not self.fusion:
            return
        q = tarsio.to_enu_orientation(sample.quat)
        m = self._messages
        self._transforms.log(m.FrameTransform(
            timestamp=m.Timestamp(sec=ns // 1_000_000_000, nsec=ns % 1_000_000_000), parent_frame_id="world",
            child_frame_id=self.frame_id, translation=m.Vector3(x=0.0, y=0.0, z=0.0),
            rotation=m.Quaternion(x=q.x, y=q.y, z=q.z, w=q.w)), log_time=ns)


def run(args):
    try:
        import foxglove
        import foxglove.channels
        import foxglove.messages
        from mcap_ros2._dynamic import serialize_dynamic
    except ImportError:
        raise CommandError(f"tarsio foxglove needs {PACKAGES}") from None
    imu, _ = bring_up.start(args)
    try:
        server = foxglove.start_server(name="tarsio", host="127.0.0.1", port=0)
    except Exception as error:  # the SDK raises its own kinds
        raise CommandError(f"cannot start the Foxglove server: {error}") from None
    try:
        relay = foxglove_relay.Relay(args.host, args.port, server.port)
    except OSError as error:  # a port in use, an address not here
        server.stop()
        raise CommandError(f"cannot serve on {args.host}:{args.port}: {error.strerror or error}") from None
    recorder = LiveRecorder(imu, ChannelWriter(foxglove, serialize_dynamic), args,
                            foxglove.channels.FrameTransformChannel("/tf"), foxglove.messages)
    deadline = None if args.seconds is None else time.monotonic() + args.seconds + record.GRACE
    with sigterm_sets(threading.Event()) as stop:
        try:
            reader_started(imu, imu.start_async_reading(args.rate, recorder, pacing="rate", stamped=True))
            print(f"serving {bus_options.describe(args)} to Foxglove at ws://{args.host}:{relay.port} "
                  f"(in Foxglove: Open connection, Foxglove WebSocket)", flush=True)
            while not (stop.is_set() or recorder.done.is_set() or (deadline and time.monotonic() >= deadline)):
                stop.wait(0.25)
        except KeyboardInterrupt:
            pass
        finally:
            imu.stop_async_reading()
            relay.stop()
            server.stop()
    print(f"served {recorder.samples} samples")


def add_parser(command):
    """The subcommand and its options; `command` makes it with the bus options."""
    f = command("foxglove", run, "Serve the chip's samples live to Foxglove (WebSocket protocol, ROS 2 messages).",
                mode=True, profile=True)
    f.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default: 127.0.0.1, this machine only; 0.0.0.0 for every interface)")
    f.add_argument("--port", type=options.port, default=8765, help="port to listen on (default: 8765, Foxglove's own; 0 picks one)")
    options.add_rate(f, 100.0)
    options.add_shared(f, "seconds", shown_default="at Ctrl-C")
    options.add_shared(f, "frame-id", default="imu_link")
    f.set_defaults(count=None)
    record.add_covariance_options(f)
    return f
