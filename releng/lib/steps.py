"""Running the machinery's steps: each in a process group of its own, with
a clean environment and its output in a log, side by side where they can be,
and ended, children and all, when the caller is interrupted.

The promises it keeps, each a test of tests/test_steps.py by its words:
- a step keeps nothing of the caller's environment but what is kept (KEPT);
- a failing step says its status and shows the end of its log, and one that
  fails on a full disk says so, though its log cannot;
- stop ends a step's group and what left it: a process that leaves its
  group (setsid, as sbuild's helpers do) is still found, by its parent
  chain, which the kernel's /proc/PID/stat gives while the step runs;
- a process is known by its pid and its start: a signal reaches the process
  it was meant for or none, through a pidfd, though its pid be another's;
- what ignores SIGTERM is killed after the grace;
- a stopped step fails, though its children end before it;
- an interrupt ends every step, one as it starts too, then raises; the
  caller's handlers are back once it is over;
- side by side, a failure ends the others and is raised, and nothing starts
  after it.
"""

from __future__ import annotations

import collections
import errno
import os
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from types import FrameType
from typing import Any

# What a step keeps of its caller's environment: nothing that could reach a
# file, no flags, build options, profiles, CMake settings or locale.
KEPT = """PATH HOME TMPDIR USER LOGNAME TERM XDG_CACHE_HOME SOURCE_DATE_EPOCH DEBIAN_QA_CACHE
DEBIAN_MIRROR DEBIAN_SECURITY_MIRROR""".split()
# Less than this free, a filesystem counts as full: a step that failed on it
# most likely failed for it, and could not say so in its log.
FULL = 1 << 20
# How long a step has to end by itself after SIGTERM (sbuild finishes the
# apt-get or dpkg it is in first, which can take a while) before SIGKILL.
GRACE = 10.0


def clean_env(
    tmpdir: Path, extra: Mapping[str, str] | None = None, caller: Mapping[str, str] | None = None
) -> dict[str, str]:
    """The environment of a step: the kept variables of the caller's, the one
    locale every Debian has, and a TMPDIR of the step's own."""
    caller = os.environ if caller is None else caller
    env = {name: caller[name] for name in KEPT if name in caller}
    env.update(LC_ALL="C.UTF-8", TMPDIR=str(tmpdir))
    env.update(extra or {})
    return env


# A process as told apart from any other: its pid and its start, in clock
# ticks since boot, as the kernel keeps it. A pid alone is not enough: once a
# process has ended, its pid may be given to another (within seconds, where
# pid_max is 32768 and builds fork thousands), and a signal by a stale pid
# would reach that one. Not psutil's create_time, which adds the boot's time
# as each process works it out from the wall clock: a lock's record of a killed
# release's process, read by the next release, would not match once the clock
# was stepped or slewed across a second.
Identity = tuple[int, int]


@dataclass(frozen=True)
class _Stat:
    parent: int
    group: int
    session: int
    start: int


def _stat(pid: int) -> _Stat | None:
    """A live process's parent, group, session and start, read at once; None
    for one that is gone, or a zombie: ended, though no one has waited for it yet."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            data = file.read()
        # The fields after its name, which may hold spaces and parentheses.
        fields = data[data.rindex(b")") + 2 :].split()
    except (OSError, ValueError):  # gone, before or as it was read
        return None
    if fields[0] in (b"Z", b"X"):
        return None
    return _Stat(int(fields[1]), int(fields[2]), int(fields[3]), int(fields[19]))


def _table() -> dict[int, _Stat]:
    """Every live process."""
    pids = (int(name) for name in os.listdir("/proc") if name.isdigit())
    return {pid: found for pid in pids if (found := _stat(pid)) is not None}


def alive(pid: int) -> bool:
    """Whether the process runs still."""
    return _stat(pid) is not None


def identity(pid: int) -> Identity | None:
    """The live process's identity, or None."""
    found = _stat(pid)
    return None if found is None else (pid, found.start)


