#!/usr/bin/env bash
# Makes the Debian packages of the build with cpack, checks their names,
# fields and contents, unpacks them with dpkg-deb -x into a temporary root,
# and builds and runs the outside hosts against that root: in C with
# pkg-config, in C and C++ with find_package(cfgsvc). Last, lintian (when
# installed) must report no error but the licence tags.
# Arguments: BUILD_DIR C_COMPILER CXX_COMPILER VERSION
set -euo pipefail
build=$1 cc=$2 cxx=$3 version=$4-1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/cfgsvc_deb_XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "deb: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/debs" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
root=$work/root
for name in libcfgsvc0 libcfgsvc-dev cfgsvc-tools; do
  deb=$work/debs/${name}_${version}_$arch.deb
  [ -f "$deb" ] || fail "no $(basename "$deb") among: $(cd "$work/debs" && ls ./*.deb)"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name: version $(dpkg-deb -f "$deb" Version)"
  copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$name/copyright")
  grep -q cfgsvc <<<"$copyright" && grep -q "not yet stated" <<<"$copyright" ||
    fail "$name: the copyright file does not name the project and its unstated licence"
  dpkg-deb -x "$deb" "$root"
done
debs=("$work"/debs/*.deb)

# Dependencies from dpkg-shlibdeps; the tools and the development files
# need this very library package.
depends() { dpkg-deb -f "$work/debs/${1}_${version}_$arch.deb" Depends; }
grep -q 'libc6 (>=' <<<"$(depends libcfgsvc0)" || fail "libcfgsvc0 depends on: $(depends libcfgsvc0)"
grep -q 'libzmq5 (>=' <<<"$(depends libcfgsvc0)" || fail "libcfgsvc0 lacks ZeroMQ for libtelvo.so"
for name in libcfgsvc-dev cfgsvc-tools; do
  grep -qF "libcfgsvc0 (= $version)" <<<"$(depends "$name")" || fail "$name depends on: $(depends "$name")"
done

# What each package holds, stripped.
lib=$root/usr/lib
for f in "$lib/libcfgsvc.so.0" "$lib/libtelvo.so" "$lib/libcfgsvc.so" "$root/usr/include/cfgsvc.h" \
         "$lib/pkgconfig/cfgsvc.pc" "$lib/cmake/cfgsvc/cfgsvcConfig.cmake" "$root/usr/bin/cfgtool"; do
  [ -e "$f" ] || fail "${f#"$root"} is in no package"
done
for f in "$lib/libcfgsvc.so.0" "$lib/libtelvo.so" "$root/usr/bin/cfgtool"; do
  ! readelf -S "$f" | grep -qE '\.(symtab|debug_info)' || fail "${f#"$root"} is not stripped"
done
if [ -f "$build/man/cfgsvc.3.gz" ]; then
  for f in man3/cfgsvc.3.gz man1/cfgtool.1.gz; do
    [ -f "$root/usr/share/man/$f" ] || fail "no man page $f"
  done
fi

run_hosts() {  # folder holding the hosts
  mkdir -p "$work/run.$1" && (cd "$work/run.$1" && for h in "${@:2}"; do "$1/$h"; done)
}

# pkg-config, seeing only the unpacked root.
pc=$(PKG_CONFIG_LIBDIR=$lib/pkgconfig pkg-config --cflags --libs cfgsvc)
mkdir -p "$work/pc"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic "$here/host.c" $pc -o "$work/pc/host_c"
LD_LIBRARY_PATH=$lib run_hosts "$work/pc" host_c

# find_package(cfgsvc), from the unpacked root and nowhere else.
cmake -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
found=$(sed -n 's/^cfgsvc_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
[ "$found" = "$lib/cmake/cfgsvc" ] || fail "find_package found cfgsvc in '$found'"
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH=$lib run_hosts "$work/cmake" host_c host_cpp

# The unpacked cfgtool runs from its place.
"$root/usr/bin/cfgtool" set "$work/tool.cfg" net port 80
[ "$("$root/usr/bin/cfgtool" get "$work/tool.cfg" net port)" = 80 ] || fail "cfgtool get"

if command -v lintian >/dev/null; then
  # The project has chosen no licence yet, so tags about it are expected.
  errors=$(lintian --tag-display-limit 0 "${debs[@]}" 2>/dev/null | grep '^E: ' |
    grep -viE 'licen[cs]e|copyright' || true)
  [ -z "$errors" ] || fail "lintian errors:"$'\n'"$errors"
fi
echo "deb: $(cd "$work/debs" && ls ./*.deb | xargs -n1 basename | tr '\n' ' ')built, unpacked, hosts built and run"
