#!/usr/bin/env bash
# Builds installable wheels of the module and the tarsio command into dist/:
# one for this machine (x86-64) and, cross-built with the CMake toolchain
# files, one for 32-bit (armv7l) and one for 64-bit (aarch64) ARM Linux, for
# Debian's Python of the same minor version. Each is then tagged with the
# manylinux tag auditwheel finds it consistent with (the glibc and libstdc++
# symbol versions it needs; nothing to bundle, so nothing is repaired), which
# PyPI accepts and pip takes on systems with that glibc or newer.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=build/venv
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/pip" install -q --disable-pip-version-check scikit-build-core pybind11 auditwheel wheel
mkdir -p dist

wheel() {
  local name=$1; shift
  echo "=== wheel for $name ==="
  "$venv/bin/pip" wheel -q --disable-pip-version-check --no-build-isolation --no-deps -w dist \
    --config-settings build-dir="build/wheel-$name" "$@" .
}

wheel x86_64
# Debian's headers of the target: FindPython would otherwise take the
# running interpreter's, whose pyconfig.h describes this machine.
python_headers=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
pybind11_dir=$("$venv/bin/python" -m pybind11 --cmakedir)
for target in armv7l:arm-linux-gnueabihf aarch64:aarch64-linux-gnu; do
  machine=${target%%:*} triplet=${target#*:}
  _PYTHON_HOST_PLATFORM=linux-$machine wheel "$machine" \
    --config-settings cmake.define.CMAKE_TOOLCHAIN_FILE="$PWD/cmake/$triplet.cmake" \
    --config-settings cmake.define.Python_INCLUDE_DIR="$python_headers" \
    --config-settings cmake.define.pybind11_DIR="$pybind11_dir"
done
# linux_<machine> to manylinux_X_Y_<machine>, as auditwheel show reads the wheel.
for built in dist/*-linux_*.whl; do
  tag=$("$venv/bin/auditwheel" show "$built" 2>/dev/null | tr -d '\n' | sed -n 's/.*platform tag: *"\([^"]*\)".*/\1/p')
  [[ $tag == manylinux_* ]] || { echo "auditwheel finds no manylinux tag for $built"; exit 1; }
  "$venv/bin/wheel" tags --platform-tag "$tag" --remove "$built" >/dev/null
done
ls -l dist/*.whl
