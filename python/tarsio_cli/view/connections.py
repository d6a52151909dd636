"""The view server's connections, bounded in number and in time.

A new connection holds no thread until its request head has arrived whole:
one selector thread reads the heads of all of them, closes a head that has
not arrived within HEAD_TIMEOUT or grows beyond MAX_HEAD, and, with
MAX_PENDING waiting, lets the oldest go for a new one. Whole heads go to a
pool of MAX_WORKERS threads; with MAX_QUEUED waiting for one, a request is
answered 503 at once. So half-requests, however many, cost a socket each
for a few seconds and never a thread, and a token holder is still served.

The standard library's selectors and a thread pool rather than asyncio: the
handlers stay the blocking http.server ones, which call the driver (whose
calls block) and stream events, and a board needs no dependency for it.
"""

import collections
import concurrent.futures
import io
import resource
import selectors
import socket
import threading
import time

HEAD_TIMEOUT = 5.0  # seconds for a request head to arrive whole
MAX_HEAD = 16384  # bytes of a request head: its line and header lines
MAX_PENDING = 4096  # connections whose head is still arriving
MAX_WORKERS = 32  # threads that answer requests (event streams among them)
MAX_QUEUED = 64  # whole requests waiting for one of them
BUSY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 38\r\n"
        b"Connection: close\r\n\r\n{\"error\": \"the server is busy, retry\"}")
TOO_LARGE = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def raise_descriptor_limit(wanted=MAX_PENDING + 2 * MAX_WORKERS + 64):
    """Room for every pending connection: the soft limit raised towards the hard one."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


class PrefixedSocket(io.RawIOBase):
    """A connection's bytes with the head already read put back in front."""

    def __init__(self, head, connection):
        self._head = memoryview(head)
        self._connection = connection

    def readable(self):
        return True

    def readinto(self, buffer):
        if self._head:
            n = min(len(buffer), len(self._head))
            buffer[:n] = self._head[:n]
            self._head = self._head[n:]
            return n
        return self._connection.recv_into(buffer)


def _close(connection):
    try:
        connection.close()
    except OSError:
        pass


def _answer_and_close(connection, answer):
    try:
        connection.setblocking(False)
        connection.send(answer)  # a best effort: never waits for the client
    except OSError:
        pass
    _close(connection)


class ConnectionGate:
    """Takes each accepted connection, and calls `serve(connection, address,
    head)` on a pool thread once its request head is whole."""

    def __init__(self, serve):
        self._serve = serve
        self._selector = selectors.DefaultSelector()
        self._pending = collections.OrderedDict()  # connection: (address, head, deadline), oldest first
        self._lock = threading.Lock()
        self._queued = 0  # whole requests not yet finished by a worker
        self._workers = concurrent.futures.ThreadPoolExecutor(MAX_WORKERS, thread_name_prefix="tarsio-view")
        self._wakeup, self._wakeup_in = socket.socketpair()
        self._wakeup.setblocking(False)
        self._selector.register(self._wakeup, selectors.EVENT_READ)
        self._new = collections.deque()
        self._closed = False
        self._thread = threading.Thread(target=self._run, name="tarsio-view-heads", daemon=True)
        self._thread.start()

    def admit(self, connection, address):
        """From the accepting thread: the head is read by the gate's own."""
        self._new.append((connection, address))
        try:
            self._wakeup_in.send(b"\0")
        except (BlockingIOError, OSError):
            pass  # a wake-up is on its way already

    def close(self):
        self._closed = True
        self._wakeup_in.send(b"\0")
        self._thread.join()
        self._workers.shutdown(wait=False, cancel_futures=True)
        for connection in list(self._pending):
            _close(connection)
        self._selector.close()
        _close(self._wakeup)
        _close(self._wakeup_in)

    @property
    def pending(self):
        return len(self._pending)

    def _run(self):
        while not self._closed:
            for key, _ in self._selector.select(timeout=0.25):
                if key.fileobj is self._wakeup:
                    self._drain_wakeups()
                else:
                    self._read_head(key.fileobj)
            self._take_new()
            self._expire(time.monotonic())

    def _drain_wakeups(self):
        try:
            while self._wakeup.recv(4096):
                pass
        except BlockingIOError:
            pass

    def _take_new(self):
        while self._new:
            connection, address = self._new.popleft()
            if len(self._pending) >= MAX_PENDING:  # the oldest half-request goes for the new one
                oldest, _ = self._pending.popitem(last=False)
                self._selector.unregister(oldest)
                _close(oldest)
            connection.setblocking(False)
            self._pending[connection] = (address, bytearray(), time.monotonic() + HEAD_TIMEOUT)
            self._selector.register(connection, selectors.EVENT_READ)

    def _read_head(self, connection):
        address, head, deadline = self._pending[connection]
        try:
            chunk = connection.recv(4096)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self._forget(connection)
            _close(connection)
            return
        head += chunk
        if b"\r\n\r\n" in head:
            self._forget(connection)
            self._dispatch(connection, address, bytes(head))
        elif len(head) > MAX_HEAD:
            self._forget(connection)
            _answer_and_close(connection, TOO_LARGE)

    def _forget(self, connection):
        self._selector.unregister(connection)
        del self._pending[connection]

    def _expire(self, now):
        late = [connection for connection, (_, _, deadline) in self._pending.items() if deadline <= now]
        for connection in late:
            self._forget(connection)
            _close(connection)

    def _dispatch(self, connection, address, head):
        with self._lock:
            if self._queued >= MAX_WORKERS + MAX_QUEUED:
                busy = True
            else:
                busy = False
                self._queued += 1
        if busy:
            _answer_and_close(connection, BUSY)
            return
        connection.setblocking(True)
        self._workers.submit(self._serve_and_count, connection, address, head)

    def _serve_and_count(self, connection, address, head):
        try:
            self._serve(connection, address, head)
        finally:
            with self._lock:
                self._queued -= 1
