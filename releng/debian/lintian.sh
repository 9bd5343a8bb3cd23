#!/bin/sh
# Run by releng/debian/stages.py as root in the lintian release's testbed,
# with the files to check at /work:
#   lintian.sh GROUP...
# Each GROUP is the names of files that one lintian run takes, separated by
# blanks; for each, a paragraph: "== GROUP", then lintian's tags.
set -eu
if ! { apt-get update -qq && apt-get install -qq -y --no-install-recommends lintian; } \
    >/tmp/apt.log 2>&1; then
    cat /tmp/apt.log >&2
    exit 1
fi
cd /work
for group; do
    echo "== $group"
    # shellcheck disable=SC2086  # a group is split at blanks
    lintian --pedantic --display-info --display-experimental --color never $group 2>&1 |
        grep -v '^running with root privileges is not recommended!$' || :
done
