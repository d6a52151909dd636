"""Python bindings for tarsio-linux C++ library"""

from typing import Any, Awaitable, Callable, ClassVar, Iterator, Literal, overload

__version__: str

class ErrorCode:
    """Why an operation failed: LastError.code."""
    __members__: ClassVar[dict[str, ErrorCode]]
    NoError: ClassVar[ErrorCode]
    Closed: ClassVar[ErrorCode]
    BusOpen: ClassVar[ErrorCode]
    BusAddress: ClassVar[ErrorCode]
    Transfer: ClassVar[ErrorCode]
    NotDetected: ClassVar[ErrorCode]
    NoBoot: ClassVar[ErrorCode]
    InvalidArgument: ClassVar[ErrorCode]
    CalibrationFile: ClassVar[ErrorCode]
    Gpio: ClassVar[ErrorCode]
    RejectedSample: ClassVar[ErrorCode]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str:
        """The member's name, as the enumeration spells it."""
    @property
    def value(self) -> int:
        """The member's number, as the C interface gives it."""

class LastError:
    """A device's last failure, from BNO055.last_error()."""
    def __init__(self, *args: object, **kwargs: object) -> None: ...  # made by BNO055.last_error only
    @property
    def code(self) -> ErrorCode:
        """The failure's ErrorCode; ErrorCode.NoError once cleared or before any failure."""
    @property
    def system_error(self) -> int:
        """the errno value of the system call that failed, 0 when none did"""
    @property
    def message(self) -> str:
        """The failure's message with the system's reason, as it was logged."""
    def __bool__(self) -> bool: ...

class OpMode:
    """The chip's operating modes, by their OPR_MODE values: Config, the sensor modes, and the fusion modes (IMUPlus, Compass, M4G, NDOF_FMC_Off, NDOF)."""
    __members__: ClassVar[dict[str, OpMode]]
    Config: ClassVar[OpMode]
    AccOnly: ClassVar[OpMode]
    MagOnly: ClassVar[OpMode]
    GyroOnly: ClassVar[OpMode]
    AccMag: ClassVar[OpMode]
    AccGyro: ClassVar[OpMode]
    MagGyro: ClassVar[OpMode]
    AMG: ClassVar[OpMode]
    IMUPlus: ClassVar[OpMode]
    Compass: ClassVar[OpMode]
    M4G: ClassVar[OpMode]
    NDOF_FMC_Off: ClassVar[OpMode]
    NDOF: ClassVar[OpMode]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str:
        """The mode's name ("NDOF", "IMUPlus")."""
    @property
    def value(self) -> int:
        """The mode's value of the OPR_MODE register."""

class AxisMapConfig:
    """The AXIS_MAP_CONFIG byte of each of the data sheet's placements P0 to P7 (Table 3-37)."""
    __members__: ClassVar[dict[str, AxisMapConfig]]
    P0: ClassVar[AxisMapConfig]
    P1: ClassVar[AxisMapConfig]
    P2: ClassVar[AxisMapConfig]
    P3: ClassVar[AxisMapConfig]
    P4: ClassVar[AxisMapConfig]
    P5: ClassVar[AxisMapConfig]
    P6: ClassVar[AxisMapConfig]
    P7: ClassVar[AxisMapConfig]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str:
        """The placement's name, P0 to P7."""
    @property
    def value(self) -> int:
        """The AXIS_MAP_CONFIG byte of the placement."""

class AxisMapSign:
    """The AXIS_MAP_SIGN byte of each of the data sheet's placements P0 to P7 (Table 3-37)."""
    __members__: ClassVar[dict[str, AxisMapSign]]
    P0: ClassVar[AxisMapSign]
    P1: ClassVar[AxisMapSign]
    P2: ClassVar[AxisMapSign]
    P3: ClassVar[AxisMapSign]
    P4: ClassVar[AxisMapSign]
    P5: ClassVar[AxisMapSign]
    P6: ClassVar[AxisMapSign]
    P7: ClassVar[AxisMapSign]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str:
        """The placement's name, P0 to P7."""
    @property
    def value(self) -> int:
        """The AXIS_MAP_SIGN byte of the placement."""

