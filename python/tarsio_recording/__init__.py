"""Recordings robotics tools open: MCAP files with the `ros2` profile and
CDR-encoded standard messages; reading them (or a `tarsio stream` CSV) back
as the chip's output bytes for a replay, and mending one whose recorder was
killed. Used by the module's replaying chip and by the command line.

Topics, one message each per sample unless said otherwise:
  /imu/data            sensor_msgs/msg/Imu (orientation, rad/s, m/s² with gravity, covariances)
  /imu/mag             sensor_msgs/msg/MagneticField (tesla)
  /imu/temp            sensor_msgs/msg/Temperature (°C)
  /tarsio/output_block std_msgs/msg/UInt8MultiArray: the 45 output bytes from ACC_DATA, then CALIB_STAT
  /diagnostics         diagnostic_msgs/msg/DiagnosticArray, about once a second
"""

from tarsio_recording.reading import read_samples
from tarsio_recording.repair import repair

__all__ = ["read_samples", "repair"]
