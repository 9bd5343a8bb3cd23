#!/bin/sh
# A step that ignores SIGTERM, as one stuck in a call that cannot be
# interrupted would: writes its pid and its child's to $1, then waits. Its
# child, started after the trap, ignores SIGTERM too.
set -eu
trap '' TERM
sleep 300 &
printf '%s\n%s\n' "$$" "$!" >"$1.part"
mv "$1.part" "$1"
wait
