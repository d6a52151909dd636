"""Fixtures: the simulated chip on the emulated i2c-dev node.

The emulation library must be preloaded (LD_PRELOAD) so that the module's
own I2C calls reach the simulated chip; scripts/test.sh does that. Its
controls are plain C functions, reached here through ctypes.
"""

import ctypes
import os

import pytest

_process = ctypes.CDLL(None)
EMULATION = hasattr(_process, "tarsio_emu_i2c_attach")
NODE = "/dev/i2c-tarsio-python"


def _declare(name, restype, *argtypes):
    function = getattr(_process, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


class Emulation:
    """The controls of the simulated chip and its emulated devices."""

    def __init__(self):
        c = ctypes
        self.attach = _declare("tarsio_emu_i2c_attach", None, c.c_char_p, c.c_uint8)
        self.detach = _declare("tarsio_emu_i2c_detach", None)
        self.set_present = _declare("tarsio_emu_chip_set_present", None, c.c_bool)
        self.set_openable = _declare("tarsio_emu_chip_set_openable", None, c.c_bool)
        self._set_counts = _declare(
            "tarsio_emu_chip_set_counts", c.c_bool, c.c_char_p, c.c_int16, c.c_int16, c.c_int16, c.c_int16
        )
        self.set_temperature = _declare("tarsio_emu_chip_set_temperature", None, c.c_int8)
        self.set_calib_stat = _declare("tarsio_emu_chip_set_calib_stat", None, c.c_uint8)
        self.peek = _declare("tarsio_emu_chip_peek", c.c_uint8, c.c_uint8, c.c_uint8)
        self.wire_interrupt = _declare("tarsio_emu_chip_wire_interrupt", None, c.c_int)
        self.raise_interrupt = _declare("tarsio_emu_chip_raise_interrupt", None)
        self.gpiochip_add = _declare("tarsio_emu_gpiochip_add", None, c.c_int, c.c_char_p, c.c_uint)
        self.gpiochip_clear = _declare("tarsio_emu_gpiochip_clear", None)
        self.wire_gpiochip = _declare("tarsio_emu_chip_wire_gpiochip", None, c.c_int, c.c_uint)
        self.gpiochip_lines_held = _declare("tarsio_emu_gpiochip_lines_held", c.c_int)
        self._gpio_mount = _declare("tarsio_emu_gpio_mount", c.c_char_p)
        self.gpio_pollers = _declare("tarsio_emu_gpio_pollers", c.c_int, c.c_int)
        self._gpio_writes = _declare("tarsio_emu_gpio_writes", c.c_char_p)
        self._serial_start = _declare("tarsio_emu_serial_start", c.c_char_p)
        self.serial_stop = _declare("tarsio_emu_serial_stop", None)
        self.serial_baud = _declare("tarsio_emu_serial_baud", c.c_int)

    def serial_start(self):
        """Starts the serial peer of the simulated chip; the pseudo-terminal's path."""
        return self._serial_start().decode()

    def set_counts(self, output, a, b=0, c=0, d=0):
        assert self._set_counts(output.encode(), a, b, c, d)

    def unplug(self):
        self.set_present(False)
        self.set_openable(False)

    def gpio_writes(self):
        return self._gpio_writes().decode().splitlines()


emulation = Emulation() if EMULATION else None
# The GPIO tree needs a private mount namespace, entered before any thread starts.
GPIO_UNAVAILABLE = None
if emulation is not None:
    reason = emulation._gpio_mount()
    GPIO_UNAVAILABLE = reason.decode() if reason else None
else:
    GPIO_UNAVAILABLE = "emulation library not preloaded"


@pytest.fixture
def emu():
    if emulation is None:
        pytest.skip("needs the emulation library preloaded (run scripts/test.sh)")
    emulation.attach(NODE.encode(), 0x28)
    yield emulation
    emulation.detach()


@pytest.fixture
def device(emu):
    import tarsio

    imu = tarsio.BNO055(0x28, NODE)
    assert imu.begin()
    yield imu
    del imu


@pytest.fixture
def serial_port():
    if emulation is None:
        pytest.skip("needs the emulation library preloaded (run scripts/test.sh)")
    yield emulation.serial_start()
    emulation.serial_stop()


@pytest.fixture
def gpio(emu):
    if GPIO_UNAVAILABLE is not None:
        pytest.skip(f"no emulated GPIO tree: {GPIO_UNAVAILABLE}")
    return emu


@pytest.fixture
def preload_env():
    """Environment for a child Python process that sees the same emulation."""
    return dict(os.environ)
