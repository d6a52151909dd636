#!/usr/bin/env bash
# Runs the Python test suite on Debian's own Python of another architecture,
# under qemu user-mode emulation, against an installed wheel:
#   run_emulated.sh TRIPLET WHEEL EMULATION_LIBRARY
# TRIPLET is arm-linux-gnueabihf or aarch64-linux-gnu; the emulation library
# is the target's build of tests/support's libtarsio_emulation.so. The
# interpreter is the target's python3.X-minimal package unpacked under
# build/ (its standard library comes from the target's libpython3.X-stdlib,
# which scripts/setup.sh installs beside the machine's own).
set -euo pipefail
triplet=$1
wheel=$(realpath "$2")
emulation=$(realpath "$3")
cd "$(dirname "$0")/../.."
case $triplet in
  arm-linux-gnueabihf) arch=armhf qemu=qemu-arm platforms=(manylinux_2_34_armv7l linux_armv7l) ;;
  aarch64-linux-gnu) arch=arm64 qemu=qemu-aarch64 platforms=(manylinux_2_34_aarch64 manylinux2014_aarch64 linux_aarch64)
    extra=(numpy) ;;
  *) echo "unknown target $triplet" >&2; exit 2 ;;
esac
version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
root=$PWD/build/python-$arch
rm -rf "$root/site" "$root/sysroot"
mkdir -p "$root/bin" "$root/sysroot" "$root/deb"

# The interpreter itself.
if [ ! -x "$root/usr/bin/python$version" ]; then
  (cd "$root/deb" && apt-get download -qq "python$version-minimal:$arch" 2>/dev/null)
  dpkg -x "$root"/deb/python"$version"-minimal_*.deb "$root"
fi
# qemu looks for the target's files under the sysroot first: there the
# loader finds the cross libraries. The wrapper is what the tests see as
# sys.executable, so child processes run emulated too; each emulated process
# gets the emulated devices preloaded by the wrapper, and drops the preload
# from its environment at start-up (sitecustomize), so the processes of this
# machine it starts (the wrapper's shell, qemu) never see a foreign library.
ln -s "/usr/$triplet/lib" "$root/sysroot/lib"
cat >"$root/bin/python3" <<WRAPPER
#!/bin/sh
exec $qemu -L "$root/sysroot" -0 "\$0" -E LD_LIBRARY_PATH=/usr/$triplet/lib -E LD_PRELOAD="$emulation" \\
  -E PYTHONHOME=/usr -E PYTHONPATH="$root/site" "$root/usr/bin/python$version" "\$@"
WRAPPER
chmod +x "$root/bin/python3"

# The wheel and the test dependencies, chosen for the target.
build/venv/bin/pip install -q --disable-pip-version-check --target "$root/site" --only-binary=:all: \
  --python-version "$version" --implementation cp --abi "cp${version/./}" \
  "${platforms[@]/#/--platform=}" "$wheel" pytest mypy "${extra[@]}"

echo 'import os; os.environ.pop("LD_PRELOAD", None)' >"$root/site/sitecustomize.py"
"$root/bin/python3" -c 'import platform, struct, tarsio; print("python", platform.python_version(), platform.machine(), 8 * struct.calcsize("P"), "bit, tarsio from", tarsio.__file__)'
"$root/bin/python3" -m pytest -p no:cacheprovider -q
