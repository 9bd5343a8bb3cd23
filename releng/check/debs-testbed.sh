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
set -euo pipefail
jobs=$1
shift
cd /work
native=$(dpkg --print-architecture)
archs=() foreign=()
declare -A cpu_of how_of
for entry; do
    IFS=: read -r arch cpu how <<<"$entry"
    archs+=("$arch") cpu_of[$arch]=$cpu how_of[$arch]=$how
    [[ $arch == "$native" ]] || foreign+=("$arch")
done
for arch in "${foreign[@]}"; do dpkg --add-architecture "$arch"; done

# One libc6 version for every architecture, as for the cross builds.
sh sbuild-chroot-setup.sh "${archs[@]}" >setup.log 2>&1 || { cat setup.log; exit 1; }
# The suite is built with ASan and UBSan; the program runs under this release's qemu.
tools=(libasan8 libubsan1)
((${#foreign[@]} == 0)) || tools+=(qemu-user)
apt-get install -y -q --no-install-recommends "${tools[@]}" >>setup.log 2>&1 || { cat setup.log; exit 1; }

# check ARCH PROGRAM [QEMU]: the suite against PROGRAM; its outcome in ARCH.status.
check() {
    local arch=$1 program=$2 started=$SECONDS status=0
    if [[ -z ${3:-} ]]; then
        ./feet_to_inches_tests "$program"
    else
        # Each run under qemu costs tens of milliseconds.
        ./feet_to_inches_tests --property-count=400 "$3" "$program"
    fi >>"$arch.log" 2>&1 </dev/null || status=$?
    echo "$status $((SECONDS - started)) run" >"$arch.status"
}

for arch in "${archs[@]}"; do
    debs=(feet-to-inches_*_"$arch".deb)
    : >"$arch.log"
    if [[ ${how_of[$arch]} == index ]]; then
        status=0
        apt-get install --simulate -q --no-install-recommends "./${debs[0]}" >"$arch.log" 2>&1 || status=$?
        grep -q "^Inst feet-to-inches:$arch " "$arch.log" || ((status)) || status=1
        echo "$status 0 index" >"$arch.status"
        continue
    fi
    if ! apt-get install -y -q --no-install-recommends "./${debs[0]}" >"$arch.log" 2>&1 ||
        [[ $(dpkg-query -W -f='${Status}' "feet-to-inches:$arch") != "install ok installed" ]]; then
        echo "1 0 install" >"$arch.status"
        continue
    fi
    # A copy of what apt installed, as the next architecture's replaces it.
    mkdir -p "/opt/$arch"
    cp -p /usr/bin/feet_to_inches "/opt/$arch/"
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    if [[ ${cpu_of[$arch]} == - ]]; then
        check "$arch" "/opt/$arch/feet_to_inches" &
    else
        check "$arch" "/opt/$arch/feet_to_inches" "qemu-${cpu_of[$arch]}" &
    fi
done
wait
