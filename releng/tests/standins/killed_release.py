"""A release that takes the clone's lock, makes its scratch folder and
starts a step that lingers, as packaging/release does, then waits to be
killed: what a SIGKILL leaves, for the next release to clear.

  killed_release.py LOCK SCRATCH PIDFILE
"""

import sys
import time
from pathlib import Path

sys.path[0] = str(Path(__file__).resolve().parents[3])

from releng.lib import lock, steps  # noqa: E402


def main() -> None:
    lock_path, scratch, pidfile = map(Path, sys.argv[1:])
    held = lock.Lock(lock_path)
    held.take([])
    scratch.mkdir()
    held.leaves("scratch", str(scratch))
    runner = steps.Runner(scratch, scratch, lambda _: None, started=held.leaves_session)
    try:
        runner.run("lingering", [Path(__file__).parent / "lingering.sh", pidfile])
    finally:
        time.sleep(300)


main()
