#!/usr/bin/env bash
# Sets up the machine, installs the Python module and runs the orientation
# example for a few seconds. There is no chip here, so it talks to the
# simulated BNO055 on an emulated i2c-dev node; on a board with a chip, run
# examples/orientation.py /dev/i2c-1 instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -Wno-deprecated >/dev/null
cmake --build build/demo --target tarsio_emulation
[ -x build/venv/bin/python ] || python3 -m venv build/venv
build/venv/bin/pip install -q .
cd examples
LD_PRELOAD="$PWD/../build/demo/tests/support/libtarsio_emulation.so" ../build/venv/bin/python simulated_orientation.py
