#!/usr/bin/env bash
# Lists the tests that the last CTest run in a build folder skipped, each with
# the reason it gave, which CTest's own summary leaves out.
#   tests/skipped.sh BUILD_DIR
set -euo pipefail
if (($# != 1)); then
    echo "usage: tests/skipped.sh BUILD_DIR" >&2
    exit 2
fi
log=$1/Testing/Temporary/LastTest.log
[[ -r $log ]] || { echo "skipped.sh: no test run in $1 ($log)" >&2; exit 1; }
awk '
    /^[0-9]+\/[0-9]+ Test: / { name = substr($0, index($0, "Test: ") + 6) }
    / Skipped$/ && name != "" { getline reason; print "skipped: " name ": " reason; count++; name = "" }
    END { print (count ? count : "no") " test" (count == 1 ? "" : "s") " skipped" }
' "$log"
