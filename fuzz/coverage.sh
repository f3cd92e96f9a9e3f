#!/bin/sh
# Line coverage of the fuzz corpora: builds the targets with clang's
# source-based coverage (preset fuzz-coverage, no sanitizers), runs every
# target once over its corpora (the campaign's build/fuzz/corpus/TARGET, the
# committed fuzz/corpus/TARGET and the seeds), merges the profiles and
# prints a report per file of vellum/comp, vellum/file and the script
# interpreter; the annotated sources go to build/fuzz-coverage/html/.  The
# seeds and the signing key are the fuzz build's (run `make fuzz` or
# fuzz/long.sh first), so that its signed seeds verify here too.
#   fuzz/coverage.sh            env: BUILD_JOBS (4)
set -eu
cd "$(dirname "$0")/.."
SOURCE=$(pwd)
COV=$SOURCE/build/fuzz-coverage
CORPUS=$SOURCE/build/fuzz/fuzz/corpus
PROFDATA=$(command -v llvm-profdata || command -v llvm-profdata-14)
LLVMCOV=$(command -v llvm-cov || command -v llvm-cov-14)

KEY=$SOURCE/build/fuzz/keys/devkey.pem
[ -f "$KEY" ] || { echo "coverage.sh: no $KEY; build the fuzz targets first" >&2; exit 1; }
[ -f "$COV/CMakeCache.txt" ] || cmake --preset fuzz-coverage -DVELLUM_SIGNING_KEY="$KEY" >/dev/null
LIST=$COV/fuzz/targets.txt
# Only the targets: the rest of the tree does not link without a sanitizer's
# runtime in this build.
cmake --build "$COV" -j"${BUILD_JOBS:-4}" --target $(sed 's/ .*//; s/^/fuzz_/' "$LIST") >/dev/null

rm -rf "$COV/profiles" && mkdir -p "$COV/profiles"
objects=""
for name in $(cut -d' ' -f1 "$LIST"); do
    flags=$(grep "^$name " "$LIST" | cut -d' ' -f2-)
    dirs=""
    for d in "$CORPUS/$name" "$SOURCE/fuzz/corpus/$name"; do
        [ -d "$d" ] && dirs="$dirs $d"
    done
    # Every input once; a known fault that ends the process only cuts this
    # target's profile short, so each input runs in a process of its own
    # when the run as a whole does not finish.
    # shellcheck disable=SC2086
    if ! LLVM_PROFILE_FILE="$COV/profiles/$name-%p.profraw" "$COV/fuzz/fuzz_$name" $flags -runs=0 \
            $dirs >"$COV/profiles/$name.log" 2>&1; then
        for d in $dirs; do
            for f in "$d"/*; do
                # shellcheck disable=SC2086
                LLVM_PROFILE_FILE="$COV/profiles/$name-%p.profraw" "$COV/fuzz/fuzz_$name" $flags "$f" \
                    >>"$COV/profiles/$name.log" 2>&1 || true
            done
        done
    fi
    if [ -z "$objects" ]; then objects="$COV/fuzz/fuzz_$name"; else objects="$objects -object=$COV/fuzz/fuzz_$name"; fi
done
"$PROFDATA" merge -sparse "$COV"/profiles/*.profraw -o "$COV/fuzz.profdata"
files=$(ls "$SOURCE"/vellum/comp/*.cpp "$SOURCE"/vellum/file/*.cpp "$SOURCE"/Patcher/Prepatch/script.cpp \
        "$SOURCE"/vellum/os/posix/registry_store.cpp)
# shellcheck disable=SC2086
"$LLVMCOV" report -instr-profile="$COV/fuzz.profdata" $objects $files | tee "$COV/report.txt"
# shellcheck disable=SC2086
"$LLVMCOV" show -format=html -output-dir="$COV/html" -instr-profile="$COV/fuzz.profdata" $objects $files
echo "annotated sources: $COV/html/index.html"
