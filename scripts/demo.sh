#!/bin/sh
# Runs the pre-patch demo (make demo, after make build): makes the sample
# patch from examples/ (the script, the readme, and a binary and a 16-bit
# PCM wave generated here), signs it with each build tree's signing key,
# attaches it to the program, prepares a sample installation directory and
# the registry's install path, and runs the pre-patch as prepatch.exe under
# Wine (the shipped, stripped program; a private prefix in build/demo) and
# natively, signing with the release build's vla.  Prints the log, the
# files, the registry values and what the stand-in updater recorded.
# Then a patch made by `vla diff` from the two releases in examples/,
# rehearsed by `vla check` and run natively and under Wine.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
linux=$root/build/linux
win=$root/build/win
demo=$root/build/demo
vla=$root/build/linux-release/tools/vla
for f in "$vla" "$linux/Patcher/prepatch" "$win/dist/prepatch.exe" "$win/dist/FCUPDATE.EXE"; do
    [ -x "$f" ] || [ -f "$f" ] || { echo "demo: $f is missing; run make build" >&2; exit 1; }
done

section() { printf '\n==== %s\n' "$*"; }

rm -rf "$demo/src" "$demo/native" "$demo/wine"
mkdir -p "$demo/src"
cp examples/prepatch.lst examples/readme.txt "$demo/src/"
python3 examples/make_media.py "$demo/src"

section "The sample patch"
"$vla" create "$demo/patch.vla" -C "$demo/src" \
    -m implode prepatch.lst \
    -e readme.txt \
    -E -k data/tables.bin \
    -K -m adpcm-mono sound/bridge.wav
"$vla" list "$demo/patch.vla"

# Installation: an old readme, a file the script deletes, the data and sound
# folders the script extracts into, and the stand-in updater.
prepare() { # face dir updater
    mkdir -p "$2/bin" "$2/Ironvale II/data" "$2/Ironvale II/sound"
    printf 'the readme of the old version\r\n' > "$2/Ironvale II/readme.txt"
    printf 'superseded tables' > "$2/Ironvale II/old_tables.bin"
    cp "$3" "$2/Ironvale II/FCUPDATE.EXE"
}

show() { # face dir exit-code
    section "$1: exit code $3; $2/bin/prepatch.log"
    tr -d '\r' < "$2/bin/prepatch.log"
    section "$1: the installation directory"
    (cd "$2/Ironvale II" && find . -type f ! -name FCUPDATE.LOG | sort | while read -r f; do
        printf '%10s  %s  %s\n' "$(wc -c < "$f")" "$(md5sum < "$f" | cut -c1-32)" "$f"
    done)
    for f in readme.txt data/tables.bin; do
        if cmp -s "$demo/src/$f" "$2/Ironvale II/$f"; then echo "$f: the bytes of the patch"; else echo "$f: DIFFERS"; fi
    done
    [ -e "$2/Ironvale II/old_tables.bin" ] && echo "old_tables.bin: still there" || echo "old_tables.bin: deleted"
    section "$1: what the updater recorded (FCUPDATE.LOG)"
    i=0
    while [ ! -s "$2/Ironvale II/FCUPDATE.LOG" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    sleep 0.3
    tr -d '\r' < "$2/Ironvale II/FCUPDATE.LOG" 2>/dev/null || echo "(nothing: the updater did not start)"
}

status=0

# --- Windows face, under Wine --------------------------------------------------
section "Windows face: prepatch.exe under Wine"
cp "$demo/patch.vla" "$demo/patch-win.vla"
"$vla" sign "$demo/patch-win.vla" --key "$win/keys/devkey.pem"
prepare wine "$demo/wine" "$win/dist/FCUPDATE.EXE"
"$vla" attach "$win/dist/prepatch.exe" "$demo/patch-win.vla" "$demo/wine/bin/prepatch.exe"
export WINEPREFIX="$demo/wineprefix" WINEARCH=win32 WINEDEBUG=-all \
    WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=d FCUPDATE_LIFETIME_MS=1500
runwine() {
    if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"; fi
}
cat > "$demo/wine-run.sh" <<'EOF'
#!/bin/sh
# Inside one X display: the install path set, the hand-off key cleared,
# the pre-patch run, the updater given time to record.
set -u
demo=$1
wine cmd /c exit </dev/null >/dev/null 2>&1
install=$(winepath -w "$demo/wine/Ironvale II")
wine reg delete 'HKCU\Software\Farcall\Patch' /f </dev/null >/dev/null 2>&1
wine reg add 'HKCU\Software\Korvane Entertainment\Ironvale II FCE' /v InstallPath /t REG_SZ \
    /d "$install" /f </dev/null >/dev/null 2>&1
(cd "$demo/wine/bin" && wine ./prepatch.exe </dev/null)
code=$?
echo "$code" > "$demo/wine/exit-code"
sleep 2
wine reg query 'HKCU\Software\Korvane Entertainment\Ironvale II FCE' </dev/null > "$demo/wine/product.txt" 2>&1
wine reg query 'HKCU\Software\Farcall\Patch' </dev/null > "$demo/wine/handoff.txt" 2>&1
wineserver -w
EOF
runwine sh "$demo/wine-run.sh" "$demo"
code=$(cat "$demo/wine/exit-code")
show "Wine" "$demo/wine" "$code"
section "Wine: the registry (wine reg query)"
tr -d '\r' < "$demo/wine/product.txt"
tr -d '\r' < "$demo/wine/handoff.txt"
[ "$code" = 0 ] || status=1

# --- native face ------------------------------------------------------------------
section "Native face: prepatch"
cp "$demo/patch.vla" "$demo/patch-native.vla"
"$vla" sign "$demo/patch-native.vla" --key "$linux/keys/devkey.pem"
prepare native "$demo/native" "$linux/Patcher/FCUPDATE.EXE"
"$vla" attach "$linux/Patcher/prepatch" "$demo/patch-native.vla" "$demo/native/bin/prepatch"
registry=$demo/native/registry
mkdir -p "$registry" "$demo/native/runtime"
install=$(printf '%s' "$demo/native/Ironvale II" | tr / '\\' | sed 's/\\/\\\\/g')
printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Korvane Entertainment\\Ironvale II FCE]\r\n"InstallPath"="%s"\r\n' \
    "$install" > "$registry/HKEY_CURRENT_USER.reg"
