#!/usr/bin/env bash
# Sets up a fresh machine and runs every test suite: a warnings-as-errors
# build, the same suites under AddressSanitizer with UndefinedBehavior-
# Sanitizer and under ThreadSanitizer, the Python module with its tests, and
# the 32-bit ARM target cross-built and run under qemu-arm.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local name=$1; shift
  local start=$SECONDS
  echo "=== $name ==="
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARSIO_WERROR=ON -Wno-deprecated "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  (cd "build/$name" && ctest -j "$((jobs * 2))" --output-on-failure --timeout 600)
  echo "=== $name: $((SECONDS - start)) s ==="
}

run_suite plain
echo "=== outside consumers ==="
tests/consumers/run.sh build/plain
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan -DTARSIO_SANITIZE=address,undefined
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_suite tsan -DTARSIO_SANITIZE=thread

# The Python module, installed as users install it, against the emulated
# devices of the plain build; then its type stubs and its exports.
echo "=== python ==="
[ -x build/venv/bin/python ] || python3 -m venv build/venv
build/venv/bin/pip install -q ".[test]"
LD_PRELOAD="$PWD/build/plain/tests/support/libtarsio_emulation.so" build/venv/bin/python -m pytest -p no:cacheprovider
(cd build && venv/bin/python -m mypy.stubtest tarsio --allowlist ../python/stubtest-allowlist.txt)
module=$(build/venv/bin/python -c "import tarsio; print(tarsio.__file__)")
tests/symbols/check_exports.sh nm include/tarsio/bno055.h build/plain/src/libtarsio.so "$module" PyInit_tarsio

# The 32-bit ARM hard-float target, every suite under qemu-arm, and the
# Python module for it as a compile-and-link check with its exports.
arm=(-DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake)
run_suite armhf "${arm[@]}"
echo "=== armhf python module ==="
cmake -S . -B build/armhf-python -G Ninja -Wno-deprecated -DTARSIO_WERROR=ON "${arm[@]}" \
  -DTARSIO_BUILD_TESTS=OFF -DTARSIO_BUILD_EXAMPLES=OFF -DTARSIO_BUILD_PYTHON=ON \
  -Dpybind11_DIR="$(build/venv/bin/python -m pybind11 --cmakedir)" \
  -DPython_EXECUTABLE=/usr/bin/python3 \
  -DPython_INCLUDE_DIR="$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')" >/dev/null
cmake --build build/armhf-python -j "$jobs"
arm_module=$(ls build/armhf-python/python/tarsio*.so)
readelf -h "$arm_module" | grep -q "Machine: *ARM" || { echo "$arm_module is not an ARM module"; exit 1; }
tests/symbols/check_exports.sh arm-linux-gnueabihf-nm include/tarsio/bno055.h build/armhf/src/libtarsio.so \
  "$arm_module" PyInit_tarsio
echo "all suites passed in $SECONDS s"
