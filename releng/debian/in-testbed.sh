#!/bin/sh
# Run by releng/debian/testbeds.py, as root of a mount and pid namespace of
# its own (unshare --mount --pid):
#   in-testbed.sh TARBALL FOLDER COMMAND...
# COMMAND, as root, in a throwaway copy of TARBALL under TMPDIR, with FOLDER
# itself at /work, where what COMMAND writes stays; the network is the
# machine's. Its status is COMMAND's, whatever the clean-up says.
set -eu
tarball=$1 folder=$2
shift 2
root=$(mktemp -d)
# shellcheck disable=SC2317  # called by the EXIT trap
clean_up() {
    # Unmounted first, so that rm never reaches into /dev or FOLDER, which
    # may be on the same file system: while either is mounted, the copy stays.
    umount -R "$root/work" 2>/dev/null || :
    umount -R "$root/dev" 2>/dev/null || :
    umount "$root/proc" 2>/dev/null || :
    if mountpoint -q "$root/work" || mountpoint -q "$root/dev"; then
        echo "in-testbed.sh: $root is still mounted, and is left" >&2
    else
        rm -rf --one-file-system "$root" || :
    fi
}
trap clean_up EXIT
tar -xf "$tarball" -C "$root"
mkdir -p "$root/work" "$root/dev"
mount --bind "$folder" "$root/work"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
status=0
# None of the caller's environment: its TMPDIR is not in the testbed. chroot
# is in /usr/sbin, which a user's PATH may lack.
/usr/sbin/chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    "$@" || status=$?
exit "$status"
