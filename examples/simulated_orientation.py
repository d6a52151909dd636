"""Run orientation.py against the simulated chip on the emulated i2c-dev node.

Needs the emulation library preloaded (scripts/demo.sh does this). The chip
turns slowly about its vertical axis and calibrates as it goes.
"""

import ctypes
import math
import threading
import time

import orientation

NODE = b"/dev/i2c-simulated"
chip = ctypes.CDLL(None)
chip.tarsio_emu_chip_set_counts.argtypes = [ctypes.c_char_p] + [ctypes.c_int16] * 4
chip.tarsio_emu_chip_set_calib_stat.argtypes = [ctypes.c_uint8]
chip.tarsio_emu_i2c_attach(NODE, 0x28)


def turn(stop):
    start = time.monotonic()
    while not stop.is_set():
        t = time.monotonic() - start
        half = math.radians(20.0 * t) / 2  # 20 degrees per second, about z
        chip.tarsio_emu_chip_set_counts(b"quat", int(16384 * math.cos(half)), 0, 0, int(16384 * math.sin(half)))
        level = min(3, int(t))
        chip.tarsio_emu_chip_set_calib_stat(level << 6 | level << 4 | level << 2 | level)
        time.sleep(0.05)


stop = threading.Event()
thread = threading.Thread(target=turn, args=(stop,))
thread.start()
try:
    orientation.main(NODE.decode(), seconds=5.0)
finally:
    stop.set()
    thread.join()
