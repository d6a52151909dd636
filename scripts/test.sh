#!/usr/bin/env bash
# Sets up a fresh machine and runs every test suite: a warnings-as-errors
# build, then the same suites under AddressSanitizer with UndefinedBehavior-
# Sanitizer, under ThreadSanitizer, cross-built for 32-bit ARM, and the
# Python module with its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local name=$1; shift
  echo "=== $name ==="
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARSIO_WERROR=ON -Wno-deprecated "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  (cd "build/$name" && ctest -j "$((jobs * 2))" --output-on-failure --timeout 600)
}

run_suite plain
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan -DTARSIO_SANITIZE=address,undefined
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_suite tsan -DTARSIO_SANITIZE=thread
# The 32-bit ARM hard-float target, cross-built and run under qemu-arm.
run_suite armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# The Python module, installed as users install it, against the emulated
# devices of the plain build; then its type stubs and its exports.
echo "=== python ==="
[ -x build/venv/bin/python ] || python3 -m venv build/venv
build/venv/bin/pip install -q ".[test]"
LD_PRELOAD="$PWD/build/plain/tests/support/libtarsio_emulation.so" build/venv/bin/python -m pytest -p no:cacheprovider
(cd build && venv/bin/python -m mypy.stubtest tarsio --allowlist ../python/stubtest-allowlist.txt)
module=$(build/venv/bin/python -c "import tarsio; print(tarsio.__file__)")
tests/symbols/check_exports.sh nm include/tarsio/bno055.h build/plain/src/libtarsio.so "$module" PyInit_tarsio
echo "all suites passed"
