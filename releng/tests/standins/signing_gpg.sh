#!/bin/sh
# gpg's stand-in for releng/tests/test_release.py, copied to a folder first
# on PATH as gpg: the real gpg, which, once it has signed, makes the file
# "signed" beside this one and waits to be stopped, so that a release can
# be interrupted while its agent runs.
/usr/bin/gpg "$@" || exit
case " $* " in
*" --sign "* | *" --detach-sign "* | *" --clearsign "* | *" --clear-sign "*)
    touch "${0%/*}/signed"
    exec sleep 300
    ;;
esac
