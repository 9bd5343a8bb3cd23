"""A release that takes the clone's lock, makes its scratch folder and
starts a step that lingers, as packaging/release does, then waits to be
killed: what a SIGKILL leaves, for the next release to clear. Once the
lock records the step's session, it writes RECORDED: the step's own pids
in PIDFILE can come first.

  killed_release.py LOCK TMPDIR PIDFILE RECORDED
"""

import sys
import time
from pathlib import Path

sys.path[0] = str(Path(__file__).resolve().parents[3])

from releng.lib import lock, steps  # noqa: E402


def main() -> None:
    lock_path, tmpdir, pidfile, recorded = map(Path, sys.argv[1:])
    held = lock.Lock(lock_path, tmpdir)
    held.take([])
    scratch = held.scratch()

    def started(pid: int) -> None:
        held.leaves_session(pid)
        recorded.touch()

    runner = steps.Runner(scratch, scratch, lambda _: None, started=started)
    try:
        runner.run("lingering", [Path(__file__).parent / "lingering.sh", pidfile])
    finally:
        time.sleep(300)


main()
