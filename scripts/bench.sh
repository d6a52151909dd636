#!/usr/bin/env bash
# Benchmarks: the driver's per-call costs from C++ (Google Benchmark) and
# from Python beside a pure-Python reader (pyperf), the polling reader at
# 100 Hz and 1 kHz from both, all through the emulated i2c-dev node (and,
# for C++, a transport that answers at once), and tarsio-ros2 on loopback
# DDS beside the Python recorder and fifty of its boards on one domain; one
# table, and the figures as JSON in build/bench/results.json. About eight
# minutes.
#   scripts/bench.sh           full run
#   scripts/bench.sh --smoke   tiny counts: checks that everything runs, says nothing of speed
set -euo pipefail
cd "$(dirname "$0")/.."
smoke=false
[ "${1:-}" != --smoke ] || smoke=true
scripts/setup.sh
# Debian's own interpreter (built with its optimisations, as on a board),
# in a virtual environment of its own.
venv=build/bench/venv
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv "$venv"
"$venv/bin/pip" install -q --disable-pip-version-check scikit-build-core pybind11 pyperf rich mcap mcap-ros2-support

# Release builds: the benchmarks with the emulation library, and the module.
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -Wno-deprecated >/dev/null
cmake --build build/bench -j "$(nproc)" --target driver_benchmark reader_rates verified_reads tarsio_emulation \
  tarsio-ros2 cyclone_subscriber fastdds_subscriber
# TARSIO_WHEEL names a wheel of this machine to install instead (CI's own).
if [ -n "${TARSIO_WHEEL:-}" ]; then
  "$venv/bin/pip" install -q --disable-pip-version-check --force-reinstall --no-deps "$TARSIO_WHEEL"
else
  "$venv/bin/pip" install -q --disable-pip-version-check --no-build-isolation --no-deps \
    --config-settings build-dir=build/bench/module .
fi

out=build/bench
emulation=$PWD/build/bench/tests/support/libtarsio_emulation.so
if $smoke; then
  gbench=(--benchmark_min_time=0.001) pyperf=(--debug-single-value) seconds=0.2 bursts=100 dds_seconds=1 clean=1000
  boards=3 board_seconds=1
else
  gbench=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true) pyperf=(--fast) seconds=3 bursts=3000
  dds_seconds=10 clean=100000 boards=50 board_seconds=20
fi
echo "=== C++ per call ==="
build/bench/benchmarks/driver_benchmark "${gbench[@]}" --benchmark_out="$out/cpp.json" --benchmark_out_format=json
echo "=== Python per call ==="
rm -f "$out/python.json"
(cd benchmarks && LD_PRELOAD=$emulation "../$venv/bin/python" python_calls.py --inherit-environ LD_PRELOAD \
  --quiet "${pyperf[@]}" -o "../$out/python.json")
echo "=== polling readers ==="
build/bench/benchmarks/reader_rates "$seconds" 100 1000 >"$out/readers.jsonl"
(cd benchmarks && LD_PRELOAD=$emulation "../$venv/bin/python" python_readers.py "$seconds" 100 1000) >>"$out/readers.jsonl"
echo "=== bit-7 corruption at 0.2 % per byte, plain, verified and automatic reads, and a clean bus (wire time simulated) ==="
build/bench/benchmarks/verified_reads "$bursts" 0.002 "$clean" >"$out/verified_reads.jsonl"
echo "=== tarsio-ros2 on loopback DDS, and $boards boards on one domain ==="
"$venv/bin/python" benchmarks/ros2_publisher.py build/bench "$dds_seconds" "$boards" "$board_seconds" >"$out/ros2.jsonl"
"$venv/bin/python" benchmarks/report.py "$out/cpp.json" "$out/python.json" "$out/readers.jsonl" \
  "$out/verified_reads.jsonl" "$out/ros2.jsonl" "$out/results.json"
