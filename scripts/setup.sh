#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine; quick
# when everything is already there.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config python3-venv googletest libgtest-dev libfuse3-dev fuse3 g++-arm-linux-gnueabihf qemu-user)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
