#!/usr/bin/env bash
# The shared library exports exactly the functions that the public header declares.
set -euo pipefail
lib=$1 header=$2
expected=$(grep -E "^CFGSVC_API" "$header" | sed -E "s/\(.*//; s/.*[ *]([A-Za-z_0-9]+)$/\1/" | sort)
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TW]$/ {print $3}' | grep -v -E '^_(init|fini)$' | sort)
if [ "$expected" != "$actual" ]; then
  diff <(echo "$expected") <(echo "$actual") || true
  echo "exports differ from the header" >&2
  exit 1
fi
echo "exports match: $(echo "$expected" | wc -l) functions"
