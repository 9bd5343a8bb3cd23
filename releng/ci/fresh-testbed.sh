#!/bin/sh
# Run by releng/ci/fresh.py, as root of a fresh Debian testbed with its
# folder at /work:
#   fresh-testbed.sh N
# Each line, /work/lines/1.sh, 2.sh and on, in turn, as a user types it, in the
# source tarball /work/source.tar.gz unpacked into /work/src; line N alone is
# given /work/input. Each line's output, errors and status go into
# /work/out/NUMBER.stdout, .stderr and .status; the first that fails is the last.
set -eu
fed=$1
# root's PATH, as Debian's login gives it: /usr/local/bin holds the stand-in.
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# The user here is root, and minbase has no sudo: a stand-in that runs its words.
printf '#!/bin/sh\nexec "$@"\n' >/usr/local/bin/sudo
chmod 755 /usr/local/bin/sudo
# The yes that the user types when apt asks; no terminal for debconf to ask on.
echo 'APT::Get::Assume-Yes "true";' >/etc/apt/apt.conf.d/90fresh-yes
DEBIAN_FRONTEND=noninteractive
export PATH DEBIAN_FRONTEND
# mmdebstrap leaves no package lists, which a machine set up has.
apt-get update -q
mkdir -p /work/src /work/out
tar -xzf /work/source.tar.gz -C /work/src
cd /work/src/*/
number=1
while [ -f "/work/lines/$number.sh" ]; do
    input=/dev/null
    [ "$number" != "$fed" ] || input=/work/input
    echo "fresh: \$ $(cat "/work/lines/$number.sh")"
    status=0
    sh "/work/lines/$number.sh" <"$input" >"/work/out/$number.stdout" \
        2>"/work/out/$number.stderr" || status=$?
    echo "$status" >"/work/out/$number.status"
    [ "$status" = 0 ] || exit 0
    number=$((number + 1))
done
