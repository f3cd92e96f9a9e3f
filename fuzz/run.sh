#!/bin/sh
# Builds the fuzz targets with clang (preset "fuzz") and runs each for a
# bounded time (VELLUM_FUZZ_SECONDS, 12 s by default): about a minute in all.
set -eu
cd "$(dirname "$0")/.."
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j"${JOBS:-$(nproc)}"
cd build/fuzz && ctest -L fuzz -j"${JOBS:-$(nproc)}" --output-on-failure