Config: OpMode
AccOnly: OpMode
MagOnly: OpMode
GyroOnly: OpMode
AccMag: OpMode
AccGyro: OpMode
MagGyro: OpMode
AMG: OpMode
IMUPlus: OpMode
Compass: OpMode
M4G: OpMode
NDOF_FMC_Off: OpMode
NDOF: OpMode
P0: AxisMapSign
P1: AxisMapSign
P2: AxisMapSign
P3: AxisMapSign
P4: AxisMapSign
P5: AxisMapSign
P6: AxisMapSign
P7: AxisMapSign

class Vector3:
    """Three components; their unit is the reading's (see the BNO055 methods)."""
    x: float
    y: float
    z: float
    def __init__(self, x: float = 0.0, y: float = 0.0, z: float = 0.0) -> None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, i: int) -> float: ...
    def __iter__(self) -> Iterator[float]: ...
    def __eq__(self, other: object) -> bool: ...
    def __getstate__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...]) -> None: ...

class Quaternion:
    """An orientation as a unit quaternion (no unit), scalar part w first."""
    w: float
    x: float
    y: float
    z: float
    def __init__(self, w: float = 1.0, x: float = 0.0, y: float = 0.0, z: float = 0.0) -> None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, i: int) -> float: ...
    def __iter__(self) -> Iterator[float]: ...
    def __eq__(self, other: object) -> bool: ...
    def __getstate__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...]) -> None: ...

class CalibrationStatus:
    """Calibration levels, each 0 (none) to 3 (full)."""
    sys: int
    gyro: int
    accel: int
    mag: int
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def is_fully_calibrated(self) -> bool:
        """Whether all four levels are 3."""
    def __eq__(self, other: object) -> bool: ...
    def __getstate__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...]) -> None: ...

class Diagnostics:
    """Failed transfer attempts and reconnects since the device was made."""
    write_failures: int
    read_failures: int
    reconnect_attempts: int
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __getstate__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...]) -> None: ...

class RawSensorData:
    """One raw burst: accel (m/s², gravity included), mag (µT) and gyro (rad/s), each a Vector3."""
    accel: Vector3  # m/s², gravity included
    mag: Vector3  # µT
    gyro: Vector3  # rad/s
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def __getstate__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...]) -> None: ...
    def to_dict(self) -> dict[str, dict[str, float]]:
        """{'accel': {'x', 'y', 'z'} in m/s², 'mag' µT, 'gyro' rad/s}"""

class AllData:
    """One 45-byte burst: accel, mag, gyro, euler, linear_accel, gravity (Vector3s in the units of the single readings), quat (Quaternion) and temp (°C)."""
    accel: Vector3  # m/s², gravity included
    mag: Vector3  # µT
    gyro: Vector3  # rad/s
    euler: Vector3  # radians: x roll, y pitch, z heading
    linear_accel: Vector3  # m/s², gravity removed
    gravity: Vector3  # m/s²
    quat: Quaternion
    temp: int  # °C
    def __init__(self) -> None: ...
    def __getstate__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...]) -> None: ...
    def to_dict(self) -> dict[str, Any]:
        """Nested plain dicts in the fields' units: each vector {'x', 'y', 'z'}, 'quat' {'w', 'x', 'y', 'z'}, 'temp' an int."""

class NotARecording(ValueError):
    """A file that holds no recording tarsio can replay; a ValueError."""

class SensorErrors:
    """A simulated board's own sensor errors, along the board's axes: the outputs carry them less what the chip has estimated of them."""
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # none: a simulated chip gives them
    @property
    def accel_offset(self) -> Vector3:
        """The accelerometer's offset, m/s²."""
    @property
    def gyro_offset(self) -> Vector3:
        """The gyroscope's zero-rate offset, °/s."""
    @property
    def mag_offset(self) -> Vector3:
        """The magnetometer's offset from the board's hard iron, µT."""

