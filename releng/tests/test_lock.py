"""The release's lock, releng/lib/lock.py, by the promises its docstring
lists: one holder at a time, the holder's own file, a killed holder's
leftovers cleared, words no holder wrote refused, nothing left by a clean end."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from releng.lib import lock, signing, steps
from releng.tests.harness import KeyMaker

STANDINS = Path(__file__).parent / "standins"


def wait_for(path: Path) -> None:
    for _ in range(1200):  # written at once; this only bounds a stand-in that broke
        if path.exists():
            return
        time.sleep(0.05)
    raise AssertionError(f"{path} was never written")


def killed(process: subprocess.Popen[bytes]) -> bool:
    """Whether a child of the test was sent SIGKILL: it is dead but not yet
    waited for, or the signal is pending. Sent, not waited for: told at once."""
    status = Path(f"/proc/{process.pid}/status").read_text().splitlines()
    fields = dict(line.split(":\t", 1) for line in status if ":\t" in line)
    pending = int(fields["SigPnd"], 16) | int(fields["ShdPnd"], 16)
    return fields["State"].startswith("Z") or bool(pending & 1 << (signal.SIGKILL - 1))


@pytest.fixture
def other(tmp_path: Path) -> Iterator[subprocess.Popen[bytes]]:
    """A process of a session of its own, with a TMPDIR of no release's."""
    process = subprocess.Popen(
        ["sleep", "300"], start_new_session=True, env={**os.environ, "TMPDIR": str(tmp_path)}
    )
    yield process
    process.kill()
    process.wait()


def test_a_second_holder_is_refused_while_the_first_lives_naming_it(tmp_path: Path) -> None:
    first = lock.Lock(tmp_path / "dist.lock", tmp_path)
    first.take([])
    with pytest.raises(lock.Held, match=rf"^pid {os.getpid()}, started 20"):
        lock.Lock(tmp_path / "dist.lock", tmp_path).take([])
    first.release()
    lock.Lock(tmp_path / "dist.lock", tmp_path).take([])


@pytest.mark.parametrize("umask", [0o000, 0o077])
def test_the_lock_is_written_0644_whatever_the_umask(tmp_path: Path, umask: int) -> None:
    before = os.umask(umask)
    try:
        lock.Lock(tmp_path / "dist.lock", tmp_path).take([])
    finally:
        os.umask(before)
    assert (tmp_path / "dist.lock").stat().st_mode & 0o777 == 0o644


def linked(path: Path) -> None:
    (path.parent / "target").write_text("another's file\n")
    path.symlink_to(path.parent / "target")


def open_to_others(path: Path) -> None:
    path.write_text("pid 1, started then\n")
    path.chmod(0o666)


def of_another_user(path: Path) -> None:
    path.write_text("pid 1, started then\n")
    os.chown(path, 65534, 65534)


@pytest.mark.parametrize(
    "make, said",
    [
        (linked, "is a symbolic link, not a release's lock"),
        (open_to_others, "has mode 666, which others may write"),
        pytest.param(
            of_another_user,
            "is owned by uid 65534, not by the release's user",
            marks=pytest.mark.needs("root"),
        ),
    ],
    ids=["a symbolic link", "open to others", "another user's"],
)
def test_a_lock_not_the_holder_s_own_is_refused(
    tmp_path: Path, make: Callable[[Path], None], said: str
) -> None:
    path = tmp_path / "dist.lock"
    make(path)
    with pytest.raises(lock.Untrusted, match=said):
        lock.Lock(path, tmp_path).take([])
    if path.is_symlink():
        assert (tmp_path / "target").read_text() == "another's file\n"
    else:
        assert path.read_text() == "pid 1, started then\n"


@pytest.fixture
def killed_release(tmp_path: Path) -> Iterator[tuple[Path, Path, list[steps.Identity]]]:
    """A release killed by SIGKILL while its step ran: its lock, scratch and
    step's processes, by identity, as their pids may be given to others."""
    lock_path, pids, recorded = tmp_path / "dist.lock", tmp_path / "pids", tmp_path / "recorded"
    holder = subprocess.Popen(
        [sys.executable, STANDINS / "killed_release.py", lock_path, tmp_path, pids, recorded]
    )
    # Killed once the step runs and the lock knows it: one killed in between
    # would leave a step that no release could know of.
    wait_for(pids)
    wait_for(recorded)
    found = [steps.identity(int(line)) for line in pids.read_text().split()]
    processes = [process for process in found if process is not None]
    assert len(processes) == len(found), "each runs when it is written"
    holder.kill()
    holder.wait()
    (scratch,) = tmp_path.glob(f"{lock.SCRATCH}*")
    yield lock_path, scratch, processes
    steps.send(processes, signal.SIGKILL)  # what the release could not reach: see the test


def test_what_a_killed_holder_left_is_cleared_by_the_next(
    tmp_path: Path, killed_release: tuple[Path, Path, list[steps.Identity]]
) -> None:
    lock_path, scratch, processes = killed_release
    # The stand-in writes its pids as they come: told apart by their sessions.
    (own_session,) = [process for process in processes if os.getsid(process[0]) == process[0]]
    child, grandchild = [process for process in processes if process != own_session]
    assert scratch.is_dir() and steps.still(child) and steps.still(grandchild)
    said: list[str] = []
    next_one = lock.Lock(lock_path, tmp_path)
    next_one.take(said)
    next_one.release()
    assert said[0].startswith("the last release in this clone was killed (pid ")
    assert f"removed its scratch folder {scratch}" in said
    assert not scratch.exists()
    for _ in range(100):  # SIGKILL is delivered, not waited for
        if not (steps.still(child) or steps.still(grandchild)):
            break
        time.sleep(0.05)
    assert not steps.still(child) and not steps.still(grandchild)
    # A process that made a session of its own is out of reach once the release is gone.
    assert steps.still(own_session)


