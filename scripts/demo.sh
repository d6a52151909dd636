#!/usr/bin/env bash
# Installs the Python module and its `tarsio` command into build/venv and
# runs the command on the simulated chip: info, a few seconds of stream, and
# a calibration. A second run reuses the installed module when no source
# changed. On a board with a chip: `pip install tarsio-bno055` (or `.` in a
# clone), then `tarsio info`.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { if [ -t 1 ]; then printf '\n\033[1m==> %s\033[0m\n' "$*"; else printf '\n==> %s\n' "$*"; fi; }

step "checking the system packages the module needs"
scripts/setup.sh module

venv=build/venv
if [ ! -x "$venv/bin/python" ]; then
  step "creating $venv"
  python3 -m venv "$venv"
fi

# Everything the module is built from; a change anywhere means a rebuild.
sources=$(find CMakeLists.txt pyproject.toml cmake include src sim python -type f -print0 | sort -z |
  xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
stamp=$venv/.tarsio-sources
if [ -x "$venv/bin/tarsio" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$sources" ]; then
  step "the installed module is up to date"
else
  step "building and installing the module (about a minute the first time)"
  "$venv/bin/pip" install -q --disable-pip-version-check scikit-build-core pybind11
  "$venv/bin/pip" install -q --disable-pip-version-check --no-build-isolation --config-settings build-dir=build/module \
    '.[record]'  # with the MCAP packages, so that tarsio record works after the demo
  echo "$sources" >"$stamp"
fi

export PATH="$PWD/$venv/bin:$PATH"
step "tarsio info --simulated"
tarsio info --simulated
step "tarsio stream --simulated --seconds 3"
tarsio stream --simulated --seconds 3 --rate 10
step "tarsio calibrate --simulated --motion calibration --save build/demo.cal"
tarsio calibrate --simulated --motion calibration --save build/demo.cal
