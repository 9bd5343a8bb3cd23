#!/usr/bin/env bash
# Run by releng/check/debs.py, as root, in a throwaway testbed of one Debian
# release, with its files in /work:
#   debs-testbed.sh JOBS ARCH:QEMU:HOW...
# apt installs /work/feet-to-inches_*_ARCH.deb for each ARCH, each in turn,
# and the suite runs against the program it installed, JOBS runs at once,
# under the release's own qemu-QEMU unless QEMU is "-". HOW is "run", or
# "index" where the mirror serves the release's index of ARCH but not its
# files: then apt-get install --simulate shows only that apt would install it.
# Each ARCH's outcome is in /work/ARCH.status ("STATUS SECONDS HOW", where
# HOW is "install" when apt could not install it) and its output in
# /work/ARCH.log.
# With /work/repository, a signed release's: each .deb is installed from
# its file and removed again, which leaves what it depends on (its status in
# file-ARCH.status, its output in file-ARCH.log); then, with Debian's sources
# set aside, debs-offline.sh checks the release's apt repository, in a
# network of its own, and runs the suite.
set -euo pipefail
# shellcheck source=releng/check/debs-common.sh
. /work/debs-common.sh
signed=false
[[ ! -e repository ]] || signed=true
for arch in "${foreign[@]}"; do dpkg --add-architecture "$arch"; done

# One libc6 version for every architecture, as for the cross builds.
sh sbuild-chroot-setup.sh "${archs[@]}" >setup.log 2>&1 || { cat setup.log; exit 1; }
# The suite is built with ASan and UBSan; the program runs under this
# release's qemu; busybox serves the repository.
tools=(libasan8 libubsan1)
((${#foreign[@]} == 0)) || tools+=(qemu-user)
! "$signed" || tools+=(busybox)
# socat takes TLS for httpd, for an https address.
[[ ! -s repository || -z $(sed -n 7p repository) ]] || tools+=(socat)
apt-get install -y -q --no-install-recommends "${tools[@]}" >>setup.log 2>&1 || { cat setup.log; exit 1; }

for arch in "${archs[@]}"; do
    debs=(feet-to-inches_*_"$arch".deb)
    log=$arch.log
    ! "$signed" || log=file-$arch.log
    : >"$log"
    if [[ ${how_of[$arch]} == index ]]; then
        status=0
        apt-get install --simulate -q --no-install-recommends "./${debs[0]}" >"$log" 2>&1 || status=$?
        grep -q "^Inst feet-to-inches:$arch " "$log" || ((status)) || status=1
        if "$signed"; then echo "$status" >"file-$arch.status"; else echo "$status 0 index" >"$arch.status"; fi
        continue
    fi
    status=0
    apt-get install -y -q --no-install-recommends "./${debs[0]}" >"$log" 2>&1 || status=$?
    installed "$arch" || ((status)) || status=1
    if "$signed"; then
        apt-get remove -y -q "feet-to-inches:$arch" >>"$log" 2>&1 || ((status)) || status=1
        echo "$status" >"file-$arch.status"
    elif ((status)); then
        echo "1 0 install" >"$arch.status"
    else
        suite "$arch"
    fi
done
wait
"$signed" || exit 0

# Debian's sources set aside: only the simulations of the "index"
# architectures read the lists they left, for what their programs depend on.
mv /etc/apt/sources.list /etc/apt/debian-sources.list
if [[ -n $(ls /etc/apt/sources.list.d) ]]; then
    echo "debs-testbed.sh: sources in /etc/apt/sources.list.d, other than Debian's sources.list" >&2
    exit 1
fi
# httpd, in a namespace of processes too, ends with it, before the testbed
# goes; the suite reads its program's state in that namespace's /proc.
exec unshare --net --pid --fork --kill-child --mount-proc --propagation unchanged \
    bash /work/debs-offline.sh "$jobs" "$@"
