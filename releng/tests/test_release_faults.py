"""The release's own handling of what went wrong before: a killed release's
leftovers, a failed release and the last good one, the caller's umask, git
settings and TMPDIR, and a tree that is not the top of a clone."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from releng.lib import ROOT, lock, project, steps
from releng.make import release

STANDINS = Path(__file__).parent / "standins"


def wait_for(path: Path) -> None:
    for _ in range(1200):  # written at once; this only bounds a stand-in that broke
        if path.exists():
            return
        time.sleep(0.05)
    raise AssertionError(f"{path} was never written")


@pytest.fixture
def killed(tmp_path: Path) -> Iterator[tuple[Path, Path, list[steps.Identity]]]:
    """A release killed by SIGKILL while its step ran: its lock, scratch and
    step's processes, by identity, as their pids may be given to others."""
    paths = tmp_path / "dist.lock", tmp_path / "scratch", tmp_path / "pids", tmp_path / "recorded"
    holder = subprocess.Popen([sys.executable, STANDINS / "killed_release.py", *paths])
    # Killed once the step runs and the lock knows it: one killed in between
    # would leave a step that no release could know of.
    wait_for(paths[2])
    wait_for(paths[3])
    found = [steps.identity(int(line)) for line in paths[2].read_text().split()]
    processes = [process for process in found if process is not None]
    assert len(processes) == len(found), "each runs when it is written"
    holder.kill()
    holder.wait()
    yield paths[0], paths[1], processes
    steps.send(processes, signal.SIGKILL)  # what the release could not reach: see the test


def test_a_killed_release_s_steps_and_scratch_are_cleared_by_the_next(
    killed: tuple[Path, Path, list[steps.Identity]]
) -> None:
    lock_path, scratch, processes = killed
    # The stand-in writes its pids as they come: told apart by their sessions.
    (own_session,) = [process for process in processes if os.getsid(process[0]) == process[0]]
    child, grandchild = [process for process in processes if process != own_session]
    assert scratch.is_dir() and steps.still(child) and steps.still(grandchild)
    said: list[str] = []
    next_one = lock.Lock(lock_path)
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
# to another build's session since: that one is left alone. So is one whose
# start is in another form (an older release's, in wall-clock seconds).
@pytest.mark.parametrize(
    "recorded, same_start",
    [(str, True), (lambda start: str(start - 1), False), (lambda start: f"{start}.0", False)],
    ids=["its-own", "given-again", "another-form"],
)
def test_a_killed_release_s_session_is_ended_only_if_it_is_still_its_own(
    tmp_path: Path, recorded: Callable[[int], str], same_start: bool
) -> None:
    other = subprocess.Popen(["sleep", "300"], start_new_session=True)
    try:
        found = steps.identity(other.pid)
        assert found is not None
        start = recorded(found[1])
        lock_path = tmp_path / "dist.lock"
        lock_path.write_text(f"pid 1, started then\nsession {other.pid} {start}\n")
        next_one = lock.Lock(lock_path)
        next_one.take([])
        next_one.release()
        # A SIGKILL sent marks the process as dying at once, and the kernel
        # drops a later SIGTERM: the status it ends with tells which came first.
        other.terminate()
        assert other.wait() == (-signal.SIGKILL if same_start else -signal.SIGTERM)
    finally:
        other.kill()
        other.wait()


def test_a_live_release_s_lock_is_refused_naming_its_holder(tmp_path: Path) -> None:
    first = lock.Lock(tmp_path / "dist.lock")
    first.take([])
    with pytest.raises(lock.Held, match=rf"^pid {os.getpid()}, started 20"):
        lock.Lock(tmp_path / "dist.lock").take([])
    first.release()
    lock.Lock(tmp_path / "dist.lock").take([])


FACTS = project.Facts(ROOT, "feet-to-inches", "1.0.0", "1.0.0", 0)


@pytest.fixture
def stage(tmp_path: Path) -> Path:
    """A stand-in release's files: each whole as its kind needs, but tiny."""
    from releng.tests.test_files import deb, tar_gz, zip_file

    stage = tmp_path / "stage"
    stage.mkdir()
    for name in FACTS.release_files():
        if name.endswith(".tar.gz"):
            tar_gz(stage / name)
        elif name.endswith(".zip"):
            zip_file(stage / name)
        elif name.endswith(".deb"):
            deb(stage / name)
        elif name.endswith(".json"):
            (stage / name).write_text("{}\n")
        else:
            (stage / name).write_bytes(b"msi")
        shutil.rmtree(stage / "tree", ignore_errors=True)  # what deb() builds from
    return stage


@pytest.mark.needs("dpkg-deb", "olefile")
def test_a_release_that_is_not_whole_leaves_the_last_good_one(stage: Path, tmp_path: Path) -> None:
    dist = tmp_path / "dist"
    dist.mkdir()
    (dist / "SHA256SUMS").write_text("the last good release\n")
    (stage / FACTS.static_tarball("arm64")).unlink()
    with pytest.raises(release.Refused) as refused:
        release.publish(stage, FACTS, dist)
    assert f"missing: {FACTS.static_tarball('arm64')}" in refused.value.lines
    assert sorted(path.name for path in tmp_path.iterdir()) == ["dist", "stage"]
    assert (dist / "SHA256SUMS").read_text() == "the last good release\n"


def git(repo: Path, *words: str) -> None:
    subprocess.run(["git", "-C", repo, *words], check=True, capture_output=True)


@pytest.mark.needs("git")
def test_the_source_tarball_is_the_commit_s_bytes_whatever_the_clone_s_settings(
    tmp_path: Path,
) -> None:
    import tarfile

    clone = tmp_path / "clone"
    clone.mkdir()
    git(clone, "init", "-q")
    (clone / "run.sh").write_bytes(b"#!/bin/sh\necho made\n")
    git(clone, "add", "run.sh")
    git(clone, "-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-qm", "one")
    # What made the tarball differ, and a later step fail on bash\r.
    git(clone, "config", "core.autocrlf", "true")
    (clone / ".git" / "info" / "attributes").write_text("* text eol=crlf\n")
    runner = steps.Runner(tmp_path, tmp_path / "scratch", lambda _: None)
    tarball = tmp_path / "source.tar.gz"
    runner.run("source", release.source_archive(clone, "top/", tarball))
    with tarfile.open(tarball) as archive:
        member = archive.extractfile("top/run.sh")
        assert member is not None and member.read() == b"#!/bin/sh\necho made\n"
