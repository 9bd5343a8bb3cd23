#!/usr/bin/env bash
# Run by debs-testbed.sh, in a network namespace of its own (unshare --net),
# with its words:
#   debs-offline.sh JOBS ARCH:QEMU:HOW...
# The release's apt repository as its users meet it, with no other source:
# served where the keyring's apt source names it (debs-serve.sh), each of
# /work/repos/NAME in turn, once debs.py has made them all. Each step's output is in
# /work/STEP.log and its status in STEP.status: the keyring installed from
# its file (keyring), apt-get update (update) and, on a release whose apt
# has it, --audit (audit); each damaged copy (refused-NAME, with lists of
# its own, or a cache of its own at install, and both for a fetch) and the good repository after
# it (again-NAME); each ARCH installed from the repository, the suite run as
# debs-testbed.sh runs it (ARCH.log, ARCH.status); then the newer version
# published, and apt-get upgrade (upgrade).
set -euo pipefail
# shellcheck source=releng/check/debs-common.sh
. /work/debs-common.sh
# shellcheck source=releng/check/debs-serve.sh
. /work/debs-serve.sh

record keyring apt-get install -y -q ./feet-to-inches-archive-keyring_*_all.deb || exit 1
dpkg-query -W -f='${Conffiles}\n' feet-to-inches-archive-keyring >conffiles
# Debian's lists stay, for the simulations.
keep=(-o APT::Get::List-Cleanup=false)
record update apt-get update -q --error-on=any "${keep[@]}" || exit 1
((!audit)) || record audit apt-get update -q --audit "${keep[@]}" || :

for refusal in $refusals; do
    IFS=: read -r name how <<<"$refusal"
    serve "$name"
    mkdir -p "/tmp/$name/partial"
    if [[ $how == update ]]; then
        record "refused-$name" apt-get update -q --error-on=any -o "Dir::State::Lists=/tmp/$name" || :
    else
        lists=()
        if [[ $how == fetch ]]; then
            # A new user's lists, which that update takes, then its install.
            mkdir -p "/tmp/$name-lists/partial"
            lists=(-o "Dir::State::Lists=/tmp/$name-lists")
            apt-get update -q "${lists[@]}" >"/tmp/$name-update.log" 2>&1 || :
        fi
        record "refused-$name" apt-get install -y -q "${lists[@]}" \
            -o "Dir::Cache::Archives=/tmp/$name" "feet-to-inches:$native" || :
    fi
    serve good
    record "again-$name" apt-get update -q --error-on=any "${keep[@]}" || :
done

# Each architecture from the repository; this machine's last, for the upgrade.
for arch in "${foreign[@]}" "$native"; do
    [[ -n ${how_of[$arch]:-} ]] || continue
    if [[ ${how_of[$arch]} == index ]]; then
        status=0
        apt-get install --simulate -q -o Dir::Etc::SourceList=/etc/apt/debian-sources.list \
            "feet-to-inches:$arch" >"$arch.log" 2>&1 || status=$?
        grep -q "^Inst feet-to-inches:$arch .*feet_to_inches" "$arch.log" || ((status)) || status=1
        echo "$status 0 index" >"$arch.status"
        continue
    fi
    if ! apt-get install -y -q "feet-to-inches:$arch" >"$arch.log" 2>&1 </dev/null || ! installed "$arch"; then
        echo "1 0 install" >"$arch.status"
        continue
    fi
    suite "$arch"
done

# The newer version, published into the same repository; the user's own
# change to the keyring's apt source stays, and dpkg asks nothing.
if installed "$native"; then
    echo "# kept by the upgrade" >>/etc/apt/sources.list.d/feet-to-inches.sources
    serve newer
    record upgrade-update apt-get update -q --error-on=any "${keep[@]}" || :
    record upgrade apt-get upgrade -y -q || :
    dpkg-query -W -f='${Package}:${Architecture} ${Version}\n' feet-to-inches \
        feet-to-inches-archive-keyring >versions
    cp /etc/apt/sources.list.d/feet-to-inches.sources sources-after
    ls -A /etc/apt/sources.list.d >sources-list-d
fi
wait
