#!/bin/sh
# The shipping check of `make test` (make test-ship), on the native release
# build in build/linux-release: installs it into a scratch prefix, builds a
# host program through the CMake package, through pkg-config and through
# add_subdirectory of the source tree, runs each on an archive the installed
# vla made, then makes the .deb, unpacks it into a scratch root and runs the
# vla inside it.  Everything it writes is under build/ship.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
release=$root/build/linux-release
work=$root/build/ship
prefix=$work/prefix
jobs=${JOBS:-4}
version=$(sed -n 's/^project(vellum VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "ship-check: no version in CMakeLists.txt" >&2; exit 1; }

fail() { echo "ship-check: $*" >&2; exit 1; }
expect() { # what got wanted
    [ "$2" = "$3" ] || fail "$1: got '$2', wanted '$3'"
    echo "ok: $1"
}

rm -rf "$work"
mkdir -p "$work/data"
cmake --install "$release" --prefix "$prefix" >/dev/null

expect "installed vla --version" "$("$prefix/bin/vla" --version)" "vla $version"
for f in include/vellum/version.h include/vellum/file/file.h include/vellum/os/types.h \
         lib/libvellum.a lib/pkgconfig/vellum.pc lib/cmake/vellum/vellumConfig.cmake \
         share/vellum/msgtable.bin share/man/man1/vla.1 share/bash-completion/completions/vla; do
    [ -s "$prefix/$f" ] || fail "not installed: $f"
done
for f in include/vellum/file/internal.h include/vellum/os/fault.h include/vellum/os/posix; do
    [ ! -e "$prefix/$f" ] || fail "a private header is installed: $f"
done
echo "ok: the installed tree"
grep -q "^\.SS sign" "$prefix/share/man/man1/vla.1" || fail "the manual page lacks the sign command"
completed=$(PATH="$prefix/bin:$PATH" bash -c '. "$1"; COMP_WORDS=(vla create --sec); COMP_CWORD=2; _vla; echo "${COMPREPLY[*]}"' \
    sh "$prefix/share/bash-completion/completions/vla")
expect "completion of 'vla create --sec'" "$completed" "--sector-size"

# An archive for the host programs, and the CRC they must print.
printf 'Extract readme.txt\r\n' > "$work/data/prepatch.lst"
python3 -c 'import sys; sys.stdout.write("".join("line %d of the readme\n" % i for i in range(400)))' \
    > "$work/data/readme.txt"
"$prefix/bin/vla" create "$work/sample.vla" -C "$work/data" -m implode prepatch.lst readme.txt >/dev/null
crc=$(python3 -c 'import sys, zlib; print("%08x" % zlib.crc32(open(sys.argv[1], "rb").read()))' "$work/data/readme.txt")
size=$(wc -c < "$work/data/readme.txt" | tr -d ' ')
wanted="vellum $version: readme.txt, $size bytes, crc $crc"

cmake -S examples/consumer -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
expect "find_package consumer" "$("$work/cmake-consumer/consumer" "$work/sample.vla" readme.txt)" "$wanted"

PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH
expect "pkg-config --modversion" "$(pkg-config --modversion vellum)" "$version"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/pc-consumer" examples/consumer/main.cpp $(pkg-config --cflags --libs vellum)
expect "pkg-config consumer" "$("$work/pc-consumer" "$work/sample.vla" readme.txt)" "$wanted"

cmake -S examples/consumer -B "$work/subdir-consumer" -DVELLUM_SOURCE_DIR="$root" >/dev/null
cmake --build "$work/subdir-consumer" -j"$jobs" --target consumer >/dev/null
expect "add_subdirectory consumer" "$("$work/subdir-consumer/consumer" "$work/sample.vla" readme.txt)" "$wanted"

# The .deb: made from the release build, unpacked, its tool run.
(cd "$release" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/vellum_"$version"_*.deb)
dpkg-deb --field "$deb" Package Version Depends
dpkg -x "$deb" "$work/debroot"
expect "the .deb's vla --version" "$("$work/debroot/usr/bin/vla" --version)" "vla $version"
[ -s "$work/debroot/usr/lib/pkgconfig/vellum.pc" ] || fail "the .deb lacks vellum.pc"
[ -s "$work/debroot/usr/share/man/man1/vla.1" ] || [ -s "$work/debroot/usr/share/man/man1/vla.1.gz" ] \
    || fail "the .deb lacks the manual page"
echo "ship-check: all passed ($deb)"
