#!/usr/bin/env bash
# The Windows form of the package test: installs the cross build into a
# fresh prefix, checks that a host gets the header, the import library and
# the DLL, and builds the outside hosts against them and runs them under
# wine with cfgsvc.dll beside them, as a Windows host ships it.
# Last, a host loads cfgsvc.dll from a folder of its own, where it finds
# the logging library beside it.
# Arguments: BUILD_DIR C_COMPILER CXX_COMPILER WINE_RUN JOTTER_DLL
set -euo pipefail
build=$1 cc=$2 cxx=$3 wine_run=$4 jotter=$5
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/cfgsvc_package_win32_XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "package: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/cfgsvc.h lib/cfgsvc.lib bin/cfgsvc.dll; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done

mkdir -p "$work/app"
cp "$prefix/bin/cfgsvc.dll" "$work/app/"
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -I"$prefix/include" "$here/host.c" \
  "$prefix/lib/cfgsvc.lib" -static -o "$work/app/host_c.exe"
"$cxx" -std=c++20 -Wall -Wextra -Werror -I"$prefix/include" "$here/host.cpp" \
  "$prefix/lib/cfgsvc.lib" -static -o "$work/app/host_cpp.exe"
"$cc" -std=c99 -Wall -Wextra -Werror "$here/host_load.c" -static -o "$work/app/host_load.exe"
mkdir -p "$work/libs"
cp "$prefix/bin/cfgsvc.dll" "$jotter" "$work/libs/"
cd "$work/app"
"$wine_run" ./host_c.exe
"$wine_run" ./host_cpp.exe
WINEPATH= "$wine_run" ./host_load.exe "Z:$(echo "$work/libs/cfgsvc.dll" | tr / '\\')"
echo "package: ok"
