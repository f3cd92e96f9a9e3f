#!/bin/sh
# Runs the pre-patch demo: builds a sample patch from examples/, attaches it
# to the program and runs it on a sample installation, natively and under
# Wine.  The program is not built yet.
set -eu
echo "demo: the pre-patch program is not built yet; only the library and its tests exist." >&2
exit 1
