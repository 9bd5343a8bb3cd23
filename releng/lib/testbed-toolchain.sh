#!/bin/sh
# In a testbed of packaging/debian-qa run (releng/lib/with_toolchain.py starts it):
# installs PACKAGES, then runs COMMAND from the top of the tree. apt says
# nothing unless it fails, so that what the caller reads is COMMAND's.
#   sh releng/lib/testbed-toolchain.sh 'PACKAGE...' COMMAND...
set -eu
packages=$1
shift
log=$(mktemp)
# shellcheck disable=SC2086  # PACKAGES is one word for the list of them
{ apt-get update -q && apt-get install -y -q --no-install-recommends $packages; } >"$log" 2>&1 ||
    { cat "$log" >&2; rm -f "$log"; exit 1; }
rm -f "$log"
cd "$(dirname "$0")/../.."
exec "$@"
