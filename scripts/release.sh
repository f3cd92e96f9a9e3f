#!/bin/sh
# make release: the release builds of both faces in build/release/, with the
# maker's key (VELLUM_SIGNING_KEY=/path/to/key.pem), and what ships in
# build/release/vellum-VERSION/: the stripped prepatch.exe and FCUPDATE.EXE
# (no build paths in them), the native vla, the .deb and their SHA-256 sums.
# Ends with the steps to ship a patch with that key.
#
# Without a key it refuses; VELLUM_ALLOW_DEVELOPMENT_KEY=1 makes one
# throw-away 512-bit key for both faces instead, for a trial run only.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-4}
version=$(sed -n 's/^project(vellum VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
base=$root/build/release
out=$base/vellum-$version
key=${VELLUM_SIGNING_KEY:-}

banner() {
    echo '************************************************************************'
    for line in "$@"; do echo "*** $line"; done
    echo '************************************************************************'
}

if [ -z "$key" ]; then
    if [ "${VELLUM_ALLOW_DEVELOPMENT_KEY:-}" != 1 ]; then
        banner "make release needs the maker's signing key:" \
               "    make release VELLUM_SIGNING_KEY=/path/to/key.pem" \
               "(vla keygen makes one; docs/signing.md).  To try the release steps with a" \
               "throw-away development key: make release VELLUM_ALLOW_DEVELOPMENT_KEY=1" >&2
        exit 1
    fi
    mkdir -p "$base"
    key=$base/development-key.pem
    [ -s "$key" ] || openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out "$key"
    chmod 600 "$key"
    banner "DEVELOPMENT KEY: this release accepts archives signed with the throw-away" \
           "512-bit key $key." "DO NOT SHIP IT."
    development=1
else
    case $key in /*) ;; *) key=$root/$key ;; esac
    [ -s "$key" ] || { echo "release: no key at $key" >&2; exit 1; }
    development=0
fi

cmake --preset linux-release -B "$base/linux" -DVELLUM_RELEASE=ON -DVELLUM_SIGNING_KEY="$key"
cmake --build "$base/linux" -j"$jobs" --target vla vla_manpage
cmake --preset win -B "$base/win" -DVELLUM_RELEASE=ON -DVELLUM_BUILD_TESTS=OFF -DVELLUM_SIGNING_KEY="$key"
cmake --build "$base/win" -j"$jobs" --target prepatch fcupdate

rm -rf "$out"
mkdir -p "$out"
cp "$base/win/dist/prepatch.exe" "$base/win/dist/FCUPDATE.EXE" "$base/linux/tools/vla" "$out/"
(cd "$base/linux" && cpack -G DEB -B "$base/deb" >/dev/null)
cp "$base"/deb/vellum_"$version"_*.deb "$out/"

python3 tests/e2e/dist_check.py "$version" "$root" "$base/win" \
    "$out/prepatch.exe=$base/win/Patcher/prepatch.exe" "$out/FCUPDATE.EXE=$base/win/Patcher/FCUPDATE.EXE"
sh tests/product/facilities.sh "$out/prepatch.exe" "$out/FCUPDATE.EXE"
(cd "$out" && sha256sum prepatch.exe FCUPDATE.EXE vla ./*.deb > SHA256SUMS)

unstripped=$(wc -c < "$base/win/Patcher/prepatch.exe")
stripped=$(wc -c < "$out/prepatch.exe")
echo
echo "Release $version in $out:"
(cd "$out" && ls -l | sed 1d)
echo "prepatch.exe: $unstripped bytes as built, $stripped stripped"
echo
echo "To ship a patch signed with $key:"
echo "  1. Write the patch's files and its script prepatch.lst (docs/script.md) in a folder, say patch/."
echo "  2. $out/vla create patch.vla -C patch -m implode prepatch.lst FILE..."
echo "     (each FILE with the method that suits it: docs/vla.md)"
echo "  3. $out/vla sign patch.vla --key $key"
echo "  4. $out/vla attach $out/prepatch.exe patch.vla Ironvale2-prepatch.exe"
echo "  5. $out/vla verify Ironvale2-prepatch.exe"
echo "     (the release's vla carries the same public key as the program; exit code 0 means it will run)"
echo "  6. Ship Ironvale2-prepatch.exe; keep $key secret and backed up (docs/signing.md)."
if [ "$development" = 1 ]; then
    echo
    banner "This release carries the DEVELOPMENT KEY.  Do not ship it."
fi