class SimulatedChip:
    """A simulated BNO055: its outputs follow a motion (a desk, a hand, the calibration routine, or a recording played back) and agree with one another, and its calibration levels follow what the motion does, as the real chip's do (a model: the chip's algorithm is not public). Reset and mode changes take the real chip's time (650 ms to boot)."""
    def __init__(self, seed: int = 0, *, motion: str = "desk") -> None: ...
    @staticmethod
    def replaying(path: str, loop: bool = False) -> SimulatedChip:
        """A chip that replays a recording (tarsio record's MCAP file, whole or cut short, or tarsio stream's CSV, whose missing outputs read 0): its outputs take the recorded values at the recorded times, from the first sample on when they are first read; at the end it holds the last sample and motion_finished() turns true, or it starts over with loop=True. NotARecording (a ValueError) for a file that is no such recording; FileNotFoundError (an OSError) for one that is not there."""
    def sensor_errors(self) -> SensorErrors:
        """The board's own sensor errors, fixed by its seed; none for a replay."""
    def truth(self) -> AllData:
        """The AllData of the board's error-free values behind the outputs now."""
    def peek(self, page: int, register: int) -> int:
        """The byte register `register` of page `page` holds, without bus traffic (configuration registers; the outputs are computed as they are read)."""
    def fail_next(self, transfers: int) -> None:
        """The next `transfers` bus transfers fail."""
    def fail_register(self, register: int, transfers: int) -> None:
        """The next `transfers` transfers that start at register `register` fail."""
    def set_failure_rate(self, probability: float, seed: int = 0) -> None:
        """Every transfer fails with `probability` (0 to 1), drawn from a generator seeded with `seed`."""
    def set_present(self, present: bool) -> None:
        """False: nothing answers on the bus, as with an unplugged chip."""
    def power_cycle(self) -> None:
        """A brown-out: the chip forgets its configuration and boots again (650 ms)."""
    def injected_faults(self) -> int:
        """Transfers failed so far by the injected faults."""
    def set_msb_flip_rate(self, probability: float, seed: int = 0) -> None:
        """Every byte read comes back with bit 7 set with `probability` (0 to 1) while the transfer succeeds, as on an I2C controller that mishandles clock stretching; drawn from a generator seeded with `seed`."""
    def msb_flips(self) -> int:
        """Bytes whose bit 7 the flip rate has set so far."""
    def set_magnetic_disturbance(self, x_ut: float, y_ut: float, z_ut: float) -> None:
        """A field added to the magnetometer's, in µT along the board's axes, as from a magnet or a motor on the board; 0, 0, 0 removes it. Beyond 15 % of the room's field the magnetometer loses its calibration level (1 at most) and must be calibrated again."""
    def hang(self) -> None:
        """The chip stops answering, as a chip that locked up, until its reset pin is pulsed or its power cycled."""
    def motion_finished(self) -> bool:
        """Whether its motion has given its last sample: a recording replayed once (loop=False) that reached its end; never for the other motions."""

