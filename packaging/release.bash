# shellcheck shell=bash
# The machinery of packaging/release, apart from its steps: the lock, the
# refusals, the runner of steps, the handling of interrupts, and the checks
# and publishing of the files. releng/tests/test_release.py drives it with
# stand-in steps (releng/tests/standin-release.sh). Sourced into a script that
# runs under set -euo pipefail.

# shellcheck source=packaging/platforms.bash
source "$(dirname "${BASH_SOURCE[0]}")/platforms.bash"

release_say() { printf 'release: %s\n' "$*" >&2; }

# The environment that steps get: nothing else of the caller's, so that no
# flags, build options, profiles, CMake settings or locale of theirs reach a file.
release_keep_env=(PATH HOME TMPDIR USER LOGNAME TERM XDG_CACHE_HOME SOURCE_DATE_EPOCH
    DEBIAN_QA_CACHE DEBIAN_MIRROR DEBIAN_SECURITY_MIRROR)

release_dist="" release_logs="" release_scratch="" release_step="" release_step_pid=""

# release_files PACKAGE VERSION: every file a release publishes, from packaging/platforms.
release_files() {
    local package=$1 version=$2 name
    echo "feet_to_inches-$version.tar.gz"
    for name in $(platforms deb); do
        echo "${package}_${version}_$name.deb"
        echo "$package-dbgsym_${version}_$name.deb"
    done
    for name in $(platforms static); do echo "feet_to_inches-$version-linux-$name.tar.gz"; done
    for name in $(platforms msi); do echo "feet_to_inches-$version-$name.msi"; done
    for name in $(platforms zip); do echo "feet_to_inches-$version-$name.zip"; done
}

# release_lock FILE: one release at a time in a clone; a second one is told
# who holds it. The lock goes with the release's processes, children included.
release_lock() {
    local file=$1 holder tries
    exec {release_lock_fd}>>"$file" || { release_say "cannot open its lock $file"; exit 1; }
    if ! flock -n "$release_lock_fd"; then
        # The first may have the lock but not yet have written its name.
        for ((tries = 0; tries < 10; tries++)); do
            holder=$(cat "$file")
            [[ -z $holder ]] || break
            sleep 0.1
        done
        release_say "another release is running in this clone: ${holder:-one whose pid is not yet written}"
        release_say "wait for it to end, or end it; $file is its lock"
        exit 1
    fi
    printf 'pid %s, started %s\n' "$$" "$(date -u '+%Y-%m-%d %H:%M:%S UTC')" >"$file"
}

