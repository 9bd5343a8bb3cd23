#!/bin/sh
# A step whose processes would outlive a careless stop: a child, a
# grandchild, and one in a session of its own. Writes their pids to $1,
# one a line, then waits for ever.
set -eu
sleep 300 &
echo "$!" >>"$1.part"
(sleep 300 & echo "$!" >>"$1.part" && wait) &
# Not a group leader, so setsid makes the new session without forking: $! is it.
setsid sleep 300 &
echo "$!" >>"$1.part"
until [ "$(wc -l <"$1.part")" -ge 3 ]; do sleep 0.05; done # the grandchild's comes when it comes
mv "$1.part" "$1"
wait
