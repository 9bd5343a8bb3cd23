# shellcheck shell=bash
# Sourced by debs-offline.sh, in its network: the repository served where
# the keyring's apt source names it, by busybox's httpd on 127.0.0.1 (and
# socat's TLS for https), or read by apt from a file: address's folder;
# serve NAME puts /work/repos/NAME there. Each server, out of the job table,
# which the suite counts and waits for, ends with the namespace of processes
# that debs-testbed.sh runs debs-offline.sh in.

# What debs_repository.py wrote, a line each: where the repository is
# linked, the port httpd serves it on (none for file:), the name that
# /etc/hosts gives 127.0.0.1, the address that shows httpd serves, whether
# apt has --audit, the damaged copies; for https, the port that socat takes
# TLS on, and the name its certificate, in /work/tls, is for.
# shellcheck disable=SC2034  # audit and refusals are debs-offline.sh's
{
    read -r served; read -r port; read -r host; read -r probe; read -r audit; read -r refusals
    read -r tls; read -r name
} <repository

# serve NAME: /work/repos/NAME where the keyring's address names the repository.
serve() {
    ln -sfn "/work/repos/$1/dists" "$served/dists"
    ln -sfn "/work/repos/$1/pool" "$served/pool"
}

# debs.py makes them while the testbed is prepared: seconds, not the half hour allowed.
for _ in $(seq 1800); do [[ ! -e repos.ready ]] || break; sleep 1; done
[[ $(cat repos.ready 2>/dev/null) == ok ]] || { echo "debs-offline.sh: no repositories to serve" >&2; exit 1; }
busybox ip link set lo up
mkdir -p "$served"
serve good
if [[ -n $port ]]; then
    [[ -z $host ]] || echo "127.0.0.1 $host" >>/etc/hosts
    busybox httpd -f -p "127.0.0.1:$port" -h /srv/www &
    disown
    for _ in $(seq 100); do ! busybox wget -q -O /dev/null "$probe" || break; sleep 0.1; done
fi
if [[ -n $tls ]]; then
    echo "Acquire::https::$name::CAInfo \"/work/tls/server.crt\";" >/etc/apt/apt.conf.d/99check-debs
    socat "OPENSSL-LISTEN:$tls,bind=127.0.0.1,reuseaddr,fork,cert=/work/tls/server.crt,key=/work/tls/server.key,verify=0" \
        "TCP:127.0.0.1:$port" &
    disown
    for _ in $(seq 100); do ! socat -u /dev/null "TCP:127.0.0.1:$tls" 2>/dev/null || break; sleep 0.1; done
fi

