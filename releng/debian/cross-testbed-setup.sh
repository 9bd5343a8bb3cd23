#!/bin/sh
# Run by mmdebstrap, as root beside the chroot CHROOT, a copy of a release's
# testbed, when releng/debian/testbeds.py makes that release's cross testbed
# for the host architecture HOST:
#   CROSS_HOST=HOST CROSS_DEPENDS=DEPENDS CROSS_PROFILES=PROFILES cross-testbed-setup.sh CHROOT
# It does what each cross build's sbuild did before building, so that the
# build finds it done: the host architecture; sbuild-chroot-setup.sh, which
# sbuild runs before the build dependencies go in; then DEPENDS, sbuild's
# merged build dependencies, installed with sbuild's options and its cross
# resolver, as the dependencies of one package of HOST, with the build
# profiles PROFILES.
set -eu
root=$1
here=$(dirname "$0")
chroot "$root" dpkg --add-architecture "$CROSS_HOST"
cp "$here/sbuild-chroot-setup.sh" "$root/tmp/sbuild-chroot-setup.sh"
chroot "$root" sh /tmp/sbuild-chroot-setup.sh "$CROSS_HOST"
# sbuild copies its resolver in for each cross build, as the build machine
# has it: it goes again, so that a newer sbuild's is the one a build uses.
cp /usr/lib/apt/solvers/sbuild-cross-resolver "$root/usr/lib/apt/solvers/"
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get --purge \
    -o DPkg::Options::=--force-confold -o DPkg::Options::=--refuse-remove-essential \
    -o APT::Install-Recommends=false -o Dpkg::Use-Pty=false -q -y \
    --solver sbuild-cross-resolver --host-architecture="$CROSS_HOST" \
    --build-profiles="$CROSS_PROFILES" satisfy "$CROSS_DEPENDS"
# What sbuild-chroot-setup.sh leaves is its session's: each build's runs it again.
rm -f "$root/usr/lib/apt/solvers/sbuild-cross-resolver" "$root/tmp/sbuild-chroot-setup.sh" \
    "$root/etc/dpkg/dpkg.cfg.d/unsafe-io" "$root/etc/apt/preferences.d/host-architecture"