def still(process: Identity) -> bool:
    """Whether the process runs still, and its pid is not another's by now."""
    return identity(process[0]) == process


def sessions() -> dict[Identity, int]:
    """Every live process, and its session."""
    return {(pid, found.start): found.session for pid, found in _table().items()}


def descendants(root: int, start: int | None, known: Iterable[Identity] = ()) -> set[Identity]:
    """The processes of the group that root leads (root as it was when it
    started at `start`, or None if it had ended by then) and every
    descendant of them or of `known`, including those that left the group.
    The group's id is never given to another process while the group has a
    member, so once root's pid is another process's, the group is gone."""
    table = _table()
    ours = set(known) | ({(root, start)} if start is not None else set())
    if root not in table or table[root].start == start:
        ours |= {(pid, found.start) for pid, found in table.items() if found.group == root}
    found = {(pid, at) for pid, at in ours if pid in table and table[pid].start == at}
    children = collections.defaultdict(list)
    for pid, each in table.items():
        children[each.parent].append((pid, each.start))
    todo = list(found)
    while todo:
        # Its pid is the live process's: the children under it are its own.
        for child in children[todo.pop()[0]]:
            if child not in found:
                found.add(child)
                todo.append(child)
    return found


def stop(root: int, grace: float = GRACE) -> None:
    """Ends a step and all its processes: TERM, so that they clean up, then
    KILL for what is left after the grace time."""
    found = identity(root)
    start = None if found is None else found[1]
    seen = descendants(root, start)
    # The root first, with each signal: one that waits for its children (a
    # shell's bare `wait` gives 0 whatever they end with) could see them end
    # and exit 0 before its own signal came, and the stopped step would pass.
    send(sorted(seen, key=lambda process: process[0] != root), signal.SIGTERM)
    deadline = time.monotonic() + grace
    while seen and time.monotonic() < deadline:
        time.sleep(0.1)
        seen = descendants(root, start, seen)
    send(sorted(seen, key=lambda process: process[0] != root), signal.SIGKILL)


def send(processes: Iterable[Identity], which: signal.Signals) -> None:
    """Signals each of the processes that is still the one it was, through a
    pidfd opened before its start is looked at again: the signal reaches that
    process or none, though its pid be given to another meanwhile."""
    for pid, start in processes:
        try:
            descriptor = os.pidfd_open(pid)
        except OSError:
            continue  # gone
        try:
            if identity(pid) == (pid, start):
                signal.pidfd_send_signal(descriptor, which)
        except OSError:
            pass  # ended meanwhile
        finally:
            os.close(descriptor)


# The interrupts that came while the main thread, where Python runs signal
# handlers, was starting a step (None when it is not): the handler could not
# have ended a step whose process exists but is not yet known.
_held: list[int] | None = None


@contextmanager
def _starting() -> Iterator[None]:
    """Within it, an interrupt on the main thread waits; it comes at the end,
    once the step is known."""
    global _held
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    _held = []
    try:
        yield
    finally:
        held, _held = _held, None
        if held:
            signal.raise_signal(held[0])


def _ended(process: subprocess.Popen[bytes]) -> None:
    """Waits for the process to end, but leaves it to be reaped: until then
    its pid is no other process's, so a stop by that pid reaches no other."""
    if process.returncode is None:
        try:
            os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
        except ChildProcessError:  # reaped already, by a poll() elsewhere
            pass


@dataclass(frozen=True)
class Command:
    """One command of a step, where it runs, and what it adds to the step's environment."""

    words: Sequence[str | Path]
    cwd: Path | None = None
    env: Mapping[str, str] = field(default_factory=dict)


class StepFailed(RuntimeError):
    def __init__(self, name: str, status: int, log: Path, seconds: float) -> None:
        super().__init__(f"{name} failed (status {status}) after {seconds:.0f} s; its log is {log}")
        self.name, self.status, self.log = name, status, log