# release_require_committed: the release holds the commit, so a change to a
# tracked file would be in no release file; refuse it by name.
release_require_committed() {
    local -a changed
    git rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
        { release_say "$PWD is not a git clone; a release is made from a clone of its tag"; exit 1; }
    mapfile -t changed < <(git status --porcelain=v1 --untracked-files=no | cut -c 4-)
    if ((${#changed[@]})); then
        release_say "these tracked files have changes that the release would not hold:"
        printf '  %s\n' "${changed[@]}" >&2
        release_say "commit them or stash them (git stash), then run it again"
        exit 1
    fi
}

# What the release lacks, gathered by need_* and refused at once by release_refuse_missing.
release_missing=() release_packages=()

# need_tool TOOL PACKAGE [PATH]: TOOL, looked up on PATH (by default the caller's).
need_tool() {
    if ! (PATH=${3:-$PATH} && hash -r && command -v "$1") >/dev/null; then
        release_missing+=("$1, from Debian's $2${3:+ (looked up on $3)}")
        [[ " ${release_packages[*]} " == *" $2 "* ]] || release_packages+=("$2")
    fi
}

# need_line TEXT: anything else that is missing, said as the checker said it.
need_line() {
    release_missing+=("$1")
}

release_refuse_missing() {
    ((${#release_missing[@]})) || return 0
    release_say "this machine lacks what the release needs, so nothing was built:"
    printf '  %s\n' "${release_missing[@]}" >&2
    if ((${#release_packages[@]})); then
        release_say "the tools come with: apt-get install --no-install-recommends ${release_packages[*]}"
    fi
    exit 1
}

# release_start DIST LOGS: an empty DIST and LOGS, a scratch folder in
# $TMPDIR, and the handling of interrupts and of the end. Whatever ends the
# release, DIST holds no SHA256SUMS but from a whole release, and no half-written file.
release_start() {
    mkdir -p "$1" "$2"
    release_dist=$(realpath -- "$1")
    release_logs=$(realpath -- "$2")
    # SHA256SUMS first: without it, what is left is no release.
    rm -f "$release_dist/SHA256SUMS"
    find "$release_dist" "$release_logs" -mindepth 1 -delete
    release_scratch=$(mktemp -d)
    mkdir "$release_scratch/tmp"
    trap release_end EXIT
    trap 'release_interrupted INT 2' INT
    trap 'release_interrupted TERM 15' TERM
    trap 'release_interrupted HUP 1' HUP
}

release_end() {
    local status=$?
    if [[ -n $release_step_pid ]]; then
        release_stop "$release_step_pid"
    fi
    find "$release_dist" -maxdepth 1 -name '.*.part' -delete 2>/dev/null || true
    ((status == 0)) || rm -f "$release_dist/SHA256SUMS"
    # What an interrupted sbuild leaves in its TMPDIR belongs to the user's
    # subordinate ids, which only root, or the user in a namespace, may remove.
    rm -rf "$release_scratch" 2>/dev/null || unshare --map-root-user --map-auto rm -rf "$release_scratch" ||
        release_say "could not remove all of $release_scratch"
    exit "$status"
}

release_interrupted() {
    trap '' INT TERM HUP
    [[ -z $release_step_pid ]] || release_stop "$release_step_pid"
    release_step_pid=
    release_say "interrupted by SIG$1${release_step:+ during the step $release_step}; no release was made"
    exit $((128 + $2))
}

# The step's processes: its process group, and any descendant that left it.
release_processes() {
    ps -e -o pid=,ppid=,pgid= | awk -v root="$1" -v known="${2:-}" '
        BEGIN { n = split(known, k, " "); for (i = 1; i <= n; i++) mine[k[i]] = 1; mine[root] = 1 }
        { pid[NR] = $1; parent[NR] = $2; if ($3 == root) mine[$1] = 1 }
        END {
            do { more = 0
                for (i = 1; i <= NR; i++) if (!(pid[i] in mine) && parent[i] in mine) { mine[pid[i]] = 1; more = 1 }
            } while (more)
            for (i = 1; i <= NR; i++) if (pid[i] in mine) print pid[i]
        }'
}

# release_stop PID: ends a step and all its children: TERM, so that sbuild
# and its kind clean up after themselves, and KILL for whatever is left after
# 10 s (sbuild finishes the apt-get or dpkg it is in first, which can take a minute).
release_stop() {
    local root=$1 pids tries
    pids=$(release_processes "$root")
    # shellcheck disable=SC2086  # one pid a word
    [[ -z $pids ]] || kill -TERM $pids 2>/dev/null || true
    for ((tries = 0; tries < 100; tries++)); do
        pids=$(release_processes "$root" "$pids")
        [[ -n $pids ]] || break
        sleep 0.1
    done
    # shellcheck disable=SC2086  # one pid a word
    [[ -z $pids ]] || kill -KILL $pids 2>/dev/null || true
    wait "$root" 2>/dev/null || true
}

# In a step: only the kept environment, and a TMPDIR in the scratch folder,
# so that what a step ended by an interrupt leaves there goes with the rest.
release_clean_env() {
    local name
    for name in $(compgen -e); do
        [[ " ${release_keep_env[*]} " == *" $name "* ]] || unset -v "$name" 2>/dev/null || true
    done
    # The one locale every Debian has: a caller's that is not installed makes perl warn in dpkg.
    export LC_ALL=C.UTF-8 TMPDIR=$release_scratch/tmp
}

# run_step NAME COMMAND...: runs COMMAND, a function or a program, with its
# output in LOGS/NAME.log, and ends the release if it fails in any way,
# showing the end of the log. It runs apart, in a process group of its own:
# so that set -e holds within it whatever calls it, and an interrupt ends it
# with all its children.
run_step() {
    local name=$1 log=$release_logs/$1.log started=$SECONDS status=0
    shift
    release_step=$name
    release_say "$name"
    set -m
    (
        set +e
        release_clean_env
        (
            set -e
            shopt -s inherit_errexit
            "$@"
        ) </dev/null 2>&1 | cat >"$log"
        statuses=("${PIPESTATUS[@]}")
        # cat has said why on stderr: no room, no such folder, no permission.
        ((statuses[1] == 0)) || release_say "$name: its log $log could not be written"
        ((statuses[0] == 0)) || exit "${statuses[0]}"
        exit "${statuses[1]}"
    ) &
    release_step_pid=$!
    set +m
    wait "$release_step_pid" || status=$?
    release_step_pid=
    if ((status)); then
        # Not a log that is no file: /dev/full would be read for ever.
        [[ ! -f $log ]] || tail -n 30 "$log" >&2 || true
        release_say "$name failed (status $status) after $((SECONDS - started)) s; its log is $log"
        exit 1
    fi
    release_say "$name done in $((SECONDS - started)) s"
    release_step=
}

# release_check FILE: whether FILE is whole, as its format can tell.
release_check() {
    local file=$1
    case $file in
    *.deb) dpkg-deb --info "$file" >/dev/null && dpkg-deb --fsys-tarfile "$file" >/dev/null ;;
    *.tar.gz) gzip -t "$file" && tar -tzf "$file" >/dev/null ;;
    *.zip)
        /usr/bin/python3 -c '
import sys, zipfile
bad = zipfile.ZipFile(sys.argv[1]).testzip()
sys.exit(bad and "%s: %s is damaged" % (sys.argv[1], bad))' "$file"
        ;;
    *.msi)
        # msitools reads a truncated file without a failing status.
        /usr/bin/python3 -c '
import sys, olefile
path = sys.argv[1]
if not olefile.isOleFile(path):
    sys.exit("%s: not a Windows Installer file" % path)
ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
if not ole.exists("\x05SummaryInformation"):
    sys.exit("%s: no summary information" % path)
for stream in ole.listdir():
    if len(ole.openstream(stream).read()) != ole.get_size(stream):
        sys.exit("%s: its stream %s is short" % (path, "/".join(stream)))' "$file"
        ;;
    *) echo "$file: no check for this kind of file" >&2; return 1 ;;
    esac
}

# release_publish FROM PACKAGE VERSION: checks that FROM holds every release
# file and nothing else but Debian's .buildinfo and .changes, each whole, then
# copies them into DIST, each under a temporary name and renamed, and
# SHA256SUMS last.
release_publish() {
    local from=$1 package=$2 version=$3 file bad=0 name
    local -a wanted_files found_files
    mapfile -t wanted_files < <(release_files "$package" "$version")
    for file in "${wanted_files[@]}"; do
        if [[ ! -f $from/$file ]]; then
            echo "missing: $file"
            bad=1
        elif ! release_check "$from/$file"; then
            echo "damaged: $file"
            bad=1
        fi
    done
    mapfile -t found_files < <(cd "$from" && find . -mindepth 1 -printf '%P\n' | sort)
    for name in "${found_files[@]}"; do
        [[ $name == *.buildinfo || $name == *.changes || " ${wanted_files[*]} " == *" $name "* ]] ||
            { echo "not a release file: $name"; bad=1; }
    done
    ((!bad)) || { echo "the release's files are not whole; nothing was published"; return 1; }
    for name in "${found_files[@]}"; do
        cp -- "$from/$name" "$release_dist/.$name.part"
        mv -- "$release_dist/.$name.part" "$release_dist/$name"
    done
    (cd "$release_dist" && sha256sum -- "${wanted_files[@]}" >.SHA256SUMS.part)
    mv -- "$release_dist/.SHA256SUMS.part" "$release_dist/SHA256SUMS"
    echo "published ${#wanted_files[@]} files and SHA256SUMS in $release_dist"
}
