#!/usr/bin/env bash
# Proves that another project can build on an installed libcvpack: the build
# is installed into a staging folder (DESTDIR), and examples/ is built against
# that copy alone, once with pkg-config (examples/Makefile) and once with
# find_package (examples/CMakeLists.txt).  Each pair of programs must list the
# shipped archive as the in-tree example does and unpack it.
#   installed_examples.sh BUILD SOURCE LIBDIR VERSION LIST_EXAMPLE
set -euo pipefail
build=$1 src=$2 libdir=$3 version=$4 reference=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
prefix=/opt/cvpack
root=$stage$prefix
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null

# pkg-config sees our staged file first, the system's (zlib, minizip, ...)
# after it, and puts the staging folder in front of the paths it prints.
export PKG_CONFIG_SYSROOT_DIR=$stage
export PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig:$(pkg-config --variable pc_path pkg-config)
got=$(pkg-config --modversion cvpack)
[ "$got" = "$version" ] || { echo "pkg-config --modversion cvpack: $got, not $version"; exit 1; }

make -s -C "$src/examples" OUT="$work/pc" >"$work/pc.log" 2>&1 &
pc=$!
{ cmake -S "$src/examples" -B "$work/cm" -DCMAKE_PREFIX_PATH="$root" &&
  cmake --build "$work/cm" -j 2; } >"$work/cm.log" 2>&1 &
cm=$!
wait $pc || { echo "pkg-config build failed:"; cat "$work/pc.log"; exit 1; }
wait $cm || { echo "find_package build failed:"; cat "$work/cm.log"; exit 1; }

# Only the staged library may serve them.
export LD_LIBRARY_PATH=$root/$libdir
demo=$src/examples/demo.cvp
"$reference" "$demo" >"$work/expected"
[ -s "$work/expected" ] || { echo "the in-tree example listed nothing"; exit 1; }
for way in pc cm; do
    lib=$(ldd "$work/$way/list" | awk '/libcvpack/ {print $3}')
    [ "$lib" = "$root/$libdir/libcvpack.so.0" ] || { echo "$way: list uses '$lib'"; exit 1; }
    "$work/$way/list" "$demo" >"$work/$way.list"
    diff -u "$work/expected" "$work/$way.list" || { echo "$way: list differs"; exit 1; }
    mkdir "$work/$way.out"
    "$work/$way/extract" "$demo" "$work/$way.out" >"$work/$way.extract"
    grep -qx '5 entries, [0-9]* bytes' "$work/$way.extract" ||
        { echo "$way: extract said:"; cat "$work/$way.extract"; exit 1; }
    cmp "$work/$way.out/DOCS/README.TXT" <("$build/cvpack" extract -p "$demo" 'DOCS\README.TXT') ||
        { echo "$way: extract made a different DOCS/README.TXT"; exit 1; }
done
echo "examples built with pkg-config and find_package against $prefix (DESTDIR)"
