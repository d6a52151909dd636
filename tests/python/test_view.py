"""`tarsio view`: the page's server on the simulated chip, its JSON interface,
its refusals, and the page itself in a real browser (Debian's Chromium
driven by Playwright)."""

import contextlib
import http.client
import json
import os
import shutil
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

import tarsio

from helpers import wait_for
from tarsio_cli import view
from tarsio_cli.view import addresses
from tarsio_cli.main import parse

CHROMIUM = shutil.which("chromium")


@contextlib.contextmanager
def serving(tmp_path, motion, *more):
    """A view of a simulated chip with `motion` (or the chip options `more`), served on a free port in this process."""
    chip = list(more) or ["--simulated", "--motion", motion]
    args = parse(["view", *chip, "--port", "0", "--no-browser", "--calibration-file", str(tmp_path / "view.cal")])
    httpd = view.start(args)
    stop = threading.Event()
    thread = threading.Thread(target=view.serve, args=(httpd, stop))
    thread.start()
    try:
        yield httpd, args
    finally:
        stop.set()
        thread.join()
        args.stop_ticking()  # the view's ticker, which main() would stop


@pytest.fixture
def served(tmp_path):
    """A view of a chip turned by hand."""
    with serving(tmp_path, "hand") as served:
        yield served


class Client:
    def __init__(self, httpd):
        self.port = httpd.port
        self.token = httpd.token

    def request(self, method, path, body=None, token=True, headers=(), query_token=False):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        sent = dict(headers)
        if token and not query_token:
            sent.setdefault("Authorization", f"Bearer {self.token}")
        if query_token:
            path += ("&" if "?" in path else "?") + "token=" + urllib.parse.quote(self.token)
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        connection.request(method, path, body=data, headers=sent)
        response = connection.getresponse()
        payload = response.read()
        connection.close()
        return response.status, payload


def test_state_and_events_carry_the_documented_sample(served):
    httpd, _ = served
    client = Client(httpd)
    assert wait_for(lambda: httpd.live.state() is not None)
    status, body = client.request("GET", "/state")
    state = json.loads(body)
    assert status == 200
    # The keys carry their units, as the stream command's JSON does.
    assert set(state) >= {"time", "quat", "euler_deg", "accel_ms2", "linear_accel_ms2", "gravity_ms2", "gyro_dps",
                          "mag_ut", "temp_c", "calibration", "diagnostics", "placement", "rate_hz", "mode", "source",
                          "orientation", "replay_ended"}
    assert (state["mode"], state["orientation"], state["replay_ended"]) == ("NDOF", True, False)
    assert state["source"] == "the simulated chip (seed 0, turned by hand)"
    assert set(state["quat"]) == {"w", "x", "y", "z"} and abs(sum(c * c for c in state["quat"].values()) - 1) < 2e-3
    assert set(state["euler_deg"]) == {"heading", "roll", "pitch"} and 0 <= state["euler_deg"]["heading"] < 360
    assert set(state["gyro_dps"]) == {"x", "y", "z"}
    assert set(state["calibration"]) == {"sys", "gyro", "accel", "mag"} and state["placement"] == "P1"
    coach = state["coach"]  # the calibration coach, fed with every sample
    assert set(coach) == {"still", "still_seconds", "faces", "current_face", "mag_coverage", "mag_cells", "field_fit",
                          "disturbed", "advice"}
    assert set(coach["faces"]) == {"+x", "-x", "+y", "-y", "+z", "-z"} and 0 < coach["mag_coverage"] <= 1
    assert isinstance(coach["advice"], str) and coach["advice"]
    # The event stream: one JSON object per sample, at the chosen rate (50 Hz).
    connection = http.client.HTTPConnection("127.0.0.1", httpd.port, timeout=10)
    connection.request("GET", "/events?token=" + httpd.token)
    response = connection.getresponse()
    assert response.getheader("Content-Type") == "text/event-stream"
    assert response.getheader("Connection") == "close"
    times = []
    while len(times) < 30:
        line = response.fp.readline()
        if line.startswith(b"data: "):
            times.append(json.loads(line[6:])["time"])
    connection.close()
    assert times == sorted(times) and len(set(times)) == 30
    assert (times[-1] - times[0]) / 29 >= 0.015  # about 20 ms apart: not faster than asked


