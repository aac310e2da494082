#!/usr/bin/env bash
# The shared library exports exactly the functions that the public header
# declares: for a DLL, by their plain names (no "@N" decoration).
set -euo pipefail
lib=$1 header=$2
expected=$(grep -E "^CFGSVC_API" "$header" | sed -E "s/\(.*//; s/.*[ *]([A-Za-z_0-9]+)$/\1/" | sort)
case "$lib" in
*.dll)
  actual=$(i686-w64-mingw32-objdump -p "$lib" |
    sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^\t\[/ {print $NF}' | sort)
  # Nothing is exported by ordinal alone.
  count=$(i686-w64-mingw32-objdump -p "$lib" | awk '/^\t\[ *[0-9]+\] \+base/ {n++} END {print n+0}')
  [ "$count" -eq "$(echo "$actual" | wc -l)" ] || {
    echo "$count exports, $(echo "$actual" | wc -l) of them named" >&2
    exit 1
  }
  ;;
*)
  actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TW]$/ {print $3}' | grep -v -E '^_(init|fini)$' | sort)
  ;;
esac
if [ "$expected" != "$actual" ]; then
  diff <(echo "$expected") <(echo "$actual") || true
  echo "exports differ from the header" >&2
  exit 1
fi
echo "exports match: $(echo "$expected" | wc -l) functions"
