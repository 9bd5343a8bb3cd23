#!/usr/bin/env bash
# A release made by packaging/release.bash's own machinery, but with steps
# that take no time, for test_release.py to fail, interrupt and publish with.
#   standin-release.sh CASE DIST [FROM]
#     good, publish FROM    publishes the files in FROM (good runs a step first)
#     failing, middle, in_substitution, lingering
#                           the step of that name after one that succeeds
#     full, unopenable      a step whose log cannot be written
#   standin-release.sh lock FILE
#     holds the release's lock FILE, says so in FILE.held, and sleeps
# DIST's logs go in DIST-logs; DIST.scratch names the scratch folder, and
# DIST.pids and DIST.ready are the lingering step's.
set -euo pipefail
# shellcheck source=packaging/release.bash
source "$(dirname "$0")/../../packaging/release.bash"

made() { echo "made it"; }
failing() {
    echo "compiling"
    echo "error: the last words"
    return 3
}
# Under "if ! step", this ran to its end and returned 0.
middle() {
    echo "compiling"
    false
    echo "cleaning up as if all went well"
}
in_substitution() {
    local words
    words=$(false; echo "reading")
    echo "went on with $words"
}
chatty() { seq 1 100000; }
quiet() { :; }
# Children, a grandchild and one in a session of its own, that would outlive a careless kill.
lingering() {
    sleep 300 &
    echo "$!" >>"$pid_file"
    (sleep 300 & echo "$!" >>"$pid_file" && wait) &
    setsid sleep 300 &
    echo "$!" >>"$pid_file"
    # Ready only when the grandchild's pid is written too.
    until [[ $(wc -l <"$pid_file") == 3 ]]; do sleep 0.01; done
    touch "$ready"
    wait
}

if [[ ${1:-} == lock ]]; then
    release_lock "$2"
    touch "$2.held"
    # The same process, so that the pid the lock names is the one the test knows.
    exec sleep 300
fi

case=$1 dist=$2
pid_file=$dist.pids ready=$dist.ready
release_start "$dist" "$dist-logs"
echo "$release_scratch" >"$dist.scratch"
# Each step on a line of its own, as in packaging/release.
case $case in
good | failing | middle | in_substitution | lingering) run_step made made ;;
full) ln -s /dev/full "$release_logs/chatty.log" ;;
unopenable) mkdir "$release_logs/quiet.log" ;;
esac
case $case in
good | publish) run_step publish release_publish "$3" feet-to-inches 1.0.0 ;;
failing | middle | in_substitution | lingering) run_step "$case" "$case" ;;
full) run_step chatty chatty ;;
unopenable) run_step quiet quiet ;;
esac
run_step after made
