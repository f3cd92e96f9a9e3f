#!/bin/sh
# facilities.sh PRODUCT... [-- TEST_BINARY]: the test facilities' variable
# names (vellum/os/backend/testhook.h) appear in none of the product programs; and
# in the test binary, when one is named, which shows that the search finds
# them where they are.
names="VELLUM_MESSAGE_BOX VELLUM_MESSAGE_BOX_RECORD VELLUM_TERMINATE_REFUSED VELLUM_DEBUG_OUTPUT"
all_names="$names VELLUM_MISSING_LIBRARIES"
status=0
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    for name in $all_names; do
        if grep -a -q -w "$name" "$1"; then
            echo "FAIL: $1 holds $name"
            status=1
        fi
    done
    shift
done
if [ "$1" = "--" ]; then
    shift
    for name in $names; do
        if ! grep -a -q -w "$name" "$1"; then
            echo "FAIL: the test binary $1 lacks $name: the search is broken"
            status=1
        fi
    done
fi
[ $status -eq 0 ] && echo "no test facility in the product programs"
exit $status
