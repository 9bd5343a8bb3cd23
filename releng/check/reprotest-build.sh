#!/bin/sh
# What reprotest builds in each of its two trees, for releng/check/reproducible.py:
# the release (given the words of this script, such as --unsigned), whose
# logs are kept in $LOGS for the warnings check, and the files that SHA256SUMS
# lists, put in build/listed for reprotest to compare, with SHA256SUMS.asc
# and the apt repository where the release signed them; the comparison leaves
# out the signatures.
status=0
packaging/release "$@" || status=$?
logs=$(mktemp -d "${LOGS:?names the folder for the logs}/build.XXXX")
cp -r build/dist-logs "$logs/" || true
[ "$status" = 0 ] || exit "$status"
mkdir build/listed
cd build/dist || exit
cut -d' ' -f3- SHA256SUMS | xargs -d '\n' cp -t ../listed -- SHA256SUMS
[ ! -e SHA256SUMS.asc ] || cp SHA256SUMS.asc ../listed
[ ! -d apt ] || cp -r apt ../listed
[ ! -d rpm ] || cp -r rpm ../listed
