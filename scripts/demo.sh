#!/usr/bin/env bash
# Builds the library and runs it against the simulated chip: bring-up, readings
# and diagnostics, with no hardware attached.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSIO_BUILD_TESTS=OFF -Wno-deprecated >/dev/null
cmake --build build/release --target simulated_chip
build/release/examples/simulated_chip
