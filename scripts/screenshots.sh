#!/bin/sh
# make screenshots: runs the error dialog's GUI test under Wine and Xvfb
# (after make build-win) and keeps its pictures of the collapsed and the
# expanded dialog of the pre-patch's own failed run (no install path in the
# registry) as docs/images/error-dialog-{collapsed,expanded}.png, the
# pictures the README shows.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
artefacts=$root/build/win/tests/gui/dialog/artefacts
(cd build/win && xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    ctest -R '^gui\.dialog$' --output-on-failure --timeout 300)
mkdir -p docs/images
for view in collapsed expanded; do
    if [ -f "$artefacts/program-$view.bmp" ]; then
        python3 scripts/bmp2png.py "$artefacts/program-$view.bmp" "docs/images/error-dialog-$view.png"
    elif [ -f "$artefacts/program-$view.png" ]; then
        cp "$artefacts/program-$view.png" "docs/images/error-dialog-$view.png"
    else
        echo "screenshots: the GUI test kept no program-$view picture in $artefacts" >&2
        exit 1
    fi
    echo "docs/images/error-dialog-$view.png"
done
