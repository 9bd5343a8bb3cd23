#!/bin/sh
# A step that fails with status $1 after saying something, its last words last.
echo "compiling"
echo "error: the last words"
exit "$1"