class BNO055:
    """A BNO055 on I2C (address, i2c-dev node), on a serial line (BNO055.serial) or on the simulated chip (BNO055.simulated). Call begin() before reading; failures leave their reason in last_error()."""
    def __init__(self, address: int = 40, device: str = "/dev/i2c-1") -> None: ...
    @staticmethod
    def simulated(chip: SimulatedChip | None = None) -> BNO055:
        """A device on a simulated chip: `chip`, or a new SimulatedChip(). Call begin() as with real hardware."""
    @staticmethod
    def serial(port: str = "/dev/ttyUSB0", baud: int = 115200, timeout: float = 0.1, low_latency: bool = False) -> BNO055:
        """A device on the chip's serial line: `port` at `baud` (115200, or 9600), waiting `timeout` seconds for each part of a reply; low_latency asks the serial driver for low latency."""
    def set_logger(self, callback: Callable[[str, str], object] | None) -> None:
        """Send the device's messages to callback(level, message), level one of 'DEBUG', 'INFO', 'WARNING', 'ERROR'; None restores lines on standard error. tarsio.log_to_logging sends them to the logging module. The callback may run on a reader thread; what it raises is ignored."""
    def __enter__(self) -> BNO055: ...
    def __exit__(self, *args: object) -> bool:
        """Close the device: close()."""
    def close(self) -> None:
        """Stop every reader, close the bus and release the GPIO lines; later calls fail with 'the device is closed'."""
    @property
    def closed(self) -> bool:
        """Whether close() was called."""
    def last_error(self) -> LastError:
        """The last failure, kept until the next one or clear_last_error()."""
    def clear_last_error(self) -> None:
        """Forget the last failure: last_error().code is ErrorCode.NoError."""
    def begin(self, mode: OpMode = ...) -> bool:
        """Detect the chip, reset it, configure it (SI units, radians) and start `mode`; False with the reason in last_error() when it cannot be reached or does not boot."""
    def reset(self) -> bool:
        """begin() again in the mode in use, after a software reset."""
    def set_mode(self, mode: OpMode) -> None:
        """Switch the chip to `mode` (7 ms into an operating mode, 19 ms into Config); kept for reconnects."""
    def get_mode(self) -> OpMode:
        """The chip's operating mode as it reads it now; RuntimeError 'Failed to get OPR_MODE' when the read fails."""
    def set_ext_crystal_use(self, use_xtal: bool) -> None:
        """Clock the chip from the board's 32.768 kHz crystal (True) or its internal oscillator (False): a
        Config-mode bracket that writes SYS_TRIGGER and returns to the mode in use. The choice is
        kept and written again after a reconnect. Returns nothing; a failed write is logged and left in
        last_error()."""
    def set_axis_remap(self, config: AxisMapConfig) -> None:
        """Set axis remapping (P0-P7 per datasheet Table 3-37). Must call in CONFIGMODE or will auto-switch."""
    def set_axis_sign(self, sign: AxisMapSign) -> None:
        """Set axis sign remapping (P0-P7 per datasheet Table 3-37)."""
    def set_placement(self, placement: int) -> bool:
        """Set mounting placement P0-P7 (placement 0 to 7): its axis remap and signs in one Config-mode bracket, so no read and no other placement falls between the two. ValueError for a number outside 0 to 7; False when a write failed, and last_error() says why."""
    def get_accelerometer(self) -> Vector3 | None:
        """Acceleration in m/s², gravity included; None when the frame was lost."""
    def get_magnetometer(self) -> Vector3 | None:
        """Magnetic field in µT; None when the frame was lost."""
    def get_gyroscope(self) -> Vector3 | None:
        """Angular rate in rad/s; None when the frame was lost."""
    def get_euler_angles(self) -> Vector3 | None:
        """The chip's Euler angles in radians: x roll (±π/2), y pitch (±π), z heading (0 to 2π); None when the frame was lost."""
    def get_linear_acceleration(self) -> Vector3 | None:
        """Acceleration without gravity, in m/s²; None when the frame was lost."""
    def get_gravity(self) -> Vector3 | None:
        """The gravity vector in m/s²; None when the frame was lost."""
    def get_quaternion(self) -> Quaternion | None:
        """The fused orientation as a unit quaternion; None when the frame was lost."""
    def get_temperature(self) -> int | None:
        """Temperature in °C; None when the read failed."""
    def get_raw_sensor_data(self) -> RawSensorData | None:
        """The accelerometer, magnetometer and gyroscope in one 18-byte burst; None when the read fails."""
    def get_all_data(self) -> AllData | None:
        """Single 45-byte burst read returning all sensor outputs atomically. 8x fewer I2C transactions vs reading sensors individually."""
    def get_calibration_status(self) -> CalibrationStatus | None:
        """The calibration levels (sys, gyro, accel, mag, each 0 to 3); None when the read failed."""
    def get_diagnostics(self) -> Diagnostics:
        """The failure counters since construction: write and read failures, reconnects begun."""
    def get_rejected_samples(self) -> int:
        """Samples refused since construction: readings whose bytes no chip sends (a quaternion that is not of unit length, a value outside its sensor's span), and reads that verification could not settle."""
    def set_read_verification(self, enabled: bool) -> None:
        """Confirm every read by a second one, so that no byte corrupted on the bus is taken; about twice the bus traffic. Off by default, until a bus shown to corrupt bytes (5 samples refused within 10 s) turns it on by itself; calling this makes the choice the caller's for good."""
    def is_read_verification_active(self) -> bool:
        """Whether reads are verified now, by set_read_verification or by themselves."""
    def set_reset_line(self, chip: str, line: int) -> bool:
        """Hold GPIO line `line` of `chip` (path, name or label; '' for the header pins' chip) high as the chip's reset input, and pulse it low when the chip stops answering. False when the line cannot be requested."""
    def save_calibration_file(self, filepath: str) -> bool:
        """Write the chip's calibration profile, the 22 bytes of get_sensor_offsets(), to `filepath`, replacing
        it atomically (a crash leaves the old file or the new one whole). The block is read twice in Config mode
        and taken only when both reads agree; a profile that is not complete is saved with a warning logged.
        True when written; False with the reason in last_error() when the chip could not be read or the file
        could not be written."""
    def save_calibration_profile(self, filepath: str, force: bool = False) -> bool:
        """save_calibration_file, except that a profile that is not complete (a level below 3) never replaces a
        file that exists unless force: False, with the reason in last_error(), when it kept the file."""
    def load_calibration_file(self, filepath: str) -> bool:
        """Write the profile in `filepath` (22 bytes, as save_calibration_file writes them) to the chip, in a
        Config-mode bracket; it is kept and written again after a reconnect. True when loaded; False with the
        reason in last_error() for a file that cannot be read, is not 22 bytes, holds a field no chip gives, or
        when the chip could not be written."""
    def enable_auto_calibration(self, filepath: str) -> None:
        """From the next begin(): load `filepath` at bring-up if it is there, and, while the AllData reader runs,
        save the profile there once the chip reports full calibration (once per begin; a failed write is retried
        in later periods). Returns nothing."""
    def disable_auto_calibration(self) -> None:
        """Stop loading and saving the profile automatically; the file is left as it is. Returns nothing."""
    def get_sensor_offsets(self) -> list[int]:
        """The chip's calibration profile as 22 bytes (0 to 255), read in a Config-mode bracket from register
        0x55 on; signed 16-bit little-endian pairs: accelerometer offset x, y, z (mg), magnetometer offset x, y, z
        (1/16 µT), gyroscope offset x, y, z (1/16 °/s), accelerometer radius (mg), magnetometer radius (1/16
        µT). RuntimeError "Failed to get sensor offsets" when the read failed or the two reads disagreed
        (last_error() says why)."""
    def set_sensor_offsets(self, data: list[int]) -> None:
        """Write a 22-byte profile (the layout of get_sensor_offsets) to the chip in a Config-mode bracket and
        keep it, so that a reconnect writes it again; a list of another length is a TypeError. Returns nothing; a
        failed write is logged and left in last_error()."""
    def enter_suspend_mode(self) -> None:
        """Put the chip in suspend (PWR_MODE 2, through Config mode): it stops measuring and draws least; the
        operating mode it wakes into is kept. Returns nothing; a failed write is logged and left in
        last_error()."""
    def enter_normal_mode(self) -> None:
        """Wake the chip (PWR_MODE 0) into the operating mode that begin or set_mode chose last. Returns nothing;
        a failed write is logged and left in last_error()."""
    @overload
    def start_async_reading(
        self, rate_hz: float, callback: Callable[[AllData], object], *, pacing: Literal["delay", "rate"] = "delay", stamped: Literal[False] = False
    ) -> bool:
        """pacing "delay": each period one period after the previous began; "rate": a fixed grid, missed periods skipped.
        stamped=True: callback(time_ns, sample), time_ns the time.monotonic_ns() at which the transfer completed."""
    @overload
    def start_async_reading(
        self, rate_hz: float, callback: Callable[[int, AllData], object], *, pacing: Literal["delay", "rate"] = "delay", stamped: Literal[True]
    ) -> bool:
        """Start background async polling at rate_hz Hz. Callback(AllData) called from C++ thread with GIL held."""
    def stop_async_reading(self) -> None:
        """Stop the AllData reader; it returns once no callback of it runs any more."""
    @overload
    def start_raw_async_reading(
        self, rate_hz: float, callback: Callable[[RawSensorData], object], *, pacing: Literal["delay", "rate"] = "delay",
        stamped: Literal[False] = False
    ) -> bool:
        """pacing "delay": each period one period after the previous began; "rate": a fixed grid, missed periods skipped.
        stamped=True: callback(time_ns, sample), time_ns the time.monotonic_ns() at which the transfer completed."""
    @overload
    def start_raw_async_reading(
        self, rate_hz: float, callback: Callable[[int, RawSensorData], object], *, pacing: Literal["delay", "rate"] = "delay",
        stamped: Literal[True]
    ) -> bool:
        """Start the raw reader: callback(RawSensorData), or callback(time_ns, RawSensorData) with stamped=True, at rate_hz on a thread of its own; False with the reason in last_error() when it runs already or the rate is no positive number."""
    def stop_raw_async_reading(self) -> None:
        """Stop the raw reader; it returns once no callback of it runs any more."""
    @overload
    def start_interrupt_driven_reading(
        self, gpio_pin: int, callback: Callable[[RawSensorData], object], *, stamped: Literal[False] = False
    ) -> bool:
        """Start GPIO IRQ-driven reading on gpio_pin (libgpiod). Callback(RawSensorData) fires on rising edge."""
    @overload
    def start_interrupt_driven_reading(
        self, gpio_pin: int, callback: Callable[[int, RawSensorData], object], *, stamped: Literal[True]
    ) -> bool:
        """Start GPIO IRQ-driven reading on gpio_pin (libgpiod). Callback(RawSensorData) fires on rising edge."""
    @overload
    def start_interrupt_driven_reading_on_chip(
        self, chip: str, line: int, callback: Callable[[RawSensorData], object], *, stamped: Literal[False] = False
    ) -> bool:
        """Start IRQ-driven reading on line `line` of the GPIO chip named by path (/dev/gpiochip4), name (gpiochip4) or label (pinctrl-rp1). Callback(RawSensorData) fires on rising edges."""
    @overload
    def start_interrupt_driven_reading_on_chip(
        self, chip: str, line: int, callback: Callable[[int, RawSensorData], object], *, stamped: Literal[True]
    ) -> bool:
        """Start IRQ-driven reading on line `line` of the GPIO chip named by path (/dev/gpiochip4), name (gpiochip4) or label (pinctrl-rp1). Callback(RawSensorData) fires on rising edges."""
    def stop_interrupt_driven_reading(self) -> None:
        """Stop the interrupt reader; it returns once no callback of it runs any more and its line is released."""
    def stream(self, rate_hz: float, *, kind: str = "all", capacity: int = 4096, pacing: Literal["delay", "rate"] = "rate") -> Stream:
        """kind "all" (AllData) or "raw" (RawSensorData); capacity samples in the ring, the oldest dropped when full.
        ValueError for a rate_hz that is not a positive finite number, a kind, capacity or pacing that is none."""

