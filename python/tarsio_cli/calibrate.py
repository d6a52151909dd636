"""`tarsio calibrate`: the four calibration levels as they rise, then the profile saved."""

import time

from rich.progress import BarColumn, Progress, TextColumn

from tarsio_cli.connection import CommandError, save_over
from tarsio_cli.console import Output

POLL_INTERVAL = 0.1

# (field of CalibrationStatus, label, what to do with the board)
# In the order every output of the command line lists them.
SENSORS = (
    ("sys", "system", "rises on its own once the others are done"),
    ("gyro", "gyroscope", "keep the board still for a few seconds"),
    ("accel", "accelerometer", "hold it still in six positions, each face of a box in turn, a few seconds each"),
    ("mag", "magnetometer", "move it through a slow figure eight in the air"),
)


def levels(imu):
    status = imu.get_calibration_status()
    if status is None:
        return None
    return {field: getattr(status, field) for field, _, _ in SENSORS}


def wait_for_full(imu, timeout, show):
    """Polls the levels, handing each change to `show`, until all are 3."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        now = levels(imu)
        if now is not None and now != last:
            show(now)
            last = now
            if all(level == 3 for level in now.values()):
                return
        time.sleep(POLL_INTERVAL)
    raise CommandError(f"not fully calibrated after {timeout:g} s")


def show_as_bars(console, imu, timeout):
    with Progress(
        TextColumn("{task.description:<14}"), BarColumn(), TextColumn("{task.completed}/3"), console=console
    ) as progress:
        tasks = {field: progress.add_task(label, total=3) for field, label, _ in SENSORS}
        wait_for_full(imu, timeout, lambda now: [progress.update(tasks[f], completed=now[f]) for f in now])


def show_as_lines(console, imu, timeout):
    def line(now):
        console.print("calibration: " + " ".join(f"{field} {now[field]}" for field, _, _ in SENSORS), highlight=False)

    wait_for_full(imu, timeout, line)


def run(args, imu, messages):
    console = Output(soft_wrap=True)
    for _, label, advice in SENSORS:
        console.print(f"[bold]{label}[/bold]: {advice}", highlight=False)
    (show_as_bars if console.is_terminal else show_as_lines)(console, imu, args.timeout)
    console.print("fully calibrated", highlight=False)
    if args.save:
        save_over(imu, messages, args.save, args.force)
        console.print(f"calibration saved to {args.save}", highlight=False)
