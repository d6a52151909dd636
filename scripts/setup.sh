#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine; quick
# when everything is already there. `setup.sh module` installs only what
# building the Python module needs.
set -euo pipefail

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
install() {
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@"
}

# Whether NAME (for the build machine) or NAME:ARCH is installed. dpkg -s
# refuses a name that is installed for two architectures, so ask dpkg-query
# for every copy and look for the one meant.
installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" != "$1" ] || arch=$(dpkg --print-architecture)
  dpkg-query -W -f='${Architecture} ${db:Status-Abbrev}\n' "$name" 2>/dev/null |
    grep -qE "^($arch|all) ii"
}

install_missing() {
  local missing=() p arch
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  ((${#missing[@]})) || return 0
  for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/.*:\(.*\)$/\1/p' | sort -u); do
    dpkg --print-foreign-architectures | grep -qx "$arch" || "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
  done
  "${sudo_cmd[@]}" apt-get update -qq
  install "${missing[@]}"
}

install_missing cmake ninja-build g++ python3 python3-venv python3-dev libzstd-dev
[ "${1:-}" != module ] || exit 0
install_missing pkg-config googletest libgtest-dev libbenchmark-dev libfuse3-dev fuse3 g++-arm-linux-gnueabihf \
  g++-aarch64-linux-gnu qemu-user
# The live view's libraries, and the browser its tests drive (through Playwright from PyPI).
install_missing libjs-three libjs-chart.js chromium
# The documentation site's C and C++ reference.
install_missing doxygen
# tarsio-ros2 on Cyclone DDS (libzstd for its replays), and the Fast DDS subscriber of its tests (fastddsgen is a Java program).
install_missing cyclonedds-dev cyclonedds-tools libzstd-dev libyaml-dev libfastrtps-dev fastddsgen default-jre-headless
# The fuzz targets: clang with its libFuzzer and sanitizer runtimes.
install_missing clang-14 libclang-rt-14-dev

# For the ARM targets: Debian's own Python 3 (whichever minor version it is)
# with its headers, for the module's cross build and its tests under
# emulation, and libfuse3 for the emulated GPIO tree of the tests.
debian_python=$(/usr/bin/python3 -c 'import sys; print("python%d.%d" % sys.version_info[:2])')
install_missing "lib${debian_python}-dev:armhf" libfuse3-dev:armhf "lib${debian_python}-dev:arm64" libfuse3-dev:arm64
# tarsio-ros2 for the ARM targets: Debian's multiarch Cyclone DDS and libzstd (the build machine's idlc).
install_missing cyclonedds-dev:armhf libzstd-dev:armhf libyaml-dev:armhf cyclonedds-dev:arm64 libzstd-dev:arm64 \
  libyaml-dev:arm64
