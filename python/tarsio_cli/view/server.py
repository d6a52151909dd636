"""The view's HTTP server: the page, its libraries, the JSON interface and
server-sent events, for holders of the token only.

Every request needs the token: `?token=` in the address (the page, its
files, the event stream), or `Authorization: Bearer` (the page's own
requests, and the only way for a POST). A request whose Host is not the
address served is refused (DNS rebinding), and so is a POST whose Origin is
another site's.
"""

import hmac
import http.server
import io
import ipaddress
import json
import os
import socket
import sys
import threading
import urllib.parse

from tarsio_cli.view import connections

STATIC = os.path.join(os.path.dirname(__file__), "static")
PAGE_FILES = {"view.js": "text/javascript", "view.css": "text/css"}
MAX_BODY = 4096
HEARTBEAT = 1.0  # seconds between status events while no sample comes
KEEP_ALIVE_TIMEOUT = 10.0  # seconds a kept-alive connection may wait between requests
MAX_EVENT_STREAMS = 8  # at once; each holds one of the gate's workers
PLACEMENTS = [f"P{i}" for i in range(8)]


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def is_wildcard(host):
    return host in ("", "0.0.0.0", "::")


def split_host(header):
    """(name, port) of a Host header, without brackets; port None when absent."""
    if header.startswith("["):
        end = header.find("]")
        if end < 0:
            return header, None
        rest = header[end + 1 :]
        return header[1:end], rest[1:] if rest.startswith(":") else None
    name, colon, port = header.rpartition(":")
    return (name, port) if colon and ":" not in name else (header, None)


class Refused(Exception):
    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason


class ViewServer(http.server.HTTPServer):
    """Accepts on one thread; connections.ConnectionGate reads the request
    heads and hands whole ones to its workers."""

    request_queue_size = 128
    gate = None  # until bound: a port that cannot be bound closes the server before it has one

    def __init__(self, host, port, token, live, calibration, libraries):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        super().__init__((host, port), Handler)
        self.token = token
        self.live = live
        self.calibration = calibration
        self.libraries = libraries  # URL name: file
        self.bound_host = host
        self.port = self.server_address[1]
        self.streams = 0
        self.streams_lock = threading.Lock()
        connections.raise_descriptor_limit()
        self.gate = connections.ConnectionGate(self._serve_connection)

    def process_request(self, request, client_address):
        self.gate.admit(request, client_address)

    def _serve_connection(self, connection, address, head):
        try:
            self.RequestHandlerClass((connection, head), address, self)
        except Exception:  # noqa: BLE001 - one line for whatever a request did
            self.handle_error(connection, address)
        finally:
            self.shutdown_request(connection)

    def server_close(self):
        if self.gate is not None:
            self.gate.close()
        super().server_close()

    def handle_error(self, request, client_address):
        """A browser that went away is no error; anything else is one line, not a traceback."""
        error = sys.exc_info()[1]
        if isinstance(error, ConnectionError):
            return
        print(f"tarsio: error: a request from {client_address[0]} failed: {error!r}", file=sys.stderr, flush=True)

    def url(self, address=None):
        """The page's address with its token; on all addresses, at `address` (default: this machine's loopback)."""
        shown = address or ("127.0.0.1" if is_wildcard(self.bound_host) else self.bound_host)
        if ":" in shown:
            shown = f"[{shown}]"
        return f"http://{shown}:{self.port}/?token={self.token}"

    def host_allowed(self, header):
        """Whether a request's Host names this server: its own address, or
        on loopback any loopback name; on all addresses, any address literal."""
        name, port = split_host(header)
        if not name or port != str(self.port):
            return False
        if is_wildcard(self.bound_host):
            return name == "localhost" or _is_address(name)
        if is_loopback(self.bound_host):
            return is_loopback(name)
        return name == self.bound_host


def _only_keys(body, known):
    unknown = sorted(set(body) - set(known))
    if unknown:
        raise Refused(400, f"unknown keys in the body: {', '.join(unknown)}")


