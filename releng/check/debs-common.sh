# shellcheck shell=bash
# Sourced by debs-testbed.sh and debs-offline.sh, in a testbed of one Debian
# release, with their words: JOBS ARCH:QEMU:HOW... Each ARCH's emulator and
# how it is checked, this machine's architecture and the others, and the
# suite's run against the program that apt installed, and a step recorded.
jobs=$1
shift
cd /work || exit 1
native=$(dpkg --print-architecture)
archs=() foreign=()
declare -A cpu_of how_of
# shellcheck disable=SC2034  # how_of is read by the scripts that source this
for entry; do
    IFS=: read -r arch cpu how <<<"$entry"
    archs+=("$arch") cpu_of[$arch]=$cpu how_of[$arch]=$how
    [[ $arch == "$native" ]] || foreign+=("$arch")
done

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

# suite ARCH: the suite, in the background, JOBS at once, against a copy of
# what apt installed, as the next architecture's replaces it.
suite() {
    local arch=$1
    mkdir -p "/opt/$arch"
    cp -p /usr/bin/feet_to_inches "/opt/$arch/"
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    if [[ ${cpu_of[$arch]} == - ]]; then
        check "$arch" "/opt/$arch/feet_to_inches" &
    else
        check "$arch" "/opt/$arch/feet_to_inches" "qemu-${cpu_of[$arch]}" &
    fi
}

# installed ARCH: whether dpkg has the program of ARCH installed.
installed() {
    [[ $(dpkg-query -W -f='${Status}' "feet-to-inches:$1" 2>/dev/null) == "install ok installed" ]]
}

# record STEP COMMAND...: its output in STEP.log, its status in STEP.status.
record() {
    local step=$1 status=0
    shift
    "$@" >"$step.log" 2>&1 </dev/null || status=$?
    echo "$status" >"$step.status"
    return "$status"
}