set +e
(cd "$demo/native/bin" && VELLUM_REGISTRY_DIR=$registry XDG_RUNTIME_DIR=$demo/native/runtime ./prepatch)
code=$?
set -e
show "Native" "$demo/native" "$code"
section "Native: the registry ($registry/HKEY_CURRENT_USER.reg)"
tr -d '\r' < "$registry/HKEY_CURRENT_USER.reg"
[ "$code" = 0 ] || status=1

# --- a patch made from two releases (vla diff), rehearsed (vla check), run ----------
section "A patch made from examples/release-1.0 and examples/release-1.1"
rm -rf "$demo/diff"
mkdir -p "$demo/diff/bin"
cp -r examples/release-1.0 "$demo/diff/old"
cp -r examples/release-1.1 "$demo/diff/new"
cp "$linux/Patcher/FCUPDATE.EXE" "$demo/diff/old/"
cp "$linux/Patcher/FCUPDATE.EXE" "$demo/diff/new/"
"$vla" diff "$demo/diff/old" "$demo/diff/new" --dry-run
"$vla" diff "$demo/diff/old" "$demo/diff/new" -o "$demo/diff/bin/prepatch" --text \
    --key "$linux/keys/devkey.pem" --attach "$linux/Patcher/prepatch"
cp -r "$demo/diff/old" "$demo/diff/Ironvale II"
section "vla check against the 1.0 installation"
set +e
"$vla" check "$demo/diff/bin/prepatch" --install "$demo/diff/Ironvale II"
checked=$?
set -e
echo "vla check: exit code $checked"
[ "$checked" = 0 ] || status=1
registry=$demo/diff/registry
mkdir -p "$registry" "$demo/diff/runtime"
install=$(printf '%s' "$demo/diff/Ironvale II" | tr / '\\' | sed 's/\\/\\\\/g')
printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Korvane Entertainment\\Ironvale II FCE]\r\n"InstallPath"="%s"\r\n' \
    "$install" > "$registry/HKEY_CURRENT_USER.reg"
set +e
(cd "$demo/diff/bin" && VELLUM_REGISTRY_DIR=$registry XDG_RUNTIME_DIR=$demo/diff/runtime FCUPDATE_LIFETIME_MS=300 ./prepatch)
code=$?
set -e
section "The run: exit code $code; its log"
tr -d '\r' < "$demo/diff/bin/prepatch.log"
sleep 0.5
if diff -r -x FCUPDATE.LOG "$demo/diff/new" "$demo/diff/Ironvale II"; then
    echo "the installation now equals release 1.1, byte for byte"
else
    echo "the installation DIFFERS from release 1.1"
    status=1
fi
[ "$code" = 0 ] || status=1

# The same patch for the Windows face, checked and run under Wine.
section "The patch from the two releases under Wine"
rm -rf "$demo/diffwine"
mkdir -p "$demo/diffwine/wine/bin" "$demo/diffwine/old" "$demo/diffwine/new"
cp -r examples/release-1.0/. "$demo/diffwine/old/"
cp -r examples/release-1.1/. "$demo/diffwine/new/"
cp "$win/dist/FCUPDATE.EXE" "$demo/diffwine/old/"
cp "$win/dist/FCUPDATE.EXE" "$demo/diffwine/new/"
"$vla" diff "$demo/diffwine/old" "$demo/diffwine/new" -o "$demo/diffwine/wine/bin/prepatch.exe" --text \
    --key "$win/keys/devkey.pem" --attach "$win/dist/prepatch.exe"
cp -r "$demo/diffwine/old" "$demo/diffwine/wine/Ironvale II"
set +e
"$vla" check "$demo/diffwine/wine/bin/prepatch.exe" --install "$demo/diffwine/wine/Ironvale II"
checked=$?
set -e
echo "vla check: exit code $checked"
[ "$checked" = 0 ] || status=1
runwine sh "$demo/wine-run.sh" "$demo/diffwine"
code=$(cat "$demo/diffwine/wine/exit-code")
section "Wine: exit code $code; its log"
tr -d '\r' < "$demo/diffwine/wine/bin/prepatch.log"
if diff -r -x FCUPDATE.LOG "$demo/diffwine/new" "$demo/diffwine/wine/Ironvale II"; then
    echo "the installation now equals release 1.1, byte for byte"
else
    echo "the installation DIFFERS from release 1.1"
    status=1
fi
[ "$code" = 0 ] || status=1

section "Demo $( [ $status = 0 ] && echo finished: both runs succeeded || echo FAILED )"
exit $status