@pytest.mark.parametrize(
    "method, path, body, kwargs, status, reason",
    [
        ("GET", "/state", None, {"token": False}, 403, "the one in the address tarsio view printed"),
        ("GET", "/", None, {"token": False}, 403, "a valid token is needed"),
        ("GET", "/events", None, {"token": False}, 403, "a valid token is needed"),
        ("GET", "/state", None, {"headers": {"Authorization": "Bearer wrong"}, "token": False}, 403, "valid token"),
        ("POST", "/placement", {"placement": "P3"}, {"token": False}, 403, "a valid token is needed"),
        ("POST", "/placement", {"placement": "P3"}, {"token": False, "query_token": True}, 403,
         "in the Authorization header"),
        ("GET", "/state", None, {"headers": {"Host": "attacker.example:8055"}}, 403, "does not serve that host"),
        ("POST", "/placement", {"placement": "P3"}, {"headers": {"Origin": "http://attacker.example"}}, 403,
         "another site"),
        ("POST", "/placement", b"{not json", {}, 400, "not JSON"),
        ("POST", "/placement", {"placement": "P9"}, {}, 400, "placement must be one of"),
        ("POST", "/placement", [1, 2], {}, 400, "not a JSON object"),
        ("POST", "/placement", {"placement": "P3", "sign": "P1"}, {}, 400, "unknown keys in the body: sign"),
        ("POST", "/calibration/load", {"file": "/etc/passwd"}, {}, 400, "unknown keys in the body: file"),
        ("POST", "/placement", None, {"headers": {"Content-Length": "-5"}}, 400, "bad Content-Length"),
        ("PUT", "/placement", {"placement": "P3"}, {}, 405, "PUT is not served here"),
        ("OPTIONS", "/state", None, {}, 405, "OPTIONS is not served here"),
    ],
)
def test_refusals_leave_the_chip_untouched(served, method, path, body, kwargs, status, reason):
    httpd, args = served
    chip = args.simulated_chip
    before = (chip.peek(0, 0x41), chip.peek(0, 0x42))
    answer, payload = Client(httpd).request(method, path, body, **kwargs)
    assert answer == status
    assert reason in json.loads(payload)["error"]
    assert (chip.peek(0, 0x41), chip.peek(0, 0x42)) == before


def test_load_before_any_save_says_so(served):
    httpd, _ = served
    status, payload = Client(httpd).request("POST", "/calibration/load")
    answer = json.loads(payload)
    assert status == 200 and answer["ok"] is False
    assert answer["message"].startswith("no calibration saved yet at ") and "Failed" not in answer["message"]


def test_a_refusal_closes_the_connection_so_an_unread_body_is_never_a_request(served):
    httpd, args = served
    smuggled = (f"POST /placement HTTP/1.1\r\nHost: 127.0.0.1:{httpd.port}\r\nAuthorization: Bearer {httpd.token}\r\n"
                "Content-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"placement\": \"P3\"}").encode()
    refused = (f"POST /placement HTTP/1.1\r\nHost: 127.0.0.1:{httpd.port}\r\nContent-Length: {len(smuggled)}\r\n"
               "\r\n").encode() + smuggled  # no token: refused before its body is read
    with socket.create_connection(("127.0.0.1", httpd.port), timeout=10) as s:
        s.sendall(refused)
        answer = b""
        while chunk := s.recv(65536):  # the server closes: the loop ends
            answer += chunk
    assert answer.count(b"HTTP/1.1 ") == 1 and answer.startswith(b"HTTP/1.1 403")
    assert b"Connection: close" in answer
    assert (args.simulated_chip.peek(0, 0x41), args.simulated_chip.peek(0, 0x42)) == (0x24, 0x00)  # still P1


