#!/usr/bin/env bash
# Sets up a fresh machine and runs every test suite: a warnings-as-errors
# build, the same suites under AddressSanitizer with UndefinedBehavior-
# Sanitizer and under ThreadSanitizer, the 32-bit and 64-bit ARM targets
# cross-built and run under qemu, outside programs built against an
# installed tree, the wheels for all three machines (manylinux tags
# checked) with the Python suite run against each (the ARM ones on Debian's
# ARM interpreters under qemu, side by side with the other suites), every
# fuzz target briefly, the documentation site and the source distribution
# in a clean venv.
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
  (cd "build/$name" && ctest -j "$jobs" --output-on-failure --timeout 600)
  echo "=== $name: $((SECONDS - start)) s ==="
}

# The Python suite on an ARM interpreter under qemu, in the background: its
# output goes to a log shown when it ends.
emulated_pids=()
emulated_python() {
  local triplet=$1 machine=$2 suite=$3
  local log=build/python-$machine.log
  echo "=== python on $machine (background, $log) ==="
  tests/python/run_emulated.sh "$triplet" dist/tarsio_bno055-*-manylinux_*_"$machine".whl \
    "build/$suite/tests/support/libtarsio_emulation.so" >"$log" 2>&1 &
  emulated_pids+=("$!:$machine")
}

run_suite plain
echo "=== outside consumers ==="
tests/consumers/run.sh build/plain
run_suite armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
run_suite aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
rm -rf dist
scripts/build-wheels.sh
# Every wheel carries a manylinux tag, and auditwheel reads it the same way.
echo "=== wheel tags ==="
for wheel in dist/*.whl; do
  tag=${wheel##*-}; tag=${tag%.whl}
  [[ $tag == manylinux_* ]] || { echo "$wheel has no manylinux tag"; exit 1; }
  build/venv/bin/auditwheel show "$wheel" 2>/dev/null | tr -d '\n' | grep -q "platform tag: *\"$tag\"" ||
    { echo "auditwheel does not agree with $wheel"; exit 1; }
  echo "$(basename "$wheel"): auditwheel agrees"
done
emulated_python arm-linux-gnueabihf armv7l armhf
emulated_python aarch64-linux-gnu aarch64 aarch64

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan -DTARSIO_SANITIZE=address,undefined
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_suite tsan -DTARSIO_SANITIZE=thread

# The Python module from its wheel, installed as users install it, against
# the emulated devices of the plain build; then its type stubs. Test files
# run side by side, each whole in one worker: a file's tests share its
# fixtures, and the DDS tests their domains.
echo "=== python on x86_64 ==="
build/venv/bin/pip install -q --disable-pip-version-check --force-reinstall --no-deps dist/tarsio_bno055-*-manylinux_*_x86_64.whl
build/venv/bin/pip install -q --disable-pip-version-check "$(ls dist/tarsio_bno055-*-manylinux_*_x86_64.whl)[test]"
for suite in plain armhf aarch64; do
  [ -x "build/$suite/ros2/tarsio-ros2" ] || { echo "tarsio-ros2 was not built for $suite: is Cyclone DDS installed?"; exit 1; }
done
# The ARM builds of tarsio-ros2 run under qemu beside the x86-64 subscribers.
TARSIO_ROS2_BUILD="$PWD/build/plain" TARSIO_ROS2_ARM_BUILDS="$PWD/build/armhf $PWD/build/aarch64" \
  LD_PRELOAD="$PWD/build/plain/tests/support/libtarsio_emulation.so" \
  build/venv/bin/python -m pytest -p no:cacheprovider -n auto --dist loadfile
(cd build && venv/bin/python -m mypy.stubtest tarsio --allowlist ../python/stubtest-allowlist.txt)

# The whole program under every fault, briefly: recording, page and browser.
echo "=== whole-program soak ==="
scripts/soak.sh --seconds 60 --no-rate-check >build/soak.log 2>&1 || { cat build/soak.log; exit 1; }
grep -E '"(samples_seen|median_per_second|injected)"' build/soak.log

# Every fuzz target briefly, on the installed module for the Python ones.
echo "=== fuzzing ==="
scripts/fuzz.sh --seconds 20

# The documentation site, from the installed module and the public headers.
echo "=== documentation ==="
scripts/docs.sh

# The source distribution, installed as a board would install it: into a
# clean virtual environment with only the compiler, CMake and the Python
# headers of this machine; then the module and the command run.
echo "=== source distribution ==="
build/venv/bin/pip install -q --disable-pip-version-check build
build/venv/bin/python -m build -q --sdist -o dist . >/dev/null
sdist=$(ls dist/tarsio_bno055-*.tar.gz)
if tar tzf "$sdist" | grep -qE '/(tests|benchmarks|scripts|docs)/'; then echo "$sdist carries tests or tools"; exit 1; fi
rm -rf build/sdist-venv && python3 -m venv build/sdist-venv
sdist_start=$SECONDS
build/sdist-venv/bin/pip install -q --disable-pip-version-check "$sdist"
build/sdist-venv/bin/python -c 'import tarsio; print("sdist: tarsio", tarsio.__version__)'
build/sdist-venv/bin/tarsio info --simulated >/dev/null
echo "$(basename "$sdist"): $(du -k "$sdist" | cut -f1) KiB, installed in $((SECONDS - sdist_start)) s"

# The benchmarks with tiny counts: that they run, not how fast.
echo "=== benchmarks (smoke) ==="
TARSIO_WHEEL=$(ls dist/tarsio_bno055-*-manylinux_*_x86_64.whl) scripts/bench.sh --smoke >build/bench-smoke.log 2>&1 ||
  { cat build/bench-smoke.log; exit 1; }
tail -n 1 build/bench-smoke.log

# Exports of each machine's shared library and of the module in its wheel,
# which also carries the type stubs.
echo "=== exports ==="
for target in plain:x86_64:nm:X86-64 armhf:armv7l:arm-linux-gnueabihf-nm:ARM \
  aarch64:aarch64:aarch64-linux-gnu-nm:AArch64; do
  IFS=: read -r suite machine nm elf <<<"$target"
  unpacked=build/wheel-contents/$machine
  rm -rf "$unpacked" && mkdir -p "$unpacked"
  python3 -m zipfile -e dist/tarsio_bno055-*-manylinux_*_"$machine".whl "$unpacked"
  module=$(ls "$unpacked"/tarsio.cpython-*.so)
  readelf -h "$module" | grep -q "Machine:.*$elf" || { echo "$module is not a $elf module"; exit 1; }
  [ -f "$unpacked/tarsio-stubs/__init__.pyi" ] || { echo "the $machine wheel has no type stubs"; exit 1; }
  tests/symbols/check_exports.sh "$nm" include/tarsio/bno055.h "build/$suite/src/libtarsio.so" "$module" PyInit_tarsio
done

status=0
for entry in "${emulated_pids[@]}"; do
  pid=${entry%%:*} machine=${entry#*:}
  echo "=== python on $machine ==="
  if wait "$pid"; then tail -n 3 "build/python-$machine.log"; else cat "build/python-$machine.log"; status=1; fi
done
[ "$status" -eq 0 ] || { echo "the Python suite failed on an emulated interpreter"; exit 1; }
echo "all suites passed in $SECONDS s"