class Stoppable:
    """Processes started, each in a session of its own (so a group of its
    own too, which stop() ends), known from the moment they exist so that a
    stop_all ends them, side by side so that each has its whole grace."""

    def __init__(self) -> None:
        self._running: dict[int, str] = {}
        # Reentrant: an interrupt's handler runs on whichever line the main thread is at.
        self._lock = threading.RLock()

    def _start(self, name: str, words: Sequence[str | Path], **how: Any) -> subprocess.Popen[bytes]:
        # A stop_all meanwhile waits for it, and an interrupt for the end of the start.
        with _starting(), self._lock:
            process = subprocess.Popen(
                [str(word) for word in words],
                stdin=subprocess.DEVNULL,
                start_new_session=True,
                **how,
            )
            self._running[process.pid] = name
        return process

    def _wait(
        self, process: subprocess.Popen[bytes], started: Callable[[int], None] | None = None
    ) -> int:
        """Its exit status, as a shell gives it (128 + N for signal N), once
        `started` has been told its pid."""
        try:
            if started is not None:
                started(process.pid)
            _ended(process)
        finally:
            with self._lock:
                self._running.pop(process.pid, None)
        status = process.wait()
        return status if status >= 0 else 128 - status

    def running(self) -> list[str]:
        with self._lock:
            return sorted(self._running.values())

    def stop_all(self) -> None:
        with self._lock:
            roots = list(self._running)
        with ThreadPoolExecutor(max_workers=max(1, len(roots))) as pool:
            list(pool.map(stop, roots))


@dataclass
class Runner(Stoppable):
    """Runs steps, each logged in `logs`, with TMPDIRs under `scratch`, and
    remembers the ones running so that an interrupt can end them."""

    logs: Path
    scratch: Path
    say: Callable[[str], None]
    env: Mapping[str, str] | None = None  # the caller's, by default os.environ
    started: Callable[[int], None] | None = None  # told each step's pid, its session's id
    shown: int = 30  # the lines of a failed step's log it shows; 0 leaves them to the caller

    def __post_init__(self) -> None:
        super().__init__()

    def run(
        self,
        name: str,
        *commands: Command | Sequence[str | Path],
        cwd: Path | None = None,
        extra_env: Mapping[str, str] | None = None,
    ) -> None:
        """Runs a step's commands in turn, all into its one log; raises
        StepFailed, after showing the end of the log, at the first that fails
        in any way."""
        log = self.logs / f"{name}.log"
        tmpdir = self.scratch / "tmp" / name
        tmpdir.mkdir(parents=True)
        self.say(name)
        started = time.monotonic()
        status = 0
        try:
            output = open(log, "wb")
        except OSError as error:
            self.say(f"{name}: its log {log} could not be written: {error.strerror}")
            raise StepFailed(name, 1, log, 0) from error
        with output:
            for each in commands:
                command = each if isinstance(each, Command) else Command(each)
                env = clean_env(tmpdir, {**(extra_env or {}), **command.env}, self.env)
                output.flush()
                how = dict(cwd=command.cwd or cwd, env=env, stdout=output, stderr=subprocess.STDOUT)
                status = self._wait(self._start(name, command.words, **how), self.started)
                if status != 0:
                    break
        seconds = time.monotonic() - started
        if status != 0:
            for line in full_disks([self.logs, tmpdir, *([cwd] if cwd else [])]):
                self.say(f"{name}: {line}")
            if not log.is_file():
                # Not a log that is no file: /dev/full would be read for ever.
                self.say(f"{name}: its log {log} could not be written{_why_unwritable(log)}")
            elif self.shown:
                print("\n".join(tail(log, self.shown)), file=sys.stderr, flush=True)
            raise StepFailed(name, status, log, seconds)
        self.say(f"{name} done in {seconds:.0f} s")

    def side_by_side(self, steps: Sequence[tuple[str, Callable[[], None]]], jobs: int) -> None:
        """Runs each step, at most `jobs` at a time; once one fails, starts no
        more, ends those under way, and raises the first failure."""
        failed: list[BaseException] = []

        def one(step: Callable[[], None]) -> None:
            if failed:
                return
            try:
                step()
            except BaseException as error:  # raised again on the caller's thread
                if not failed:
                    failed.append(error)
                    self.stop_all()

        with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
            list(pool.map(one, [step for _, step in steps]))
        if failed:
            raise failed[0]