def _is_address(name):
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return False


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "tarsio-view"
    protocol_version = "HTTP/1.1"
    timeout = KEEP_ALIVE_TIMEOUT

    def setup(self):
        """The request comes with its head already read by the gate, which is read again first."""
        connection, head = self.request
        self.request = connection
        super().setup()
        self.rfile = io.BufferedReader(connections.PrefixedSocket(head, connection))

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass  # requests are not the user's business; the driver's messages are

    # ---- checks ----

    def _path(self):
        return urllib.parse.urlsplit(self.path)

    def _query_token(self):
        return urllib.parse.parse_qs(self._path().query).get("token", [""])[0]

    def _header_token(self):
        scheme, _, value = self.headers.get("Authorization", "").partition(" ")
        return value.strip() if scheme.lower() == "bearer" else ""

    def _check(self, post):
        if not self.server.host_allowed(self.headers.get("Host", "")):
            raise Refused(403, "this server does not serve that host")
        token = self._header_token() if post else (self._header_token() or self._query_token())
        if post and not token and self._query_token():
            raise Refused(403, "a POST takes its token in the Authorization header (Bearer), not in the address")
        if not hmac.compare_digest(token.encode(), self.server.token.encode()):
            raise Refused(403, "a valid token is needed: the one in the address tarsio view printed "
                               "(?token= in the address, or the Authorization header: Bearer)")
        origin = self.headers.get("Origin")
        if post and origin is not None and origin != f"http://{self.headers['Host']}":
            raise Refused(403, "requests from another site are refused")

    # ---- answers ----

    def _send(self, status, body, content_type, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def _json(self, status, value):
        self._send(status, json.dumps(value).encode(), "application/json")

    def send_error(self, code, message=None, explain=None):
        """The base class's errors (a bad request line, a method it has no
        handler for) as JSON, like every other answer; a method other than
        GET and POST is 405 with the methods there are."""
        if code == 501:
            refused, extra = Refused(405, f"{self.command} is not served here; use GET or POST"), [("Allow", "GET, POST")]
        else:
            refused, extra = Refused(code, message or explain or "bad request"), []
        self.close_connection = True
        self._send(refused.status, json.dumps({"error": refused.reason}).encode(), "application/json",
                   [("Connection", "close"), *extra])

    def _refuse(self, refused):
        """The refusal, and the connection closed: what is left unread of the
        request (a POST's body) must not be taken for the next one."""
        self.close_connection = True
        self._send(refused.status, json.dumps({"error": refused.reason}).encode(), "application/json",
                   [("Connection", "close")])

    def do_GET(self):  # noqa: N802 - the base class's name
        try:
            self._check(post=False)
        except Refused as refused:
            return self._refuse(refused)
        path = self._path().path
        if path == "/":
            return self._page()
        if path == "/state":
            state = self.server.live.state()
            return self._json(200, state if state is not None else self.server.live.status())
        if path == "/events":
            return self._events()
        name = path.rsplit("/", 1)[-1]
        if path == f"/static/{name}" and name in PAGE_FILES:
            return self._file(os.path.join(STATIC, name), PAGE_FILES[name])
        if path == f"/lib/{name}" and name in self.server.libraries:
            return self._file(self.server.libraries[name], "text/javascript")
        self._json(404, {"error": "no such page"})

    def do_POST(self):  # noqa: N802 - the base class's name
        try:
            self._check(post=True)
            body = self._body()
            path = self._path().path
            if path == "/calibration/save":
                _only_keys(body, ("force",))
                force = body.get("force", False)
                if not isinstance(force, bool):
                    raise Refused(400, "force must be true or false")
                return self._json(200, self.server.calibration.save(force))
            if path == "/calibration/load":
                _only_keys(body, ())
                return self._json(200, self.server.calibration.load())
            if path == "/placement":
                _only_keys(body, ("placement",))
                return self._json(200, self._placement(body))
            self._json(404, {"error": "no such action"})
        except Refused as refused:
            self._refuse(refused)

    def _body(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            raise Refused(400, "bad Content-Length") from None
        if length < 0:
            raise Refused(400, "bad Content-Length")
        if length > MAX_BODY:
            raise Refused(400, "the request body is too long")
        raw = self.rfile.read(length) if length else b""
        if not raw:
            return {}
        try:
            value = json.loads(raw)
        except ValueError:
            raise Refused(400, "the body is not JSON") from None
        if not isinstance(value, dict):
            raise Refused(400, "the body is not a JSON object")
        return value

    def _placement(self, body):
        name = body.get("placement")
        if name not in PLACEMENTS:
            raise Refused(400, f"placement must be one of {', '.join(PLACEMENTS)}")
        if self.server.live.set_placement(name):
            return {"ok": True, "placement": name}
        return {"ok": False, "placement": name,
                "message": f"The chip did not take {name}: {self.server.live.imu.last_error().message}"}

    def _page(self):
        with open(os.path.join(STATIC, "index.html"), encoding="utf-8") as page:
            html = page.read().replace("{{token}}", urllib.parse.quote(self.server.token, safe=""))
        self._send(200, html.encode(), "text/html; charset=utf-8",
                   [("Content-Security-Policy", "default-src 'self'; img-src 'self' data:; style-src 'self'"),
                    ("Referrer-Policy", "no-referrer")])

    def _file(self, path, content_type):
        with open(path, "rb") as f:
            self._send(200, f.read(), content_type)

    def _events(self):
        """At most MAX_EVENT_STREAMS at once, each holding a worker while it lasts."""
        with self.server.streams_lock:
            busy = self.server.streams >= MAX_EVENT_STREAMS
            self.server.streams += 0 if busy else 1
        if busy:
            return self._refuse(Refused(503, "too many event streams; retry"))
        try:
            self._stream_events()
        finally:
            with self.server.streams_lock:
                self.server.streams -= 1

    def _stream_events(self):
        """One `data:` line per sample; a `status` event each second while none comes."""
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Connection", "close")  # it ends only when the connection does
        self.end_headers()
        live = self.server.live
        sequence = 0
        try:
            while not live.closed:
                sequence, sample = live.wait_newer(sequence, HEARTBEAT)
                if sample is not None:
                    self.wfile.write(b"data: " + json.dumps(sample).encode() + b"\n\n")
                elif not live.closed and not live.answering():
                    self.wfile.write(b"event: status\ndata: " + json.dumps(live.status()).encode() + b"\n\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, TimeoutError):
            pass  # the page went away, or stopped reading
        self.close_connection = True
