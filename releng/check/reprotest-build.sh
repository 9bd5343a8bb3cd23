#!/bin/sh
# What reprotest builds in each of its two trees, for releng/check/reproducible.py:
# the release, whose logs are kept in $LOGS for the warnings check, and the
# files that SHA256SUMS lists, put in build/listed for reprotest to compare.
status=0
packaging/release || status=$?
logs=$(mktemp -d "${LOGS:?names the folder for the logs}/build.XXXX")
cp -r build/dist-logs "$logs/" || true
[ "$status" = 0 ] || exit "$status"
mkdir build/listed
cd build/dist && cut -d' ' -f3- SHA256SUMS | xargs -d '\n' cp -t ../listed -- SHA256SUMS
