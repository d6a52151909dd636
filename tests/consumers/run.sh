#!/usr/bin/env bash
# Installs the library from the build tree $1 into a prefix and builds two
# outside programs against it, one with CMake's find_package and one (in C)
# with pkg-config, then one through add_subdirectory without GoogleTest;
# each runs on the simulated chip.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
work=$build/consumers
rm -rf "$work"
mkdir -p "$work"

cmake --install "$build" --prefix "$work/prefix" --component development >/dev/null
export LD_LIBRARY_PATH=$work/prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

cmake -S "$here" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"

export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig
# shellcheck disable=SC2046 # pkg-config prints separate flags
cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$work/c-consumer" "$here/consumer.c" \
  $(pkg-config --cflags --libs tarsio-sim)
"$work/c-consumer"

# As a part of another project: no tests, so no GoogleTest needed.
cmake -S "$here" -B "$work/subdirectory" -G Ninja -DTARSIO_SOURCE="$source" \
  -DTARSIO_GTEST_SOURCE="$work/no-googletest" --no-warn-unused-cli >/dev/null
cmake --build "$work/subdirectory" >/dev/null
"$work/subdirectory/consumer"
if [ -e "$work/subdirectory/tarsio/tests" ]; then
  echo "add_subdirectory built the library's tests" >&2
  exit 1
fi
echo "outside consumers: find_package, pkg-config and add_subdirectory builds ran"
