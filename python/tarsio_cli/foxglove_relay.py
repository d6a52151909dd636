"""The port Foxglove clients connect to: a WebSocket front that takes the
protocol under both its names, foxglove.sdk.v1 (the Foxglove app, the SDK's
server) and foxglove.websocket.v1 (older clients, which the SDK's server
refuses with HTTP 400), and relays every frame, unchanged, to the SDK's
server on a loopback port of its own."""

import asyncio
import threading

SDK_SUBPROTOCOL = "foxglove.sdk.v1"
SUBPROTOCOLS = [SDK_SUBPROTOCOL, "foxglove.websocket.v1"]


# A closing peer gets a second for its closing handshake, not websockets' ten:
# a relay that stops never waits longer for it.
CLOSE_TIMEOUT = 1.0


async def _pump(source, sink):
    """Every frame of `source` to `sink`, until either is closed."""
    from websockets.exceptions import ConnectionClosed

    try:
        async for frame in source:
            await sink.send(frame)
    except ConnectionClosed:
        pass


class Relay:
    """Listens on host:port (0 picks one, `port` says which) on a thread of its own until stop()."""

    def __init__(self, host, port, upstream_port):
        self._upstream = f"ws://127.0.0.1:{upstream_port}"
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="foxglove relay", daemon=True)
        self._thread.start()
        try:
            self._server = asyncio.run_coroutine_threadsafe(self._listen(host, port), self._loop).result()
        except BaseException:  # OSError for a port in use or an address not here
            self._end_loop()
            raise
        self.port = self._server.sockets[0].getsockname()[1]

    async def _listen(self, host, port):
        from websockets.asyncio.server import serve

        return await serve(self._relay, host, port, subprotocols=SUBPROTOCOLS, compression=None, max_size=None,
                           close_timeout=CLOSE_TIMEOUT)

    async def _relay(self, client):
        from websockets.asyncio.client import connect
        from websockets.exceptions import ConnectionClosed

        try:
            async with connect(self._upstream, subprotocols=[SDK_SUBPROTOCOL], compression=None,
                               max_size=None, close_timeout=CLOSE_TIMEOUT) as server:
                both = [asyncio.create_task(_pump(client, server)), asyncio.create_task(_pump(server, client))]
                _, pending = await asyncio.wait(both, return_when=asyncio.FIRST_COMPLETED)
                for task in pending:
                    task.cancel()
                await asyncio.gather(*both, return_exceptions=True)  # each task's end taken, none left to log
        except (ConnectionClosed, OSError):
            pass  # either side went away: the other is closed with it

    def stop(self):
        async def close():
            self._server.close()
            await self._server.wait_closed()

        asyncio.run_coroutine_threadsafe(close(), self._loop).result(timeout=10)
        self._end_loop()

    def _end_loop(self):
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=10)
        self._loop.close()