def test_thousands_of_half_requests_hold_no_thread_and_the_token_holder_is_served(served, monkeypatch):
    from tarsio_cli.view import connections

    httpd, _ = served
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 2200:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
    monkeypatch.setattr(connections, "HEAD_TIMEOUT", 60.0)  # all 2000 still pending, however slow the machine
    threads_idle = threading.active_count()
    half = []
    for _ in range(2000):
        s = socket.create_connection(("127.0.0.1", httpd.port), timeout=10)
        s.sendall(b"GET /state HTTP/1.1\r\nHost: 127.0")  # and nothing more
        half.append(s)
    try:
        assert wait_for(lambda: httpd.gate.pending == 2000)
        client = Client(httpd)
        for path in ("/", "/state"):
            assert client.request("GET", path)[0] == 200
        events = http.client.HTTPConnection("127.0.0.1", httpd.port, timeout=10)
        events.request("GET", "/events?token=" + httpd.token)
        assert events.getresponse().fp.readline().startswith((b"data: ", b"event: "))
        events.close()
        assert threading.active_count() <= threads_idle + connections.MAX_WORKERS + 1
        # A half-request is closed once its head is late.
        monkeypatch.setattr(connections, "HEAD_TIMEOUT", 1.0)
        late = socket.create_connection(("127.0.0.1", httpd.port), timeout=30)
        late.sendall(b"GET /state HTTP/1.1\r\n")
        start = time.monotonic()
        assert late.recv(1) == b""
        assert time.monotonic() - start >= 0.9
        late.close()
    finally:
        for s in half:
            s.close()
    assert wait_for(lambda: httpd.gate.pending == 0)  # the server saw every one go


def test_past_the_bound_event_streams_are_refused_with_503(served):
    from tarsio_cli.view import server

    httpd, _ = served
    streams = []  # the responses: each holds its stream's socket ("Connection: close")
    for _ in range(server.MAX_EVENT_STREAMS):
        c = http.client.HTTPConnection("127.0.0.1", httpd.port, timeout=10)
        c.request("GET", "/events?token=" + httpd.token)
        streams.append(c.getresponse())
        assert streams[-1].status == 200
    try:
        assert Client(httpd).request("GET", "/events", query_token=True)[0] == 503
        assert Client(httpd).request("GET", "/state")[0] == 200  # other requests still served
    finally:
        for response in streams:
            response.close()


def test_placement_and_calibration_actions(served, tmp_path):
    httpd, args = served
    client = Client(httpd)
    status, body = client.request("POST", "/placement", {"placement": "P3"},
                                  headers={"Origin": f"http://127.0.0.1:{httpd.port}"})
    assert (status, json.loads(body)) == (200, {"ok": True, "placement": "P3"})
    assert (args.simulated_chip.peek(0, 0x41), args.simulated_chip.peek(0, 0x42)) == (0x21, 0x02)
    assert wait_for(lambda: httpd.live.state()["placement"] == "P3")
    status, body = client.request("POST", "/calibration/save")
    answer = json.loads(body)
    assert status == 200 and answer["ok"], answer
    assert answer["warning"].startswith("the profile is not complete (sys "), answer  # a board on a desk
    assert (tmp_path / "view.cal").stat().st_size == 22
    status, body = client.request("POST", "/calibration/load")
    assert json.loads(body)["ok"]
    # A profile is there now: an incomplete one replaces it only when forced.
    good = bytes(range(22))
    (tmp_path / "view.cal").write_bytes(good)
    answer = json.loads(client.request("POST", "/calibration/save")[1])
    assert not answer["ok"] and answer["kept"] and "keeps the profile it holds" in answer["message"], answer
    assert (tmp_path / "view.cal").read_bytes() == good
    assert client.request("POST", "/calibration/save", {"force": "yes"})[0] == 400
    answer = json.loads(client.request("POST", "/calibration/save", {"force": True})[1])
    assert answer["ok"] and (tmp_path / "view.cal").read_bytes() != good, answer
    (tmp_path / "view.cal").write_bytes(b"short")
    status, body = client.request("POST", "/calibration/load")
    answer = json.loads(body)
    assert status == 200 and not answer["ok"] and "Invalid calibration file size" in answer["message"]


