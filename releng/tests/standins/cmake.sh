#!/bin/sh
# cmake's stand-in for releng/tests/test_static.py, which links it as cmake:
# the preset static-arm64 fails to configure, static-i386 configures with a
# warning, any other succeeds; a build does nothing. Fixed by the preset's
# name, as the step's clean environment lets no setting through.
set -eu
[ "$1" = --preset ] || exit 0
case $2 in
static-arm64) echo "CMake Error: no compiler for $2" && exit 1 ;;
static-i386) echo "CMake Warning: $2 is a stand-in" ;;
esac
echo "-- Configuring done ($2)"