class Batch:
    """Samples a stream took, oldest first. Records (numpy.asarray): time_ns int64 (time.monotonic_ns() clock);
    accel m/s², mag µT, gyro rad/s, euler rad (x roll, y pitch, z heading), linear_accel and gravity m/s², all
    float32 ×3; quat float32 ×4 (w, x, y, z); temp int8 °C. Raw batches: time_ns, accel, mag, gyro."""
    def __init__(self, *args: object, **kwargs: object) -> None: ...  # made by Stream.read only
    def __len__(self) -> int: ...
    def __getitem__(self, i: int) -> tuple[int, Any]: ...
    def __iter__(self) -> Iterator[tuple[int, Any]]: ...
    @property
    def time_ns(self) -> list[int]:
        """The samples' times: nanoseconds of time.monotonic_ns()'s clock when each transfer completed."""
    def to_numpy(self) -> Any:
        """The records as a numpy structured array over the batch's memory (numpy must be installed)."""

class Stream:
    """A reader's samples collected in a bounded ring without the GIL; take them as batches. A context manager: it starts on entry and closes on exit."""
    def __init__(self, *args: object, **kwargs: object) -> None: ...  # made by BNO055.stream only
    def start(self) -> None:
        """Start the device's reader into the ring."""
    def close(self) -> None:
        """Stop the reader and wake every consumer; what the ring holds can still be read."""
    def read(self, max_samples: int | None = None, timeout: float | None = None) -> Batch:
        """timeout in seconds; None waits until a sample arrives or the stream closes. A stream that was never
        started raises RuntimeError at once, here and on iteration: start it with `with` or start()."""
    @property
    def closed(self) -> bool:
        """Whether the stream was closed: no more samples come, and reads return what the ring still holds."""
    @property
    def dropped(self) -> int:
        """Samples lost because the ring was full (the oldest go first)."""
    @property
    def delivered(self) -> int:
        """Samples handed out in batches."""
    def fileno(self) -> int:
        """An eventfd that is readable while samples wait or once the stream closed."""
    def __enter__(self) -> Stream: ...
    def __exit__(self, *args: object) -> bool: ...
    def __iter__(self) -> Iterator[Batch]: ...
    def __next__(self) -> Batch: ...
    def __aiter__(self) -> Stream: ...
    def __anext__(self) -> Awaitable[Batch]: ...

