#!/bin/sh
# Run by releng/debian/stages.py as root in the lintian release's testbed,
# with the files to check at /work:
#   lintian.sh LINTIAN GROUP...
# LINTIAN is lintian with its options; each GROUP is the names of files that
# one run of it takes, separated by blanks; for each, a paragraph: "== GROUP",
# then lintian's tags.
set -eu
lintian=$1
shift
if ! { apt-get update -qq && apt-get install -qq -y --no-install-recommends lintian; } \
    >/tmp/apt.log 2>&1; then
    cat /tmp/apt.log >&2
    exit 1
fi
cd /work
for group; do
    echo "== $group"
    # shellcheck disable=SC2086  # the command and a group are split at blanks
    $lintian --color never $group 2>&1 |
        grep -v '^running with root privileges is not recommended!$' || :
done
