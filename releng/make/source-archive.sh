#!/bin/sh
# The source tarball of CLONE's HEAD, as the commit holds its files:
#   source-archive.sh CLONE BARE PREFIX TARBALL
# git archive applies the clone's info/attributes and its core.autocrlf and
# core.eol, which a caller may have set; a bare repository holding just the
# commit has none of them, and these settings are given for it alone.
set -eu
clone=$1 bare=$2 prefix=$3 tarball=$4
rm -rf "$bare"
git init -q --bare "$bare"
git -C "$bare" fetch -q --no-tags "$clone" HEAD
git -C "$bare" -c core.autocrlf=false -c core.eol=lf -c core.attributesFile=/dev/null \
    -c tar.umask=022 archive --format=tar.gz --prefix="$prefix" -o "$tarball" FETCH_HEAD
rm -rf "$bare"