class FieldFit:
    """A sphere fitted to the magnetometer's samples, all in µT."""
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # none: the coach makes them
    @property
    def center(self) -> tuple[float, float, float]:
        """The sphere's centre (x, y, z), µT: the hard-iron offset."""
    @property
    def radius(self) -> float:
        """The local field's strength, µT."""
    @property
    def rms(self) -> float:
        """The samples' RMS distance from the sphere, µT."""

class CoachProgress:
    """The coach's view of a calibration at one moment."""
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # none: the coach makes them
    @property
    def still(self) -> bool:
        """Whether the gyroscope's 0.5 s means agree within 0.1 °/s."""
    @property
    def still_seconds(self) -> float:
        """How long the board has been still, s."""
    @property
    def faces(self) -> dict[str, bool]:
        """'+x', '-x', '+y', '-y', '+z', '-z' (the axis pointing up) to whether held still for 1.5 s."""
    @property
    def current_face(self) -> str | None:
        """The face held now (still, gravity within 20° of its axis), or None."""
    @property
    def mag_coverage(self) -> float:
        """Share of 80 equal-area directions the field was seen in, 0 to 1."""
    @property
    def mag_cells(self) -> list[int]:
        """The directions the field was seen in, by cell: band × 10 + sector, 8 bands of equal height from the board's -z to +z, 10 sectors each round z from -x."""
    @property
    def field_fit(self) -> FieldFit | None:
        """The sphere fit, once 30 field samples 6° apart are in."""
    @property
    def disturbed(self) -> bool:
        """Whether the field left the fit's radius by 15 % or its inclination moved 10°."""
    @property
    def advice(self) -> str:
        """The next step, one sentence."""
    @property
    def levels(self) -> CalibrationStatus | None:
        """The chip's own levels when given; its system level is derived from the other three."""

