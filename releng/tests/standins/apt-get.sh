#!/bin/sh
# apt-get's stand-in for releng/tests/test_static.py, which links it as
# apt-get: appends its arguments to $STANDIN_LOG, one call a line; an
# install fails, saying so, when $STANDIN_MISSING names a package.
set -eu
echo "$*" >>"$STANDIN_LOG"
if [ "$1" = install ] && [ -n "${STANDIN_MISSING:-}" ]; then
    echo "E: Unable to locate package $STANDIN_MISSING"
    exit 100
fi
