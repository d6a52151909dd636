"""`tarsio calibrate`: the four calibration levels as they rise, with the
coach beside them (stillness, the six faces, the field's coverage of the
sphere, disturbances and the next step), then the profile saved."""

import json
import time

from rich.console import Group
from rich.live import Live
from rich.progress_bar import ProgressBar
from rich.table import Table
from rich.text import Text

import tarsio
from tarsio_cli.calibration_files import profile_in_units, save_over
from tarsio_cli.errors import CommandError
from tarsio_cli.console import Output

POLL_INTERVAL = 0.1
COACH_RATE = 50.0  # samples per second for the coach

# (field of CalibrationStatus, label, what to do with the board)
# In the order every output of the command line lists them.
SENSORS = (
    ("sys", "system", "rises on its own once the others are done"),
    ("gyro", "gyroscope", "keep the board still for a few seconds"),
    ("accel", "accelerometer", "hold it still in six positions, each face of a box in turn, a few seconds each"),
    ("mag", "magnetometer", "move it through a slow figure eight in the air"),
)
FACES = ("+x", "-x", "+y", "-y", "+z", "-z")
FACE_HOLD = 1.5  # seconds a face is held still before it counts


def levels(imu):
    status = imu.get_calibration_status()
    if status is None:
        return None, None
    return status, {field: getattr(status, field) for field, _, _ in SENSORS}


def coach_state(progress, now):
    """What the coach says, as the JSON output gives it."""
    fit = progress.field_fit
    return {
        "levels": now,
        "still": progress.still,
        "still_seconds": round(progress.still_seconds, 1),
        "faces": progress.faces,
        "current_face": progress.current_face,
        "mag_coverage": round(progress.mag_coverage, 4),
        "mag_cells": progress.mag_cells,
        "field_fit": None if fit is None else {"center": [round(c, 2) for c in fit.center],
                                               "radius": round(fit.radius, 2), "rms": round(fit.rms, 2)},
        "disturbed": progress.disturbed,
        "advice": progress.advice,
    }


def changed_enough(state, last):
    """A change worth a line: anything but the stillness clock and the fit's digits."""
    def key(s):
        return None if s is None else {k: v for k, v in s.items() if k not in ("still_seconds", "field_fit")}
    return key(state) != key(last)


def coach_until_full(imu, timeout, show):
    """Feeds the coach from a stream of raw samples and hands `show` every
    state until all four levels are 3."""
    coach = tarsio.CalibrationCoach()
    deadline = time.monotonic() + timeout
    with imu.stream(COACH_RATE, kind="raw") as stream:
        while time.monotonic() < deadline:
            for time_ns, sample in stream.read(timeout=POLL_INTERVAL):
                coach.update(time_ns, sample)
            status, now = levels(imu)
            if status is None:
                continue
            coach.set_levels(status)
            state = coach_state(coach.progress(), now)
            show(state)
            if all(level == 3 for level in now.values()):
                return state
    raise CommandError(f"not fully calibrated after {timeout:g} s")


def _face_cell(state, face):
    if state["faces"][face]:
        return Text(f"✓ {face}", style="green")
    if state["current_face"] == face:
        left = max(0.0, FACE_HOLD - state["still_seconds"])
        return Text(f"… {face} {left:.1f} s", style="yellow")
    return Text(f"· {face}", style="dim")


def coach_view(state):
    """The terminal view: the levels as bars, the faces as a checklist, the
    coverage, the stillness and the advice."""
    table = Table.grid(padding=(0, 2))
    for field, label, _ in SENSORS:
        table.add_row(label, ProgressBar(total=3, completed=state["levels"][field], width=30),
                      f"{state['levels'][field]}/3")
    table.add_row("faces", Text("  ").join(_face_cell(state, face) for face in FACES), "")
    table.add_row("sphere", ProgressBar(total=1.0, completed=state["mag_coverage"], width=30),
                  f"{100 * state['mag_coverage']:.0f} %")
    table.add_row("still", Text(f"{state['still_seconds']:.1f} s" if state["still"] else "moving"), "")
    parts = [table, Text(state["advice"], style="bold")]
    if state["disturbed"]:
        parts.append(Text("heading unreliable: magnetic disturbance", style="bold red"))
    return Group(*parts)


def show_live(console, imu, timeout):
    with Live(console=console, refresh_per_second=10, transient=False) as live:
        return coach_until_full(imu, timeout, lambda state: live.update(coach_view(state)))


def show_as_lines(console, imu, timeout):
    last = {"levels": None, "coach": None}

    def line(state):
        if state["levels"] != last["levels"]:
            console.print("calibration: " + " ".join(f"{f} {state['levels'][f]}" for f, _, _ in SENSORS), highlight=False)
        if changed_enough(state, last["coach"]):
            done = " ".join(face for face in FACES if state["faces"][face]) or "none"
            console.print(f"coach: faces {done}; sphere {100 * state['mag_coverage']:.0f} %; "
                          f"{'still' if state['still'] else 'moving'}"
                          f"{'; magnetic disturbance' if state['disturbed'] else ''}; {state['advice']}",
                          highlight=False)
        last["levels"], last["coach"] = state["levels"], state

    return coach_until_full(imu, timeout, line)


def show_as_json(console, imu, timeout):
    last = [None]

    def line(state):
        if changed_enough(state, last[0]):
            console.print(json.dumps(state), highlight=False, soft_wrap=True)
        last[0] = state

    return coach_until_full(imu, timeout, line)


def run(args, imu):
    console = Output(soft_wrap=True)
    if args.json:
        show = show_as_json
    else:
        for _, label, advice in SENSORS:
            console.print(f"[bold]{label}[/bold]: {advice}", highlight=False)
        show = show_live if console.is_terminal else show_as_lines
    show(console, imu, args.timeout)
    if not args.json:
        console.print("fully calibrated", highlight=False)
    if args.save:
        save_over(imu, args.save, args.force)
        if not args.json:
            console.print(f"calibration saved to {args.save}", highlight=False)
            console.print(profile_in_units(args.save), highlight=False)
