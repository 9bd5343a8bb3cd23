#!/bin/sh
# Runs COMMAND with SOURCE_DATE_EPOCH, by default EPOCH, the time of
# debian/changelog's newest entry: the linker and strip stamp the .exe with
# it, or else with the clock.
#   at-epoch.sh EPOCH COMMAND...
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$1}
export SOURCE_DATE_EPOCH
shift
exec "$@"