class Background(Stoppable):
    """Processes started side by side, each in a session of its own, so that
    a signal reaches each whole and only from here; an interrupt ends those
    still running."""

    def start(
        self,
        name: str,
        words: Sequence[str | Path],
        *,
        env: Mapping[str, str] | None = None,
        cwd: Path | None = None,
        output: Path | None = None,
        errors_too: bool = True,
    ) -> subprocess.Popen[bytes]:
        """Starts a command, its output into `output` if given, and its
        errors too unless told otherwise; else both to the caller's."""
        with open(output if output is not None else os.devnull, "wb") as out:
            stdout = out if output is not None else None
            stderr = subprocess.STDOUT if output is not None and errors_too else None
            return self._start(name, words, env=env, cwd=cwd, stdout=stdout, stderr=stderr)

    def wait(self, process: subprocess.Popen[bytes]) -> int:
        """Its exit status, as a shell gives it (128 + N for signal N)."""
        return self._wait(process)


class Interrupted(Exception):
    def __init__(self, which: signal.Signals, during: list[str]) -> None:
        super().__init__(f"interrupted by {which.name}")
        self.signal = which
        self.during = during  # the steps it ended

    @property
    def status(self) -> int:
        return 128 + self.signal.value


@contextmanager
def interrupts_end(runner: Stoppable) -> Iterator[None]:
    """Within it, SIGINT, SIGTERM and SIGHUP end every running step, then
    raise Interrupted; outside it, they do what they did before."""
    caught = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def handler(number: int, frame: FrameType | None) -> None:
        if _held is not None:
            _held.append(number)
            return
        for which in caught:
            signal.signal(which, signal.SIG_IGN)  # one ending at a time
        during = runner.running()
        runner.stop_all()
        raise Interrupted(signal.Signals(number), during)

    before = {which: signal.signal(which, handler) for which in caught}
    try:
        yield
    finally:
        for which, old in before.items():
            signal.signal(which, old)


def free_space(folder: Path) -> int:
    """The bytes that this process may still write on the folder's
    filesystem (root has the blocks kept back for it too)."""
    stat = os.statvfs(folder)
    blocks = stat.f_bfree if os.geteuid() == 0 else stat.f_bavail
    return blocks * stat.f_frsize


def full_disks(folders: Iterable[Path]) -> list[str]:
    """Each filesystem of the folders that is full, named by the first of
    them on it, with the system's reason, as the step could not say it."""
    said, seen = [], set()
    for folder in folders:
        try:
            device, stat = os.stat(folder).st_dev, os.statvfs(folder)
            free = free_space(folder)
        except OSError:
            continue
        if device in seen:
            continue
        seen.add(device)
        if free < FULL or (stat.f_files and not stat.f_ffree):
            said.append(
                f"{folder}: {os.strerror(errno.ENOSPC)}"
                f" ({free // 1024} KiB and {stat.f_ffree} inodes free)"
            )
    return said


def _why_unwritable(log: Path) -> str:
    """What writing to the log says, when the step's own words went there."""
    try:
        with open(log, "ab") as file:
            file.write(b"\n")
            file.flush()
    except OSError as error:
        return f": {error.strerror}"
    return ""


def tail(log: Path, lines: int = 30) -> list[str]:
    """The end of a log, if it is a file: /dev/full would be read for ever."""
    if not log.is_file():
        return []
    with open(log, "rb") as file:
        return file.read().decode("utf-8", "replace").splitlines()[-lines:]


def usable_processors() -> int:
    """The processors this process may run on, which taskset narrows."""
    return len(os.sched_getaffinity(0))
