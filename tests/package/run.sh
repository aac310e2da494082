#!/usr/bin/env bash
# Installs the built project into a fresh prefix with `cmake --install`,
# checks what lies there, and builds and runs the outside hosts against it
# twice: with find_package(cfgsvc) and with pkg-config.
# Arguments: BUILD_DIR LIBDIR C_COMPILER CXX_COMPILER FLAGS WITH_TELVO WITH_TOOLS
# (FLAGS: the sanitizer flags the project was built with, or empty).
set -euo pipefail
build=$1 libdir=$2 cc=$3 cxx=$4 flags=$5 with_telvo=$6 with_tools=$7
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/cfgsvc_package_XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
lib=$prefix/$libdir

fail() { echo "package: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

# The layout C and C++ users expect.
for f in include/cfgsvc.h "$libdir/libcfgsvc.so" "$libdir/pkgconfig/cfgsvc.pc" \
         "$libdir/cmake/cfgsvc/cfgsvcConfig.cmake" "$libdir/cmake/cfgsvc/cfgsvcConfigVersion.cmake"; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
[ -L "$lib/libcfgsvc.so" ] || fail "libcfgsvc.so is not a link to the versioned file"
soname=$(readelf -d "$lib/libcfgsvc.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
case "$soname" in libcfgsvc.so.[0-9]*) ;; *) fail "soname is '$soname'" ;; esac
[ -e "$lib/$soname" ] || fail "$soname is not installed"
if [ "$with_telvo" = 1 ]; then
  [ -e "$lib/libtelvo.so" ] || fail "libtelvo.so is not installed"
fi

# The installed cfgtool runs from its place.
if [ "$with_tools" = 1 ]; then
  "$prefix/bin/cfgtool" set "$work/tool.cfg" net port 80
  [ "$("$prefix/bin/cfgtool" get "$work/tool.cfg" net port)" = 80 ] || fail "cfgtool get"
fi

run_hosts() {  # folder holding host_c and host_cpp
  mkdir -p "$work/run.$1" && (cd "$work/run.$1" && "$2/host_c" && "$2/host_cpp")
}

# find_package(cfgsvc), from this prefix and nowhere else.
read -r -a flag_list <<<"$flags"
cmake -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
found=$(sed -n 's/^cfgsvc_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
[ "$found" = "$lib/cmake/cfgsvc" ] || fail "find_package found cfgsvc in '$found'"
cmake --build "$work/cmake" >/dev/null
run_hosts cmake "$work/cmake"

# pkg-config, seeing only this prefix.
export PKG_CONFIG_LIBDIR=$lib/pkgconfig
pc=$(pkg-config --cflags --libs cfgsvc)
mkdir -p "$work/pc"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic "${flag_list[@]}" "$here/host.c" $pc -o "$work/pc/host_c"
# shellcheck disable=SC2086
"$cxx" -std=c++17 -Wall -Wextra -Werror "${flag_list[@]}" "$here/host.cpp" $pc -o "$work/pc/host_cpp"
LD_LIBRARY_PATH=$lib run_hosts pc "$work/pc"
echo "package: installed, and built and ran both hosts with find_package and pkg-config"
