"""One release at a time in a clone: a lock that goes with the process that
holds it, children or not, and that tells the next one what a killed holder
left behind (its scratch folder, its steps' sessions), so that it can be
cleared.

The promises it keeps:
- a second holder is refused while the first lives, naming it;
- the lock is the holder's alone: a file of another user's, one that others
  may write, or a symbolic link in its place, is refused, and the file is
  written 0644 whatever the umask;
- what a killed holder left is cleared by the next: its scratch folder,
  its steps' sessions, gpg's agent and stale locks in the GnuPG home it
  signed with;
- words in the file that a holder would not have written are refused, not
  obeyed: a scratch folder other than a `release.*` one in the TMPDIR given,
  a session none of whose processes is a step of that scratch, a GnuPG
  home others could read;
- a holder that ends cleanly leaves no record.

The lock is flock(2) on a file that no child inherits. The file holds the
holder's pid and start, then one line for each thing to clear should it die
without clearing it: a session, by its leader's identity (steps.Identity:
its pid and its start in clock ticks since boot), the scratch folder, or
the GnuPG home.
"""

from __future__ import annotations

import errno
import fcntl
import os
import shutil
import signal
import stat
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TextIO

from releng.lib import files, signing, steps

SCRATCH = "release."
MODE = 0o644
WORDS = ("scratch", "session", "gnupg")  # what a holder records


class Held(RuntimeError):
    """The lock is another live run's."""


class Untrusted(RuntimeError):
    """The lock's file, or a word in it, is not what a holder would have left."""


@dataclass
class Lock:
    path: Path
    tmpdir: Path  # where a holder's scratch folders are, and nowhere else
    _file: TextIO | None = field(default=None, repr=False)

    def _open(self) -> TextIO:
        try:
            # O_NOFOLLOW: a link in its place would have the lock truncate its target.
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, MODE)
        except OSError as error:
            if error.errno == errno.ELOOP:
                raise Untrusted(f"{self.path} is a symbolic link, not a release's lock") from error
            raise
        found = os.fstat(fd)
        fault = None
        if found.st_uid != os.geteuid():
            fault = f"is owned by uid {found.st_uid}, not by the release's user"
        elif not stat.S_ISREG(found.st_mode):
            fault = "is not a file"
        elif found.st_mode & 0o022:
            fault = f"has mode {found.st_mode & 0o777:o}, which others may write"
        if fault is not None:
            os.close(fd)
            raise Untrusted(f"{self.path} {fault}: its words cannot be the last release's")
        os.fchmod(fd, MODE)
        return os.fdopen(fd, "a+", encoding="utf-8")

    def take(self, said: list[str]) -> None:
        """Takes the lock, or raises Held naming its holder, or Untrusted
        naming what no holder would have left. What a holder that was killed
        left is cleared, and said in `said`."""
        file = self._open()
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
        try:
            if left:
                said.extend(_clear(left, self.tmpdir.resolve(), self.path))
        except Untrusted:
            file.close()
            raise
        file.seek(0)
        file.truncate()
        file.write(
            f"pid {os.getpid()}, started {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime())}\n"
        )
        file.flush()
        self._file = file

    def scratch(self) -> Path:
        """A new scratch folder in the TMPDIR, recorded to clear should the holder die first."""
        made = Path(tempfile.mkdtemp(prefix=SCRATCH, dir=self.tmpdir.resolve()))
        self.leaves("scratch", str(made))
        return made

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


def _step_of(pid: int, scratches: list[Path]) -> bool:
    """Whether the process is a step of one of those scratch folders: each
    step runs with a TMPDIR inside its release's."""
    try:
        environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    except OSError:
        return False
    tmpdirs = [Path(os.fsdecode(word[7:])) for word in environ if word.startswith(b"TMPDIR=")]
    return any(scratch in tmpdir.parents for tmpdir in tmpdirs for scratch in scratches)


def _clear(lines: list[str], tmpdir: Path, path: Path) -> list[str]:
    records = [line.partition(" ")[::2] for line in lines[1:]]
    scratches = [Path(value) for what, value in records if what == "scratch"]
    sessions = [value.split() for what, value in records if what == "session"]
    homes = [Path(value) for what, value in records if what == "gnupg"]
    untrusted = [f"{what} {value}" for what, value in records if what not in WORDS]
    untrusted += [f"gnupg {home}" for home in homes if not home.is_dir() or _open(home)]
    untrusted += [
        f"scratch {scratch}"
        for scratch in scratches
        if scratch.parent != tmpdir
        or not scratch.name.startswith(SCRATCH)
        or (os.path.lexists(scratch) and not _own_folder(scratch))
    ]
    untrusted += [f"session {' '.join(words)}" for words in sessions if not _numbers(words, 2)]
    live = steps.sessions()
    starts = dict(live.keys())
    left: list[steps.Identity] = []
    for session, start in (map(int, words) for words in sessions if _numbers(words, 2)):
        # A session's id is not given to another process while the session has
        # a member: if its leader's pid is another process's now, it is gone.
        if session in starts and starts[session] != start:
            continue
        members = [process for process, sid in live.items() if sid == session]
        if members and not any(_step_of(pid, scratches) for pid, _ in members):
            untrusted.append(f"session {session} {start}, whose processes are no step's")
        left += members
    if untrusted:
        raise Untrusted(
            f"{path} holds what no release would have left: {'; '.join(untrusted)}"
            f" (a scratch folder is a {SCRATCH}* folder of TMPDIR={tmpdir}); nothing was"
            " cleared: check it, and remove it"
        )
    said = [f"the last release in this clone was killed ({lines[0]}); clearing what it left"]
    steps.send(left, signal.SIGKILL)
    if left:
        said.append(f"ended {len(left)} of its processes still running")
    for home in homes:
        signing.cleared(home)
        said.append(f"ended gpg's agent of {home}, and removed its stale locks")
    for scratch in scratches:
        if scratch.is_dir():
            shutil.rmtree(scratch, ignore_errors=True)
            said.append(f"removed its scratch folder {scratch}")
    return said


def _numbers(words: list[str], count: int) -> bool:
    return len(words) == count and all(word.isdigit() for word in words)


def _open(home: Path) -> bool:
    return files.private(home, "", 0o700) is not None


def _own_folder(folder: Path) -> bool:
    found = folder.lstat()
    return stat.S_ISDIR(found.st_mode) and found.st_uid == os.geteuid()
