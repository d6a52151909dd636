"""The command's failures: one line (and any hint lines) on standard error and
exit status 1, with the driver's reason taken from the device's last error."""


class CommandError(Exception):
    """A failure to report as one line (and any hint lines) and exit status 1."""


def checked(imu, operation, fallback):
    """Runs operation(); when it returns False, the device's last error (or `fallback`) as a CommandError."""
    imu.clear_last_error()
    if not operation():
        raise CommandError(imu.last_error().message or fallback)


def reader_started(imu, started):
    """A background reader's start: a refused one is a CommandError with the driver's reason."""
    if not started:
        raise CommandError(imu.last_error().message or "the background reader did not start")