class FoldingLogger:
    """A logger that folds repeats: the first message of a kind, then at most one a window saying how many more came, and one when the kind ended."""
    def __init__(self, downstream: Callable[[str, str], object], window: float = 10.0) -> None: ...
    def __call__(self, level: str, message: str) -> None:
        """One message, as set_logger's callbacks take them."""
    def tick(self) -> None:
        """Tell the ends and the windows that are due."""

class CalibrationCoach:
    """What calibrating the chip still needs, from its samples (m/s², µT, rad/s) and their times (ns)."""
    def __init__(self) -> None: ...
    @overload
    def update(self, time_ns: int, sample: AllData) -> None:
        """One sample (AllData or RawSensorData) read at time_ns."""
    @overload
    def update(self, time_ns: int, sample: RawSensorData) -> None:
        """One sample (AllData or RawSensorData) read at time_ns."""
    def set_levels(self, levels: CalibrationStatus) -> None:
        """The chip's levels (get_calibration_status()), shown beside the coach's own."""
    def profile_restored(self) -> None:
        """A saved profile was just loaded: the magnetometer needs a little movement before it trusts it."""
    def progress(self) -> CoachProgress:
        """What is done and what is left: a CoachProgress."""

def to_euler_degrees(q: Quaternion) -> Vector3:
    """Degrees: x roll (±180), y pitch (±90), z heading [0, 360); the chip's Euler angles near level only."""
