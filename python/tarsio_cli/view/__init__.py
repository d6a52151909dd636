"""`tarsio view`: a live page of the chip, served from this machine.

The page shows the board in 3D turning with the chip's quaternion, the
Euler angles, the calibration levels, rolling plots of the raw sensors and
the counters, and lets the user save and load the calibration and try the
eight mounting placements. Its first line on standard output is the page's
address with its access token.
"""

import os
import secrets
import sys
import threading

import tarsio
from tarsio_cli import bring_up, bus_options, options
from tarsio_cli.errors import CommandError, reader_started
from tarsio_cli.signals import stops_set
from tarsio_cli.view import assets
from tarsio_cli.view.live import Live


def default_calibration_file():
    config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(config, "tarsio", "imu.cal")


class Calibration:
    """The page's save and load buttons, on one file."""

    def __init__(self, imu, path, make_directory):
        self.imu = imu
        self.path = path
        self.make_directory = make_directory
        self.lock = threading.Lock()

    def _result(self, operation, done):
        with self.lock:
            self.imu.clear_last_error()
            ok = operation()
            error = self.imu.last_error().message
        return {"ok": bool(ok), "message": done if ok else (error or "it failed"), "file": self.path}

    def save(self, force=False):
        """Saves the profile; one that is not complete replaces no file that is there unless `force`, and the
        answer then says `kept`, so that the page can ask."""
        if self.make_directory:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
        levels = self.imu.get_calibration_status()
        answer = self._result(lambda: self.imu.save_calibration_profile(self.path, force), f"saved to {self.path}")
        answer["kept"] = not answer["ok"] and self.imu.last_error().code == tarsio.ErrorCode.CalibrationFile and \
            os.path.exists(self.path) and levels is not None and not levels.is_fully_calibrated()
        if answer["ok"] and levels is not None and not levels.is_fully_calibrated():
            answer["warning"] = (f"the profile is not complete (sys {levels.sys}, gyro {levels.gyro}, accel "
                                 f"{levels.accel}, mag {levels.mag}): save again once all four are 3")
        return answer

    def load(self):
        if not os.path.exists(self.path):
            return {"ok": False, "message": f"no calibration saved yet at {self.path}: save one first", "file": self.path}
        return self._result(lambda: self.imu.load_calibration_file(self.path), f"loaded from {self.path}")


def start(args):
    """The device brought up, its reader running and the server bound; not yet serving."""
    libraries = assets.find(args.assets)
    imu, _ = bring_up.start(args)
    path = args.calibration_file or default_calibration_file()
    if os.path.exists(path):  # the page's profile, written to the chip at the start as tarsio-ros2 does
        imu.load_calibration_file(path)  # one that is no profile says why on standard error; the page still serves
    live = Live(imu, args.rate, args.mode, bus_options.describe(args), bring_up.replay_end(args))
    reader_started(imu, live.start())
    calibration = Calibration(imu, path, make_directory=args.calibration_file is None)
    token = secrets.token_urlsafe(24)
    from tarsio_cli.view import server  # the HTTP machinery, only for this subcommand

    try:
        return server.ViewServer(args.host, args.port, token, live, calibration, libraries)
    except OSError as error:
        live.close()
        raise CommandError(f"cannot serve on {args.host} port {args.port}: {error.strerror}") from None


def serve(httpd, stop):
    """Serves until `stop` is set, then closes the port and stops the reader."""
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.1}, name="tarsio-view")
    thread.start()
    try:
        stop.wait()
    finally:
        httpd.live.close()
        httpd.shutdown()
        thread.join()
        httpd.server_close()


def run(args):
    import webbrowser

    from tarsio_cli.view import addresses, server

    httpd = start(args)
    url = httpd.url()
    print(url, flush=True)
    if server.is_wildcard(args.host):  # where other machines reach it
        for address in addresses.interface_addresses():
            print(httpd.url(address), flush=True)
    if not server.is_loopback(args.host):
        print(f"tarsio: warning: the page is reachable from the network on {args.host} port {httpd.port} "
              "(it still needs the token)", file=sys.stderr, flush=True)
    if not args.no_browser and (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        threading.Thread(target=webbrowser.open, args=(url,), daemon=True).start()
    with stops_set(threading.Event()) as stop:  # returns once the page has closed and the reader stopped
        waiter = threading.Thread(target=serve, args=(httpd, stop))
        waiter.start()
        waiter.join()


def add_parser(command):
    """The subcommand and its options; `command` makes it with the bus options."""
    v = command("view", run, "Serve a live page of the chip: the board in 3D, calibration, plots, placement.",
                mode=True)
    v.add_argument("--host", default="127.0.0.1", help="address to serve on (default: 127.0.0.1, this machine only)")
    v.add_argument("--port", type=options.port, default=8055, help="port to serve on; 0 picks a free one (default: 8055)")
    options.add_rate(v, 50.0)
    v.add_argument("--calibration-file", metavar="FILE",
                   help="what the page's buttons save and load, and loaded at the start if it is there "
                   "(default: $XDG_CONFIG_HOME/tarsio/imu.cal, or ~/.config/tarsio/imu.cal)")
    v.set_defaults(load_profile=False)  # loaded above where it is there: the page may save it first
    v.add_argument("--assets", metavar="DIR", default=assets.DEFAULT_ROOT,
                   help="where three.js and Chart.js are (default: %(default)s)")
    v.add_argument("--no-browser", action="store_true", help="do not open a browser")
    return v
