#!/usr/bin/env bash
# The whole program under every fault for N seconds (default 600): tarsio
# record and tarsio view side by side on emulated chips that fail, flip
# bits, lose power and hang, with a browser on the page. Runs on the plain
# build's emulation library and the Python that has the module installed
# ($PYTHON, default build/venv/bin/python).
#   scripts/soak.sh [--seconds N] [--no-rate-check]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
checks=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --no-rate-check) checks+=("$1"); shift ;;
    *) echo "usage: scripts/soak.sh [--seconds N] [--no-rate-check]" >&2; exit 2 ;;
  esac
done
python=${PYTHON:-build/venv/bin/python}
emulation=build/plain/tests/support/libtarsio_emulation.so
[ -f "$emulation" ] || { echo "soak: build the plain suite first (scripts/test.sh does)" >&2; exit 1; }
mkdir -p build/soak
"$python" tests/soak/whole_program.py --emulation "$emulation" --seconds "$seconds" --out build/soak "${checks[@]}"
