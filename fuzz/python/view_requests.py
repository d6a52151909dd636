"""Requests of any content to the live page's handler, on a served
simulated chip: each is answered or the connection ends, and nothing else
escapes the handler. "@PORT@" and "@TOKEN@" in an input stand for the
server's port and token, so that inputs can pass the checks."""

import os
import socket
import sys
import tempfile

import atheris

with atheris.instrument_imports():
    from tarsio_cli import main
    from tarsio_cli.view import server
    import tarsio_cli.view as view

HTTPD = None


def served():
    global HTTPD
    if HTTPD is None:
        cal = os.path.join(tempfile.mkdtemp(prefix="tarsio-fuzz-"), "imu.cal")
        HTTPD = view.start(main.parse(["view", "--simulated", "--port", "0", "--calibration-file", cal]))
    return HTTPD


def one_input(data):
    httpd = served()
    data = data.replace(b"@PORT@", str(httpd.port).encode()).replace(b"@TOKEN@", httpd.token.encode())
    end = data.find(b"\r\n\r\n")
    head, body = (data, b"") if end < 0 else (data[:end + 4], data[end + 4:])
    if end < 0:
        head += b"\r\n\r\n"  # the gate hands on only whole heads
    ours, theirs = socket.socketpair()
    try:
        theirs.sendall(body[:65536])
        theirs.close()  # the client is gone once its request is sent: streams end
        server.Handler((ours, head), ("127.0.0.1", 1), httpd)
    except ConnectionError:
        pass  # writing to the client that left
    finally:
        ours.close()
        theirs.close()


if __name__ == "__main__":
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()
