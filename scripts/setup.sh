#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine; quick
# when everything is already there.
set -euo pipefail

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
install() {
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@"
}

packages=(cmake ninja-build g++ pkg-config python3 python3-venv googletest libgtest-dev libfuse3-dev fuse3
          g++-arm-linux-gnueabihf qemu-user)
# For the ARM target: Python headers for the module's cross build, and
# libfuse3 for the emulated GPIO tree of its tests.
arm_packages=(libpython3.11-dev:armhf libfuse3-dev:armhf)

missing=()
for p in "${packages[@]}" "${arm_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  dpkg --print-foreign-architectures | grep -qx armhf || "${sudo_cmd[@]}" dpkg --add-architecture armhf
  "${sudo_cmd[@]}" apt-get update -qq
  install "${missing[@]}"
fi
