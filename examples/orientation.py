"""Bring a BNO055 up and print its orientation and calibration for a few seconds.

    python orientation.py [/dev/i2c-N]     # a chip on an I2C bus
    python orientation.py --simulated      # the simulated chip, no hardware
"""

import sys
import time

import tarsio


def main(device: str = "/dev/i2c-1", seconds: float = 5.0) -> None:
    imu = tarsio.BNO055.simulated() if device == "--simulated" else tarsio.BNO055(0x28, device)
    with imu:
        if not imu.begin(tarsio.OpMode.NDOF):
            sys.exit(f"no BNO055 answered on {device}")
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            q = imu.get_quaternion()
            status = imu.get_calibration_status()
            if q is not None and status is not None:
                roll, pitch, heading = tarsio.to_euler_degrees(q)
                print(
                    f"heading {heading:6.1f}°  roll {roll:6.1f}°  pitch {pitch:6.1f}°   "
                    f"calibration sys={status.sys} gyro={status.gyro} accel={status.accel} mag={status.mag}"
                )
            time.sleep(0.5)
        print(imu.get_diagnostics())


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "/dev/i2c-1")
