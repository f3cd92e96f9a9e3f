#!/bin/sh
# Installs what the build and the tests need on a Debian machine, once.
# Every step is skipped when its result is already present.
set -eu

need=""
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    need="update"
fi

PKGS="cmake make g++ clang libclang-rt-14-dev libssl-dev openssl googletest libgtest-dev libbenchmark-dev zlib1g-dev \
g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386 xvfb xauth fonts-wine imagemagick x11-utils python3"
missing=""
for p in $PKGS; do
    have_pkg "$p" || missing="$missing $p"
done

if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends $missing
elif [ -n "$need" ]; then
    $SUDO apt-get update -qq
fi
