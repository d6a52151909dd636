#!/usr/bin/env bash
# Runs every fuzz target for N seconds (default 60), all at once: the C++
# ones built with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# (libFuzzer), the Python ones under atheris with the Python that has the
# module installed ($PYTHON, default build/venv/bin/python). Each starts from
# its seed corpus in fuzz/corpus; what it finds stays in build/fuzz/found.
#   scripts/fuzz.sh [--seconds N]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: scripts/fuzz.sh [--seconds N]" >&2; exit 2 ;;
  esac
done
python=${PYTHON:-build/venv/bin/python}

CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARSIO_FUZZ=ON \
  -DTARSIO_SANITIZE=address,undefined -DTARSIO_BUILD_ROS2=OFF -DTARSIO_BUILD_EXAMPLES=OFF -DTARSIO_INSTALL=OFF \
  -Wno-deprecated >/dev/null
targets=$(sed -n 's/^set(TARSIO_FUZZ_TARGETS \(.*\))$/\1/p' fuzz/CMakeLists.txt)
cmake --build build/fuzz -j "$(nproc)" --target $(printf 'fuzz_%s ' $targets) >/dev/null
"$python" -c "import atheris" 2>/dev/null || "$python" -m pip install -q --disable-pip-version-check atheris

found=build/fuzz/found
rm -rf "$found"
pids=()
# One target: its new inputs go to a working corpus, its crashes to $found/NAME.
run_target() {
  local name=$1; shift
  mkdir -p "$found/$name/corpus"
  "$@" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$found/$name/" "$found/$name/corpus" "fuzz/corpus/$name" >"$found/$name.log" 2>&1 &
  pids+=("$!:$name")
}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for name in $targets; do
  run_target "$name" "build/fuzz/fuzz/fuzz_$name"
done
for script in fuzz/python/*.py; do
  name=$(basename "$script" .py)
  run_target "$name" "$python" "$script"
done

failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*} name=${entry#*:}
  if wait "$pid"; then status=ok; else status=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$found/$name.log")
  coverage=$(grep -a -o 'cov: [0-9]*' "$found/$name.log" | tail -1 || true)
  echo "$name: $status, ${runs:-?} inputs in ${seconds} s, ${coverage:-cov: ?}"
  [ "$status" = ok ] || tail -30 "$found/$name.log"
done
exit "$failed"
