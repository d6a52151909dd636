#!/usr/bin/env bash
# Checks the dynamic symbol tables: the shared library exports every bno055_
# function its C header declares and, beside them, only the C++ interface
# in namespace tarsio (not its private record); an extension module (when
# given) exports nothing but its init function.
#   check_exports.sh NM HEADER LIBRARY [MODULE INIT_SYMBOL]
set -euo pipefail
nm_tool=$1 header=$2 library=$3 module=${4:-} init=${5:-}

exported() { "$nm_tool" -D --defined-only "$1" | awk '$2 ~ /^[A-Za-z]$/ && $2 !~ /^[AaUw]$/ {print $3}' | sort -u; }

declared=$(grep -oE '\bbno055_[a-z0-9_]+\(' "$header" | tr -d '(' | sort -u)
library_symbols=$(exported "$library")
missing=$(comm -23 <(echo "$declared") <(echo "$library_symbols"))
if [ -n "$missing" ]; then
  echo "not exported from $library:"; echo "$missing"; exit 1
fi
interface='^((typeinfo (name )?|vtable )for )?tarsio::'
extra=$(comm -13 <(echo "$declared") <(echo "$library_symbols") | c++filt |
        { grep -vE "$interface" || true; })
private=$(echo "$library_symbols" | c++filt | { grep -E 'tarsio::BNO055::Impl\b' || true; })
if [ -n "$extra$private" ]; then
  echo "$library exports more than its interface:"; printf '%s\n' "$extra" "$private" | grep . | head -20; exit 1
fi
echo "$(echo "$declared" | wc -l) bno055_ functions and $(echo "$library_symbols" | grep -c '^_Z') C++ interface symbols exported, nothing else"

if [ -n "$module" ]; then
  others=$(exported "$module" | grep -vx "$init" || true)
  if [ -n "$others" ]; then
    echo "$module exports more than $init:"; echo "$others" | head -20; exit 1
  fi
  exported "$module" | grep -qx "$init" || { echo "$module does not export $init"; exit 1; }
  echo "$module exports only $init"
fi
