#!/bin/sh
# A step whose root waits for its one child, as make or a shell script does:
# writes the child's pid to $1, then waits for it.
set -eu
sleep 300 &
echo "$!" >"$1.part"
mv "$1.part" "$1"
wait