# The session a killed release recorded may have ended, and its id been given
# to another build's session since: that one is left alone. One whose start
# is in another form (an older release's, in wall-clock seconds) is no word of
# this lock's.
@pytest.mark.parametrize(
    "recorded, ended, refused",
    [
        (str, True, False),
        (lambda start: str(start - 1), False, False),
        (lambda start: f"{start}.0", False, True),
    ],
    ids=["its-own", "given-again", "another-form"],
)
def test_a_killed_holder_s_session_is_ended_only_if_it_is_still_its_own(
    tmp_path: Path, recorded: Callable[[int], str], ended: bool, refused: bool
) -> None:
    scratch = tmp_path / f"{lock.SCRATCH}killed"
    (scratch / "tmp" / "step").mkdir(parents=True)
    env = {**os.environ, "TMPDIR": str(scratch / "tmp" / "step")}
    step = subprocess.Popen(["sleep", "300"], start_new_session=True, env=env)
    try:
        found = steps.identity(step.pid)
        assert found is not None
        lock_path = tmp_path / "dist.lock"
        lock_path.write_text(
            f"pid 1, started then\nscratch {scratch}\nsession {step.pid} {recorded(found[1])}\n"
        )
        next_one = lock.Lock(lock_path, tmp_path)
        try:
            next_one.take([])
            next_one.release()
        except lock.Untrusted:
            assert refused
        else:
            assert not refused
        assert killed(step) == ended
        assert scratch.is_dir() == refused
    finally:
        step.kill()
        step.wait()


@pytest.mark.parametrize(
    "words, said",
    [
        ("scratch {elsewhere}/release.x", "scratch {elsewhere}/release.x"),
        ("scratch {tmp}/build", "scratch {tmp}/build"),
        ("scratch {tmp}/release.x/../kept", "scratch {tmp}/release.x/../kept"),
        ("session {pid} {start}", "session {pid} {start}, whose processes are no step's"),
        ("session {pid}", "session {pid}"),
        ("folder {elsewhere}", "folder {elsewhere}"),
        ("gnupg {elsewhere}", "gnupg {elsewhere}"),
    ],
    ids=[
        "a folder elsewhere",
        "another folder of TMPDIR",
        "a way out",
        "another's session",
        "a session without its start",
        "a word of no holder's",
        "a GnuPG home others may read",
    ],
)
def test_words_no_holder_would_have_written_are_refused_not_obeyed(
    tmp_path: Path, other: subprocess.Popen[bytes], words: str, said: str
) -> None:
    tmp, elsewhere = tmp_path / "tmp", tmp_path / "elsewhere"
    for folder in tmp, elsewhere, elsewhere / "release.x", tmp / "build", tmp / "kept":
        folder.mkdir()
    found = steps.identity(other.pid)
    assert found is not None
    names = {"tmp": tmp, "elsewhere": elsewhere, "pid": other.pid, "start": found[1]}
    lock_path = tmp_path / "dist.lock"
    lock_path.write_text(f"pid 1, started then\n{words.format(**names)}\n")
    with pytest.raises(lock.Untrusted) as refused:
        lock.Lock(lock_path, tmp).take([])
    assert f"holds what no release would have left: {said.format(**names)}" in str(refused.value)
    assert all(folder.is_dir() for folder in (elsewhere / "release.x", tmp / "build", tmp / "kept"))
    assert not killed(other)
    # Refused again, until someone looks: the record stays.
    assert lock_path.read_text() == f"pid 1, started then\n{words.format(**names)}\n"


def test_a_holder_that_ends_cleanly_leaves_no_record(tmp_path: Path) -> None:
    holder = lock.Lock(tmp_path / "dist.lock", tmp_path)
    holder.take([])
    scratch = holder.scratch()
    holder.leaves_session(os.getpid())
    holder.release()
    assert (tmp_path / "dist.lock").read_text() == ""
    said: list[str] = []
    lock.Lock(tmp_path / "dist.lock", tmp_path).take(said)
    assert said == [] and scratch.is_dir()


def stale_lock(home: Path) -> Path:
    """A lock file of gpg's, as one killed leaves it: its pid, which runs no more, and host."""
    ended = subprocess.Popen(["true"])
    ended.wait()
    host = os.uname().nodename
    path = home / f".#lk0x0000000000000001.{host}.{ended.pid}"
    path.write_text(f"{ended.pid:10d}\n{host}\n")
    return path


@pytest.mark.needs("gpg", "gpg-agent", "gpgconf")
def test_a_killed_holder_s_gpg_agent_and_locks_are_cleared_by_the_next(
    tmp_path: Path, throwaway_key: KeyMaker
) -> None:
    key = throwaway_key()
    env = signing.environment(key.home, tmp_path)
    subprocess.run(["gpgconf", "--launch", "gpg-agent"], env=env, check=True)
    try:
        left = stale_lock(key.home)
        lock_path = tmp_path / "dist.lock"
        lock_path.write_text(f"pid 1, started then\ngnupg {key.home}\n")
        said: list[str] = []
        lock.Lock(lock_path, tmp_path).take(said)
        assert f"ended gpg's agent of {key.home}, and removed its stale locks" in said
        assert not signing.agent_runs(env)
        assert not left.exists()
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=env)