def test_placement_changes_under_the_pages_own_reader_cost_nothing(served):
    httpd, args = served
    live = httpd.live
    assert wait_for(lambda: live.state() is not None)
    before = live.imu.get_calibration_status()
    for name in ["P3", "P0", "P6", "P2", "P7", "P5", "P4", "P1"] * 2:
        status, _ = Client(httpd).request("POST", "/placement", {"placement": name})
        assert status == 200
    d = live.imu.get_diagnostics()
    assert (d.read_failures, d.write_failures, d.reconnect_attempts) == (0, 0, 0)
    after = live.imu.get_calibration_status()  # a reset would have sent every level back to 0
    assert all(getattr(after, level) >= getattr(before, level) for level in ("sys", "gyro", "accel", "mag"))
    assert (args.simulated_chip.peek(0, 0x41), args.simulated_chip.peek(0, 0x42)) == (0x24, 0x00)
    assert wait_for(lambda: live.state()["placement"] == "P1" and live.state()["diagnostics"]["reconnects"] == 0)


def test_the_command_prints_its_address_first_and_stops_on_sigterm():
    command = [sys.executable, "-m", "tarsio_cli", "view", "--simulated", "--motion", "hand", "--no-browser",
               "--port", "0"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = process.stdout.readline().strip()
    parts = urllib.parse.urlsplit(first)
    assert parts.scheme == "http" and parts.hostname == "127.0.0.1" and parts.path == "/"
    token = urllib.parse.parse_qs(parts.query)["token"][0]
    assert len(token) >= 24
    connection = http.client.HTTPConnection("127.0.0.1", parts.port, timeout=10)
    connection.request("GET", "/?token=" + token)
    assert connection.getresponse().status == 200
    connection.close()
    process.send_signal(signal.SIGTERM)
    _, err = process.communicate(timeout=30)
    assert process.returncode == 0, err
    assert "Traceback" not in err


class SlowToClose:
    """In place of the page's server: url() for run() to print, and a close that takes a while."""
    live = None

    def __init__(self):
        self.closed = threading.Event()

    def url(self, address=None):
        return "http://127.0.0.1:1/?token=t"


# Ctrl-C while the command waits for its server: the command returns only once the server has closed, the reader
# stopped with it. (Python 3.11 takes a KeyboardInterrupt inside Thread.join for the thread's end, and a command
# that went on to exit then could hang in the interpreter's finalization with the reader still running.)
def test_ctrl_c_returns_only_once_the_page_has_closed(monkeypatch):
    httpd = SlowToClose()

    def serve(httpd, stop):
        stop.wait()
        time.sleep(0.5)
        httpd.closed.set()

    monkeypatch.setattr(view, "start", lambda args: httpd)
    monkeypatch.setattr(view, "serve", serve)
    args = parse(["view", "--simulated", "--no-browser", "--port", "0"])
    # Ctrl-C as in a terminal, whatever the test runner's worker does with it.
    runners = signal.signal(signal.SIGINT, signal.default_int_handler)
    interrupt = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    interrupt.start()
    try:
        view.run(args)
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler  # Ctrl-C is Python's own again
    finally:
        interrupt.join()
        signal.signal(signal.SIGINT, runners)
    assert httpd.closed.is_set()


def test_serving_beyond_loopback_warns_and_still_needs_the_token():
    command = [sys.executable, "-m", "tarsio_cli", "view", "--simulated", "--no-browser", "--host", "0.0.0.0",
               "--port", "0"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    parts = urllib.parse.urlsplit(process.stdout.readline().strip())
    warning = process.stderr.readline()
    assert "reachable from the network" in warning and "still needs the token" in warning
    connection = http.client.HTTPConnection("127.0.0.1", parts.port, timeout=10)
    connection.request("GET", "/state")
    assert connection.getresponse().status == 403
    connection.close()
    # Then the addresses other machines reach it at, one per interface.
    others = [urllib.parse.urlsplit(process.stdout.readline().strip()) for _ in addresses.interface_addresses()]
    assert [u.hostname for u in others] == addresses.interface_addresses()
    assert all(u.port == parts.port and u.query == parts.query for u in others)
    process.send_signal(signal.SIGTERM)
    out, _ = process.communicate(timeout=30)
    assert process.returncode == 0 and out == ""


def test_missing_libraries_are_named(capsys, tmp_path):
    from tarsio_cli.main import main

    assert main(["view", "--simulated", "--no-browser", "--assets", str(tmp_path)]) == 1
    assert "install Debian's libjs-three libjs-chart.js" in capsys.readouterr().err


# ---- in a real browser ----


@contextlib.contextmanager
def browsing(httpd, width=1280):
    """The page of `httpd` in Chromium, `width` pixels wide, with the errors it reports."""
    playwright = pytest.importorskip("playwright.sync_api")
    if CHROMIUM is None:
        pytest.skip("no chromium here (Debian's package)")
    with playwright.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM,
                                    args=["--no-sandbox", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"])
        page = browser.new_page(viewport={"width": width, "height": 1000})
        errors = []
        page.on("pageerror", lambda error: errors.append(str(error)))
        page.on("console", lambda message: errors.append(message.text) if message.type == "error" else None)
        page.goto(httpd.url())
        try:
            yield page, errors
        finally:
            browser.close()


@pytest.fixture
def page(served):
    httpd, args = served
    with browsing(httpd) as (page, errors):
        yield page, httpd, args, errors


def until(page, expression, timeout=20.0):
    """Polls a JavaScript expression until it is true (the page's own policy
    forbids the string evaluation of Playwright's wait_for_function)."""
    deadline = time.monotonic() + timeout
    while not page.evaluate(f"() => Boolean({expression})"):
        assert time.monotonic() < deadline, f"never true: {expression}"
        time.sleep(0.05)


def canvas_pixels(page):
    return page.locator("#board").screenshot()


def test_the_page_draws_the_turning_board(page):
    page, httpd, _, errors = page
    until(page, "window.tarsioView.samples > 10 && window.tarsioView.frames > 5")
    first = canvas_pixels(page)
    time.sleep(1.0)
    second = canvas_pixels(page)
    assert first != second  # the board turns
    # Not blank: the drawn canvas holds many colours, not the background alone.
    colours = page.evaluate("""() => {
        const c = document.getElementById('board');
        const copy = document.createElement('canvas'); copy.width = c.width; copy.height = c.height;
        const ctx = copy.getContext('2d'); ctx.drawImage(c, 0, 0);
        const data = ctx.getImageData(0, 0, c.width, c.height).data, seen = new Set();
        for (let i = 0; i < data.length; i += 4 * 97) seen.add(data[i] << 16 | data[i + 1] << 8 | data[i + 2]);
        return seen.size; }""")
    assert colours > 20
    # The room is drawn east, north, up: the board turns by the orientation ROS would get.
    drawn = page.evaluate("() => window.tarsioView.drawn")
    x, y, z, w = drawn["board"]
    q = drawn["quat"]
    enu = tarsio.to_enu_orientation(tarsio.Quaternion(q["w"], q["x"], q["y"], q["z"]))
    assert abs(w * enu.w + x * enu.x + y * enu.y + z * enu.z) == pytest.approx(1.0, abs=1e-4)
    assert errors == []


def test_the_page_receives_samples_at_the_rate_and_the_levels_the_motion_earns(page):
    page, httpd, _, errors = page
    until(page, "window.tarsioView.samples > 0")
    start = page.evaluate("window.tarsioView.samples")
    time.sleep(2.0)
    received = page.evaluate("window.tarsioView.samples") - start
    assert received >= 50  # 50 Hz for 2 s; a loaded machine may lose some, never gain
    latest = page.evaluate("window.tarsioView.latest")
    assert latest["rate_hz"] > 0 and latest["quat"]["w"] is not None
    # Turned by hand and never still, the simulated board calibrates its
    # magnetometer and nothing else.
    until(page, "document.getElementById('cal-mag').value === 3", 30)
    for sensor in ("sys", "gyro", "accel"):
        assert page.locator(f"#cal-{sensor}").evaluate("m => m.value") == 0
    assert page.locator("#banner").is_hidden()
    assert errors == []


def test_the_calibration_card_shows_the_coach(page):
    page, _, _, errors = page
    until(page, "window.tarsioView.shown && window.tarsioView.shown.coach")
    # The card and the sample it was drawn from, read in one turn of the page's loop.
    shown, coach = page.evaluate("""() => [{
        advice: document.getElementById('coach-advice').textContent,
        held: [...document.querySelectorAll('.face.held')].map(f => f.id.slice(5)).sort(),
        faces: document.querySelectorAll('.face').length,
        coverage: document.getElementById('coach-coverage').value,
        cells: [...document.querySelectorAll('#coach-cells .seen')].map(c => Number(c.dataset.cell)).sort((a, b) => a - b),
        disturbed: !document.getElementById('coach-disturbed').hidden,
    }, window.tarsioView.shown.coach]""")
    assert shown == {"advice": coach["advice"], "faces": 6, "coverage": pytest.approx(coach["mag_coverage"]),
                     "cells": sorted(coach["mag_cells"]),
                     "held": sorted(face for face, held in coach["faces"].items() if held),
                     "disturbed": coach["disturbed"]}
    assert coach["advice"] and 0 < coach["mag_coverage"] <= 1
    assert errors == []


def test_the_buttons_and_the_placement_selector_act_on_the_chip(page, tmp_path):
    page, httpd, args, errors = page
    page.get_by_role("button", name="Save calibration").click()
    until(page, "document.getElementById('calibration-result').textContent.startsWith('Calibration saved')")
    assert "; warning: the profile is not complete" in page.locator("#calibration-result").text_content()
    assert (tmp_path / "view.cal").stat().st_size == 22
    # Saved again over that profile, still incomplete: the page asks first, and a no keeps the file.
    kept = (tmp_path / "view.cal").read_bytes()
    asked = []
    page.once("dialog", lambda dialog: (asked.append(dialog.message), dialog.dismiss()))
    page.get_by_role("button", name="Save calibration").click()
    until(page, "document.getElementById('calibration-result').textContent.startsWith('The profile is not complete')")
    assert asked and "Replace the saved profile" in asked[0]
    assert (tmp_path / "view.cal").read_bytes() == kept
    page.get_by_role("button", name="Load calibration").click()
    until(page, "document.getElementById('calibration-result').textContent.startsWith('Calibration loaded')")
    page.get_by_label("Placement", exact=True).select_option("P6")
    until(page, "document.getElementById('placement-result').textContent === 'The chip uses P6'")
    assert (args.simulated_chip.peek(0, 0x41), args.simulated_chip.peek(0, 0x42)) == (0x21, 0x07)
    assert "bno055_set_placement(imu, 6);" in page.locator("#placement-code").text_content()
    assert "imu.set_placement(6)" in page.locator("#placement-code").text_content()
    page.screenshot(path=str(tmp_path / "buttons.png"))
    assert errors == []


def test_a_silent_chip_raises_the_banner_until_it_answers(page):
    page, httpd, args, errors = page
    until(page, "window.tarsioView.samples > 5")
    args.simulated_chip.set_present(False)
    until(page, "!document.getElementById('banner').hidden", 20)
    args.simulated_chip.set_present(True)
    until(page, "document.getElementById('banner').hidden", 30)


def test_faces_turn_green_as_the_simulated_board_holds_them(tmp_path):
    # The calibration routine holds the board flat, then on each face in turn.
    with serving(tmp_path, "calibration") as (httpd, _), browsing(httpd) as (page, errors):
        until(page, "document.getElementById('face-+z').classList.contains('held')", 20)
        assert page.evaluate("document.querySelectorAll('.face.held').length") == 1
        until(page, "document.querySelectorAll('.face.held').length >= 3", 30)
        held = page.evaluate("[...document.querySelectorAll('.face.held')].map(f => f.id.slice(5))")
        coach = page.evaluate("window.tarsioView.shown.coach.faces")
        assert all(coach[face] for face in held)
        page.locator("#calibration").screenshot(path=str(tmp_path / "calibration-card.png"))
        assert errors == []


def test_the_axis_labels_stay_on_the_canvas_however_the_board_turns(page):
    page, _, _, errors = page
    until(page, "window.tarsioView.frames > 5 && window.tarsioView.samples > 5")
    drawn = []
    for _ in range(40):  # two seconds of the hand's turns
        drawn += page.evaluate("window.tarsioView.labelsDrawn()")
        time.sleep(0.05)
    # The middle of each label, with room for its half-width on either side.
    assert all(abs(x) < 0.9 and abs(y) < 0.9 for x, y in drawn), max(max(abs(x), abs(y)) for x, y in drawn)
    assert errors == []


def test_a_phone_wide_page_stays_within_the_screen(served, tmp_path):
    httpd, _ = served
    with browsing(httpd, width=390) as (page, errors):
        until(page, "window.tarsioView.samples > 5 && window.tarsioView.frames > 5")
        assert page.evaluate("document.documentElement.scrollWidth") <= 390
        spilled = page.evaluate("""() => [...document.querySelectorAll('section')].flatMap(section => {
            const card = section.getBoundingClientRect();
            return [...section.querySelectorAll('canvas, meter, button, select, pre')]
                .filter(e => { const r = e.getBoundingClientRect(); return r.left < card.left || r.right > card.right + 0.5; })
                .map(e => e.id || e.tagName); })""")
        assert spilled == []
        page.screenshot(path=str(tmp_path / "phone.png"), full_page=True)
        assert errors == []


def test_a_mode_without_fusion_shows_no_orientation_and_the_header_names_mode_and_source(tmp_path):
    with serving(tmp_path, "", "--simulated", "--mode", "AMG") as (httpd, _), browsing(httpd) as (page, errors):
        until(page, "window.tarsioView.shown !== null")
        assert page.locator("#no-orientation").is_visible()
        assert "AMG gives no orientation" in page.locator("#no-orientation").text_content()
        assert page.locator("#source").text_content() == "AMG · the simulated chip (seed 0)"
        assert page.locator("#heading").text_content() == "–"
        assert errors == []


def test_the_end_of_a_replay_shows_in_the_status(tmp_path, capsys):
    from tarsio_cli.main import main

    recording = tmp_path / "short.csv"
    assert main(["stream", "--simulated", "--count", "10", "--rate", "50", "--format", "csv"]) == 0
    recording.write_text(capsys.readouterr().out)
    with serving(tmp_path, "", "--replay", str(recording)) as (httpd, _), browsing(httpd) as (page, errors):
        assert wait_for(lambda: httpd.live.state() is not None and httpd.live.state()["replay_ended"])
        until(page, "document.getElementById('rate').textContent.endsWith('replay ended')")
        assert page.locator("#source").text_content() == f"NDOF · the simulated chip replaying {recording}"
        assert errors == []
