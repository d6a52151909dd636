"""The ROS 2 message types of a recording, and their definitions as the
MCAP ROS 2 profile stores them."""

# The message definitions, each with its dependencies, as the MCAP ROS 2
# profile asks: the type's own fields, then a separator and "MSG: type" for
# every type it uses.
_SEPARATOR = "=" * 80
_TYPES = {
    "builtin_interfaces/Time": "int32 sec\nuint32 nanosec",
    "std_msgs/Header": "builtin_interfaces/Time stamp\nstring frame_id",
    "geometry_msgs/Quaternion": "float64 x 0\nfloat64 y 0\nfloat64 z 0\nfloat64 w 1",
    "geometry_msgs/Vector3": "float64 x\nfloat64 y\nfloat64 z",
    "std_msgs/MultiArrayDimension": "string label\nuint32 size\nuint32 stride",
    "std_msgs/MultiArrayLayout": "MultiArrayDimension[] dim\nuint32 data_offset",
    "diagnostic_msgs/KeyValue": "string key\nstring value",
    "diagnostic_msgs/DiagnosticStatus": "byte OK=0\nbyte WARN=1\nbyte ERROR=2\nbyte STALE=3\nbyte level\n"
    "string name\nstring message\nstring hardware_id\nKeyValue[] values",
}
_MESSAGES = {
    "sensor_msgs/msg/Imu": (
        "std_msgs/Header header\ngeometry_msgs/Quaternion orientation\nfloat64[9] orientation_covariance\n"
        "geometry_msgs/Vector3 angular_velocity\nfloat64[9] angular_velocity_covariance\n"
        "geometry_msgs/Vector3 linear_acceleration\nfloat64[9] linear_acceleration_covariance",
        ["std_msgs/Header", "builtin_interfaces/Time", "geometry_msgs/Quaternion", "geometry_msgs/Vector3"],
    ),
    "sensor_msgs/msg/MagneticField": (
        "std_msgs/Header header\ngeometry_msgs/Vector3 magnetic_field\nfloat64[9] magnetic_field_covariance",
        ["std_msgs/Header", "builtin_interfaces/Time", "geometry_msgs/Vector3"],
    ),
    "sensor_msgs/msg/Temperature": (
        "std_msgs/Header header\nfloat64 temperature\nfloat64 variance",
        ["std_msgs/Header", "builtin_interfaces/Time"],
    ),
    "std_msgs/msg/UInt8MultiArray": (
        "MultiArrayLayout layout\nuint8[] data",
        ["std_msgs/MultiArrayLayout", "std_msgs/MultiArrayDimension"],
    ),
    "diagnostic_msgs/msg/DiagnosticArray": (
        "std_msgs/Header header\ndiagnostic_msgs/DiagnosticStatus[] status",
        ["std_msgs/Header", "builtin_interfaces/Time", "diagnostic_msgs/DiagnosticStatus",
         "diagnostic_msgs/KeyValue"],
    ),
}


def definition(message_type):
    """The full concatenated definition of a message type."""
    own, uses = _MESSAGES[message_type]
    return "\n".join([own] + [f"{_SEPARATOR}\nMSG: {name}\n{_TYPES[name]}" for name in uses]) + "\n"


TOPICS = {
    "/imu/data": "sensor_msgs/msg/Imu",
    "/imu/data_raw": "sensor_msgs/msg/Imu",
    "/imu/mag": "sensor_msgs/msg/MagneticField",
    "/imu/temp": "sensor_msgs/msg/Temperature",
    "/tarsio/output_block": "std_msgs/msg/UInt8MultiArray",
    "/diagnostics": "diagnostic_msgs/msg/DiagnosticArray",
}
OUTPUT_BLOCK = "/tarsio/output_block"
BLOCK_LENGTH = 46  # 45 output bytes and CALIB_STAT

