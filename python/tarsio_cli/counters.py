"""The device's failure counters as every command shows them."""

LABELS = {"read_failures": "read failures", "write_failures": "write failures", "reconnects": "reconnects",
          "refused_samples": "refused samples"}


def counters(imu):
    """{'read_failures', 'write_failures', 'reconnects', 'refused_samples'} since the device was made."""
    d = imu.get_diagnostics()
    return {"read_failures": d.read_failures, "write_failures": d.write_failures,
            "reconnects": d.reconnect_attempts, "refused_samples": imu.get_rejected_samples()}


def summary(imu, separator=", "):
    """'read failures 0, write failures 0, reconnects 0, refused samples 0'."""
    return separator.join(f"{LABELS[key]} {value}" for key, value in counters(imu).items())
