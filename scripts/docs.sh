#!/usr/bin/env bash
# Builds the documentation site into build/docs/html: Sphinx with the Furo
# theme and MyST pages, the C and C++ reference from the public headers
# (Doxygen's XML through Breathe), the Python reference from the installed
# module, the command line's from its argument parser. Warnings are errors,
# and docs/check_site.py checks the result.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh module
command -v doxygen >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq doxygen
venv=build/venv
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/pip" install -q --disable-pip-version-check sphinx furo myst-parser breathe sphinx-argparse
"$venv/bin/python" -c 'import tarsio' 2>/dev/null ||
  "$venv/bin/pip" install -q --disable-pip-version-check --config-settings build-dir=build/docs/module .
rm -rf build/docs/doxygen build/docs/html
mkdir -p build/docs
doxygen docs/Doxyfile
"$venv/bin/python" -m sphinx -q -W --keep-going -b html docs build/docs/html
"$venv/bin/python" docs/check_site.py build/docs/html "$PWD"
echo "docs: $(find build/docs/html -name '*.html' | wc -l) pages in build/docs/html"
echo "undocumented public items: $(grep -c 'is not documented' build/docs/doxygen-warnings.txt || true)"
