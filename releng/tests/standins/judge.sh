#!/bin/sh
# One of the tree's own checks (packaging/debian-qa lint, check-hardening),
# as check-release runs it: passes, or, where $REFUSING names it, says so and
# exits 3, a status of its own, which check-release must pass on.
name=$(basename "$0")
case " ${REFUSING-} " in
*" $name "*)
    echo "$name: refused, as the test told it" >&2
    exit 3
    ;;
esac
