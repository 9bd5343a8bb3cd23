#!/usr/bin/env bash
# The Wine session that the suite runs a Windows build in.
#   wine-session.sh PREFIX WINE WINESERVER start        create and boot the prefix, keep a server up
#   wine-session.sh PREFIX WINE WINESERVER run PROGRAM [ARG...]
#   wine-session.sh PREFIX WINE WINESERVER stop
# The helpers Wine leaves running are all started by "start" with their
# streams sent away, so none holds a test's pipes open, and each "run" then
# takes a fraction of a second.
#
# Wine needs fixed addresses that Linux's address-space randomization can lay
# something else over first, and then it fails to start at random; so every
# Wine process runs without it. Should Wine still fail to start, it says why
# on stderr, where a test shows it, rather than exiting 1 with nothing said.
set -euo pipefail
if (($# < 4)); then
    echo "usage: wine-session.sh PREFIX WINE WINESERVER start|run PROGRAM [ARG...]|stop" >&2
    exit 2
fi
export WINEPREFIX=$1 WINEDEBUG=-all,err+virtual
wine=(setarch "$(uname -m)" -R "$2") wineserver=$3 action=$4
shift 4

case "$action" in
start)
    mkdir -p "$WINEPREFIX"
    "$wineserver" -p </dev/null >/dev/null 2>&1
    log="$WINEPREFIX.wineboot.log"
    if ! "${wine[@]}" wineboot -i </dev/null >"$log" 2>&1; then
        cat "$log" >&2
        echo "wine-session.sh: wineboot failed" >&2
        exit 1
    fi
    ;;
run)
    exec "${wine[@]}" "$@"
    ;;
stop)
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true  # already gone is fine
    ;;
*)
    echo "wine-session.sh: unknown action $action" >&2
    exit 2
    ;;
esac