def to_enu_orientation(q: Quaternion) -> Quaternion:
    """The chip's quaternion as ROS takes an orientation: board axes into x east, y north, z up."""
def log_to_logging(level: str, message: str) -> None:
    """A logger for BNO055.set_logger: sends each message to logging.getLogger('tarsio') at its level."""
class Ros2Messages:
    """The chip's samples as ROS 2 messages (the mapping of tarsio-ros2, tarsio record and tarsio foxglove) and the chip's diagnostics."""
    def __init__(self, frame_id: str = "imu_link", mode: OpMode = ..., hardware_id: str = "BNO055",
                 rate_hz: float | None = None, *, orientation_variance: tuple[float, float, float] | list[float] | None = None,
                 angular_velocity_variance: float | None = None, linear_acceleration_variance: float | None = None,
                 magnetic_field_variance: float | None = None) -> None: ...
    @staticmethod
    def hardware_id_at(where: str) -> str:
        """The hardware_id of the chip's status, from where it is ("0x28 on /dev/i2c-1")."""
    def sample(self, sample: AllData, wall_time_ns: int) -> dict[str, dict[str, Any]]:
        """The sample's messages by topic: 'imu/data', 'imu/data_raw', 'imu/mag' when the mode gives the field, 'imu/temp'."""
    def diagnostics(self, device: BNO055, samples: int, wall_time_ns: int, write_failures: int = 0) -> dict[str, Any]:
        """The DiagnosticArray of the chip over the interval since the last call."""
    @property
    def publishes_magnetic_field(self) -> bool:
        """Whether the mode gives the field, so that imu/mag is published at all."""

def output_rate_hz(mode: OpMode) -> float:
    """How often the mode's outputs take new values at most, in Hz; 0 for Config."""
def mode_outputs(mode: OpMode) -> frozenset[str]:
    """The AllData fields `mode` gives; the chip holds zeros in the others."""
def noise_covariances() -> dict[str, Any]:
    """Variances in SI units: linear_acceleration (m/s²)², angular_velocity (rad/s)², magnetic_field T², orientation (roll, pitch, yaw) rad², temperature °C²."""
