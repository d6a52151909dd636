#!/usr/bin/env bash
# Checks the dynamic symbol tables: the shared library exports every bno055_
# function its C header declares, and an extension module (when given)
# exports nothing but its init function.
#   check_exports.sh NM HEADER LIBRARY [MODULE INIT_SYMBOL]
set -euo pipefail
nm_tool=$1 header=$2 library=$3 module=${4:-} init=${5:-}

exported() { "$nm_tool" -D --defined-only "$1" | awk '$2 ~ /^[TWV]$/ {print $3}' | sort -u; }

declared=$(grep -oE '\bbno055_[a-z0-9_]+\(' "$header" | tr -d '(' | sort -u)
missing=$(comm -23 <(echo "$declared") <(exported "$library"))
if [ -n "$missing" ]; then
  echo "not exported from $library:"; echo "$missing"; exit 1
fi
echo "$(echo "$declared" | wc -l) bno055_ functions exported"

if [ -n "$module" ]; then
  others=$(exported "$module" | grep -vx "$init" || true)
  if [ -n "$others" ]; then
    echo "$module exports more than $init:"; echo "$others" | head -20; exit 1
  fi
  exported "$module" | grep -qx "$init" || { echo "$module does not export $init"; exit 1; }
  echo "$module exports only $init"
fi
