"""One release at a time in a clone: a lock that goes with the process that
holds it, children or not, and that tells the next one what a killed holder
left behind (its scratch folder, its steps' sessions), so that it can be
cleared.

The lock is flock(2) on a file that no child inherits. The file holds the
holder's pid and start, then one line for each thing to clear should it die
without clearing it: a session, by its leader's identity (steps.Identity:
its pid and its start in clock ticks since boot), or the scratch folder.
"""

from __future__ import annotations

import fcntl
import os
import shutil
import signal
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TextIO

from releng.lib import steps


class Held(RuntimeError):
    """The lock is another live run's."""


@dataclass
class Lock:
    path: Path
    _file: TextIO | None = field(default=None, repr=False)

    def take(self, said: list[str]) -> None:
        """Takes the lock, or raises Held naming its holder. What a holder
        that was killed left is cleared, and said in `said`."""
        file = open(self.path, "a+", encoding="utf-8")  # not inherited: Python's default
        try:
            fcntl.flock(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = ""
            for _ in range(10):  # the holder may have the lock but not yet have written
                file.seek(0)
                holder = file.readline().strip()
                if holder:
                    break
                time.sleep(0.1)
            file.close()
            raise Held(holder or "one whose pid is not yet written")
        file.seek(0)
        left = file.read().splitlines()
        if left:
            said.extend(_clear(left))
        file.seek(0)
        file.truncate()
        file.write(
            f"pid {os.getpid()}, started {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime())}\n"
        )
        file.flush()
        self._file = file

    def leaves_session(self, pid: int) -> None:
        """Records a step's session, by its leader's identity, should the holder die first."""
        found = steps.identity(pid)
        if found is not None:
            self.leaves("session", f"{found[0]} {found[1]}")

    def leaves(self, what: str, value: str | int) -> None:
        """Records something to clear, should the holder die first."""
        assert self._file is not None
        self._file.write(f"{what} {value}\n")
        self._file.flush()

    def release(self) -> None:
        """Clears the record and the lock: nothing was left behind."""
        if self._file is not None:
            self._file.seek(0)
            self._file.truncate()
            self._file.close()
            self._file = None


def _clear(lines: list[str]) -> list[str]:
    said = [f"the last release in this clone was killed ({lines[0]}); clearing what it left"]
    records = [line.partition(" ")[::2] for line in lines[1:]]
    live = steps.sessions()
    starts = dict(live.keys())
    left: list[steps.Identity] = []
    for session, *start in (value.split() for what, value in records if what == "session"):
        # A session's id is not given to another process while the session has
        # a member: if its leader's pid is another process's now, it is gone.
        if int(session) not in starts or start == [str(starts[int(session)])]:
            left += [process for process, sid in live.items() if sid == int(session)]
    steps.send(left, signal.SIGKILL)
    if left:
        said.append(f"ended {len(left)} of its processes still running")
    for scratch in (Path(value) for what, value in records if what == "scratch"):
        if scratch.is_dir():
            shutil.rmtree(scratch, ignore_errors=True)
            said.append(f"removed its scratch folder {scratch}")
    return said
