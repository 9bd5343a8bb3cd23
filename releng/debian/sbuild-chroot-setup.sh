#!/bin/sh
# Run by sbuild as root inside each cross build's chroot, before the build
# dependencies go in, by cross-testbed-setup.sh, beside it, in each cross testbed
# it makes, and by releng/check/debs-testbed.sh in its testbed:
#   sbuild-chroot-setup.sh ARCH...
# sbuild reads % as the start of its escapes in this text: there is none here.
# Debian 12's security suite no longer carries every architecture (its LTS
# has dropped armel, mips64el, mipsel and s390x). The chroot's amd64 libc6,
# from that suite, would then be newer than any libc6 of the host
# architecture, and the two must be the same version. So the chroot goes
# back to the versions of the suites that do carry every ARCH.
set -eu

# The session is thrown away after the build: no need for dpkg to sync each file.
echo force-unsafe-io >/etc/dpkg/dpkg.cfg.d/unsafe-io
apt-get update -q
pins=/etc/apt/preferences.d/host-architecture
: >"$pins"
for release in /var/lib/apt/lists/*_InRelease; do
    suite=$(sed -n 's/^Codename: //p' "$release")
    priority=1001
    for arch; do
        grep -Eq "^Architectures: (.* )?$arch( |\$)" "$release" && continue
        echo "$suite does not carry $arch; its packages are not used"
        priority=-1
    done
    cat >>"$pins" <<PIN
Package: *
Pin: release n=$suite
Pin-Priority: $priority

PIN
done
if grep -q 'Pin-Priority: -1' "$pins"; then
    apt-get -y -q --allow-downgrades dist-upgrade
else
    rm "$pins"
fi

# sbuild copies in the build machine's apt solver, which is linked to that
# machine's libapt-pkg; a newer Debian has another. The chroot's own apt-utils
# puts the chroot's solver in its place.
apt-get -y -q --no-install-recommends install apt-utils
