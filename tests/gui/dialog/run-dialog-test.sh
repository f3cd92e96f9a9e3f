#!/bin/sh
# run-dialog-test.sh -- the error details dialog's GUI test under Wine: the
# prefix gets Wine's own fonts (so "MS Sans Serif" is the real bitmap face)
# and unmanaged windows (Wine draws the frame itself; there is no window
# manager on the test screen), then the driver runs its table.  Needs an X
# display (run ctest under xvfb-run); without one the test is skipped.
#
# Usage: run-dialog-test.sh DRIVER.exe HOST.exe ARTEFACT-DIR PREPATCH.exe
set -u
if [ -z "${DISPLAY:-}" ]; then
    echo "no X display: run ctest under xvfb-run"
    exit 77
fi
driver=$1 host=$2 artefacts=$3 prepatch=$4
fonts="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts" "$artefacts"
for f in $(dpkg -L fonts-wine 2>/dev/null | grep -E '\.(ttf|fon)$'); do
    ln -sf "$f" "$fonts/"
done
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
rm -f "$artefacts"/*.bmp "$artefacts"/*.png
wine "$driver" "$(winepath -w "$host")" "$(winepath -w "$artefacts")" "$(winepath -w "$prepatch")" </dev/null
rc=$?
if [ -x /usr/bin/convert ]; then
    for b in "$artefacts"/*.bmp; do
        [ -f "$b" ] && /usr/bin/convert "$b" "${b%.bmp}.png" && rm -f "$b"
    done
fi
exit $rc
