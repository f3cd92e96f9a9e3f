#!/bin/sh
# A long fuzz campaign: every target of build/fuzz/fuzz/targets.txt (or the
# ones named) for SECONDS each, JOBS fuzzing processes per target
# (libFuzzer's fork mode, which goes on past a finding and records each),
# PARALLEL targets at a time.  The corpus of every target is kept in
# build/fuzz/fuzz/corpus/TARGET and grows from run to run; findings go to
# build/fuzz/findings/TARGET/.  At the end each corpus is minimised
# (-merge=1) into build/fuzz/corpus-min/TARGET, the inputs that add
# coverage over the seeds and the committed corpus and are small land in
# build/fuzz/corpus-new/TARGET (KEEP=1 copies them into fuzz/corpus/TARGET),
# and a table of executions, coverage and findings per target is printed
# (also to build/fuzz/campaign.txt).
#   fuzz/long.sh SECONDS [TARGET...]     env: JOBS (1) PARALLEL (4) KEEP (0)
set -eu
cd "$(dirname "$0")/.."
SOURCE=$(pwd)
SECONDS_EACH=${1:?usage: fuzz/long.sh SECONDS [TARGET...]}
shift
JOBS=${JOBS:-1}
PARALLEL=${PARALLEL:-4}
KEEP=${KEEP:-0}
SMALL=${SMALL:-16384}
BUILD=$SOURCE/build/fuzz
LIST=$BUILD/fuzz/targets.txt

if [ -z "${FUZZ_LONG_CHILD:-}" ]; then
    if [ ! -f "$BUILD/CMakeCache.txt" ]; then cmake --preset fuzz >/dev/null; fi
    cmake --build "$BUILD" -j"${BUILD_JOBS:-4}" >/dev/null
    "$BUILD/fuzz/fuzz_seeds" "$BUILD/fuzz/corpus" "$BUILD/keys/devkey.pem" "$SOURCE/fuzz/samples"
    # The campaign runs copies, so that a rebuild meanwhile changes nothing
    # under a running fork (its jobs start from the binary's path).
    rm -rf "$BUILD/campaign-bin" && mkdir -p "$BUILD/campaign-bin"
    cp "$BUILD"/fuzz/fuzz_* "$BUILD/campaign-bin/"
fi
BIN=$BUILD/campaign-bin

if [ $# -gt 0 ]; then TARGETS="$*"; else TARGETS=$(cut -d' ' -f1 "$LIST"); fi

run_one() {
    name=$1
    flags=$(grep "^$name " "$LIST" | cut -d' ' -f2-)
    corpus=$BUILD/fuzz/corpus/$name
    committed=$SOURCE/fuzz/corpus/$name
    findings=$BUILD/findings/$name
    logs=$BUILD/logs/$name
    mkdir -p "$corpus" "$findings" "$logs"
    [ -d "$committed" ] || committed=
    # shellcheck disable=SC2086
    (cd "$logs" && "$BIN/fuzz_$name" $flags -fork="$JOBS" -ignore_crashes=1 -ignore_ooms=1 \
        -ignore_timeouts=1 -max_total_time="$SECONDS_EACH" -artifact_prefix="$findings/" \
        "$corpus" $committed >"$logs/campaign.log" 2>&1) || true
    # Minimise, then keep what adds coverage over the seeds and the committed corpus.
    rm -rf "$BUILD/corpus-min/$name" "$BUILD/corpus-new/$name" "$BUILD/corpus-base/$name"
    mkdir -p "$BUILD/corpus-min/$name" "$BUILD/corpus-new/$name" "$BUILD/corpus-base/$name"
    # shellcheck disable=SC2086
    "$BIN/fuzz_$name" $flags -merge=1 "$BUILD/corpus-min/$name" "$corpus" $committed \
        >"$logs/merge.log" 2>&1 || true
    cp "$BUILD"/fuzz/corpus/"$name"/seed-* "$BUILD/corpus-base/$name/" 2>/dev/null || true
    [ -z "$committed" ] || cp "$committed"/* "$BUILD/corpus-base/$name/" 2>/dev/null || true
    ls "$BUILD/corpus-base/$name" >"$logs/base.txt"
    # shellcheck disable=SC2086
    "$BIN/fuzz_$name" $flags -merge=1 "$BUILD/corpus-base/$name" "$BUILD/corpus-min/$name" \
        >"$logs/keep.log" 2>&1 || true
    for f in "$BUILD/corpus-base/$name"/*; do
        base=$(basename "$f")
        if ! grep -qx "$base" "$logs/base.txt" && [ "$(wc -c <"$f")" -le "$SMALL" ]; then
            cp "$f" "$BUILD/corpus-new/$name/"
        fi
    done
    if [ "$KEEP" = 1 ] && [ -n "$(ls "$BUILD/corpus-new/$name")" ]; then
        mkdir -p "$SOURCE/fuzz/corpus/$name"
        cp "$BUILD/corpus-new/$name"/* "$SOURCE/fuzz/corpus/$name/"
    fi
}

row() {
    name=$1
    logs=$BUILD/logs/$name
    last=$(grep -E '^#[0-9]+: cov: ' "$logs/campaign.log" | tail -1)
    execs=$(echo "$last" | sed -E 's/^#([0-9]+):.*/\1/')
    cov=$(echo "$last" | sed -E 's/.* cov: ([0-9]+).*/\1/')
    ft=$(echo "$last" | sed -E 's/.* ft: ([0-9]+).*/\1/')
    ooc=$(echo "$last" | sed -E 's/.* oom\/timeout\/crash: ([0-9]+\/[0-9]+\/[0-9]+).*/\1/')
    took=$(echo "$last" | sed -E 's/.* time: ([0-9]+)s.*/\1/')
    files=$(ls "$BUILD/findings/$name" 2>/dev/null | wc -l)
    units=$(ls "$BUILD/corpus-min/$name" 2>/dev/null | wc -l)
    new=$(ls "$BUILD/corpus-new/$name" 2>/dev/null | wc -l)
    printf '%-16s %12s %6s %7s %7s %16s %9s %8s %6s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
        "${took:-?}" "${ooc:-?}" "$files" "$units" "$new"
}

# Each target runs in a shell of its own (this script again), PARALLEL at a time.
if [ "${FUZZ_LONG_CHILD:-}" = "" ]; then
    printf '%s\n' $TARGETS | FUZZ_LONG_CHILD=1 xargs -P "$PARALLEL" -I{} sh "$0" "$SECONDS_EACH" {}
    {
        printf 'campaign: %s s per target, %s fuzzing process(es) each, %s targets at a time\n' \
            "$SECONDS_EACH" "$JOBS" "$PARALLEL"
        printf '%-16s %12s %6s %7s %7s %16s %9s %8s %6s\n' target executions cov features seconds \
            oom/timeout/crash artifacts minimised new
        for name in $TARGETS; do row "$name"; done
    } | tee "$BUILD/campaign.txt"
else
    run_one "$1"
fi
