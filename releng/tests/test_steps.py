from __future__ import annotations

import os
import shutil
import signal
import subprocess
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any
from pathlib import Path

import pytest

from releng.lib import steps

STANDINS = Path(__file__).parent / "standins"


@pytest.fixture
def said() -> list[str]:
    return []


@pytest.fixture
def runner(tmp_path: Path, said: list[str]) -> Iterator[steps.Runner]:
    (tmp_path / "logs").mkdir()
    runner = steps.Runner(tmp_path / "logs", tmp_path / "scratch", said.append)
    yield runner
    # What a test that failed left running, so that its threads end with it,
    # not when the stand-ins' sleeps do.
    runner.stop_all()


def pids_once_written(path: Path) -> list[int]:
    for _ in range(600):  # the stand-in writes them at once; this only bounds a broken one
        if path.exists():
            return [int(line) for line in path.read_text().split()]
        time.sleep(0.05)
    raise AssertionError(f"{path} was never written")


def processes_once_written(path: Path) -> list[steps.Identity]:
    """The stand-in's processes, while they run: by identity, as their pids
    may be given to others once they have ended."""
    found = [steps.identity(pid) for pid in pids_once_written(path)]
    assert None not in found, "each runs when it is written"
    return [process for process in found if process is not None]


def test_a_step_keeps_nothing_of_the_caller_s_environment_but_what_is_kept(
    tmp_path: Path,
) -> None:
    caller = {"PATH": os.environ["PATH"], "HOME": "/home/x", "CXXFLAGS": "-O0", "LANG": "de_DE"}
    runner = steps.Runner(tmp_path, tmp_path / "scratch", lambda _: None, env=caller)
    runner.run("env", ["env"])
    seen = dict(line.split("=", 1) for line in (tmp_path / "env.log").read_text().splitlines())
    assert seen == {
        "PATH": caller["PATH"],
        "HOME": "/home/x",
        "LC_ALL": "C.UTF-8",
        "TMPDIR": str(tmp_path / "scratch" / "tmp" / "env"),
    }


def test_a_failing_step_says_its_status_and_shows_the_end_of_its_log(
    runner: steps.Runner, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    with pytest.raises(steps.StepFailed) as failed:
        runner.run("list", ["ls", tmp_path / "no such file"])
    assert failed.value.status == 2
    assert str(failed.value).startswith("list failed (status 2) after ")
    assert str(failed.value).endswith(f"its log is {tmp_path / 'logs' / 'list.log'}")
    assert "No such file or directory" in capsys.readouterr().err


@pytest.fixture
def small_disk(tmp_path: Path) -> Iterator[Path]:
    """A filesystem of 4 MiB of its own, for a test to fill."""
    disk = tmp_path / "disk"
    disk.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", disk], check=True)
    try:
        yield disk
    finally:
        subprocess.run(["umount", disk], check=True)


def fill(disk: Path) -> None:
    descriptor = os.open(disk / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(descriptor, bytes(1 << 16)):
            pass
    except OSError:
        pass
    finally:
        os.close(descriptor)


# A full disk loses what the step says of it, on the log that is there.
@pytest.mark.needs("root")
@pytest.mark.parametrize("full", [True, False], ids=["full", "with-room"])
def test_a_step_that_fails_on_a_full_disk_says_so_though_its_log_cannot(
    small_disk: Path, tmp_path: Path, said: list[str], full: bool
) -> None:
    (small_disk / "logs").mkdir()
    if full:
        fill(small_disk)
    runner = steps.Runner(small_disk / "logs", tmp_path / "scratch", said.append)
    with pytest.raises(steps.StepFailed):
        runner.run("chatty", ["sh", STANDINS / "failing.sh", "2"])
    told = [line for line in said if "No space left on device" in line]
    if full:
        assert told == [
            f"chatty: {small_disk / 'logs'}: No space left on device (0 KiB and "
            f"{os.statvfs(small_disk).f_ffree} inodes free)"
        ]
        assert (small_disk / "logs" / "chatty.log").read_bytes() == b""
    else:
        assert told == []


def test_stop_ends_a_step_s_group_and_what_left_it(runner: steps.Runner, tmp_path: Path) -> None:
    pidfile = tmp_path / "pids"
    ended: list[int] = []

    def run() -> None:
        try:
            runner.run("lingering", [STANDINS / "lingering.sh", pidfile])
        except steps.StepFailed as failed:
            ended.append(failed.status)

    thread = threading.Thread(target=run)
    thread.start()
    processes = processes_once_written(pidfile)
    assert len(processes) == 3
    runner.stop_all()
    thread.join()
    assert ended == [128 + signal.SIGTERM]
    assert [process for process in processes if steps.still(process)] == []
    assert runner.running() == []


@pytest.fixture
def bystander() -> Iterator[subprocess.Popen[bytes]]:
    """A process that is none of a step's, in a session of its own, as another
    build on the machine would be."""
    process = subprocess.Popen(["sleep", "300"], start_new_session=True)
    yield process
    process.kill()
    process.wait()


# A pid is given again once its process has ended, within seconds on a busy
# machine: a process with a known pid but another start is another process.
@pytest.mark.parametrize("same_start", [True, False], ids=["the-same", "its-pid-given-again"])
def test_a_process_is_known_by_its_pid_and_its_start(
    bystander: subprocess.Popen[bytes], same_start: bool
) -> None:
    found = steps.identity(bystander.pid)
    assert found is not None
    known = found if same_start else (found[0], found[1] - 1)
    # As a stop that saw it earlier would look again: its root long gone.
    assert (found in steps.descendants(os.getpid(), None, [known])) == same_start
    steps.send([known], signal.SIGKILL)
    # A SIGKILL sent marks the process as dying at once: a later SIGTERM is
    # then dropped, and the status it ends with tells which came first.
    bystander.terminate()
    ended = bystander.wait()
    assert ended == (-signal.SIGKILL if same_start else -signal.SIGTERM)


# The kernel writes a program's name in parentheses, as it is: one that holds
# spaces and parentheses of its own must not shift the fields after it.
def test_a_child_whose_name_holds_parentheses_is_still_found(tmp_path: Path) -> None:
    named = tmp_path / "x) 1 2 (y"
    named.symlink_to(shutil.which("sleep") or "/bin/sleep")
    child = subprocess.Popen([named, "300"])
    try:
        found, we = steps.identity(child.pid), steps.identity(os.getpid())
        assert found is not None and we is not None
        assert found in steps.descendants(os.getpid(), None, [we])
    finally:
        child.kill()
        child.wait()


@pytest.mark.parametrize("which", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_an_interrupt_ends_every_step_then_raises_and_the_caller_s_handlers_are_back(
    runner: steps.Runner, tmp_path: Path, which: signal.Signals
) -> None:
    pidfile = tmp_path / "pids"
    processes: list[steps.Identity] = []

    def interrupt() -> None:
        processes.extend(processes_once_written(pidfile))
        os.kill(os.getpid(), which)

    def callers(number: int, frame: object) -> None:
        raise AssertionError("the caller's handler ran in place of the steps'")

    before = signal.signal(which, callers)
    try:
        threading.Thread(target=interrupt).start()
        with pytest.raises(steps.Interrupted) as interrupted:
            with steps.interrupts_end(runner):
                runner.run("lingering", [STANDINS / "lingering.sh", pidfile])
        assert signal.getsignal(which) is callers  # the caller's handler is back
    finally:
        signal.signal(which, before)
    assert interrupted.value.status == 128 + which.value
    assert interrupted.value.during == ["lingering"]
    assert processes and [process for process in processes if steps.still(process)] == []


@pytest.mark.parametrize("starter", ["runner", "background"])
def test_an_interrupt_as_a_step_starts_ends_it_too(
    runner: steps.Runner, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, starter: str
) -> None:
    pidfile = tmp_path / "pids"
    processes: list[steps.Identity] = []

    class InterruptedAsItStarts(subprocess.Popen[bytes]):
        """The interrupt comes once the step's processes run, before its
        start has returned to be known."""

        def __init__(self, *args: Any, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            processes.extend(processes_once_written(pidfile))
            os.kill(os.getpid(), signal.SIGINT)

    monkeypatch.setattr(subprocess, "Popen", InterruptedAsItStarts)
    background = steps.Background()
    stoppable: steps.Stoppable = runner
    if starter == "background":
        stoppable = background
    with pytest.raises(steps.Interrupted) as interrupted:
        with steps.interrupts_end(stoppable):
            if starter == "runner":
                runner.run("lingering", [STANDINS / "lingering.sh", pidfile])
            else:
                background.wait(background.start("lingering", [STANDINS / "lingering.sh", pidfile]))
    assert interrupted.value.during == ["lingering"]
    assert processes and [process for process in processes if steps.still(process)] == []


# A root that waits for its child ends as the signal it gets, TERM, or KILL
# once it is deaf to TERM; never 0, as its bare `wait` would give if the
# child's signal came first and the root saw the child end.
@pytest.mark.parametrize(
    "standin, ended_by", [("waiting.sh", signal.SIGTERM), ("deaf.sh", signal.SIGKILL)]
)
def test_a_stopped_step_fails_though_its_children_end_before_it(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, standin: str, ended_by: signal.Signals
) -> None:
    roots: list[int] = []
    runner = steps.Runner(tmp_path, tmp_path / "scratch", lambda _: None, started=roots.append)
    real_send = signal.pidfd_send_signal

    def slow_send(descriptor: int, which: int) -> None:
        """The worst a loaded machine does: after a child's signal, the
        root, which waits for it, runs on before its own comes."""
        real_send(descriptor, which)
        with open(f"/proc/self/fdinfo/{descriptor}") as info:
            (pid,) = [int(line.split()[1]) for line in info if line.startswith("Pid:")]
        for _ in range(600 if which == ended_by else 0):  # bounds only a broken one
            if pid == roots[0] or not steps.alive(roots[0]):
                return
            time.sleep(0.05)

    monkeypatch.setattr(signal, "pidfd_send_signal", slow_send)
    ended: list[int] = []

    def run() -> None:
        try:
            runner.run("waiting", [STANDINS / standin, tmp_path / "pids"])
        except steps.StepFailed as failed:
            ended.append(failed.status)

    thread = threading.Thread(target=run)
    thread.start()
    pids_once_written(tmp_path / "pids")
    steps.stop(roots[0], grace=0.5)
    thread.join()
    assert ended == [128 + ended_by]


def test_side_by_side_ends_the_others_at_a_failure_and_raises_it(
    runner: steps.Runner, tmp_path: Path
) -> None:
    pidfile = tmp_path / "pids"
    processes: list[steps.Identity] = []

    ended: list[int] = []

    def lingering() -> None:
        try:
            runner.run("lingering", [STANDINS / "lingering.sh", pidfile])
        except steps.StepFailed as failed:
            ended.append(failed.status)
            raise

    def failing() -> None:
        processes.extend(processes_once_written(pidfile))
        runner.run("failing", ["false"])

    raised: list[BaseException] = []

    def side_by_side() -> None:
        try:
            runner.side_by_side([("lingering", lingering), ("failing", failing)], jobs=2)
        except BaseException as error:
            raised.append(error)

    # On a thread of its own, so that the time limit, which ends this one's
    # wait, leaves the runner's steps to be stopped when the test ends.
    thread = threading.Thread(target=side_by_side)
    thread.start()
    thread.join()
    (error,) = raised
    assert isinstance(error, steps.StepFailed) and str(error).startswith("failing failed")
    # Stopped, not left to end by itself (its sleeps would, after the time limit).
    assert ended == [128 + signal.SIGTERM]
    assert processes and [process for process in processes if steps.still(process)] == []


def test_side_by_side_starts_nothing_after_a_failure_and_raises_it(
    runner: steps.Runner, tmp_path: Path
) -> None:
    started: list[str] = []

    def step(name: str, command: list[str | Path]) -> tuple[str, Callable[[], None]]:
        def run() -> None:
            started.append(name)
            runner.run(name, command)

        return name, run

    with pytest.raises(steps.StepFailed, match="^second failed"):
        runner.side_by_side(
            [step("first", ["true"]), step("second", ["false"]), step("third", ["true"])], jobs=1
        )
    assert started == ["first", "second"]


def test_what_ignores_sigterm_is_killed_after_the_grace(tmp_path: Path) -> None:
    roots: list[int] = []
    runner = steps.Runner(tmp_path, tmp_path / "scratch", lambda _: None, started=roots.append)
    ended: list[int] = []

    def run() -> None:
        try:
            runner.run("deaf", [STANDINS / "deaf.sh", tmp_path / "pids"])
        except steps.StepFailed as failed:
            ended.append(failed.status)

    thread = threading.Thread(target=run)
    thread.start()
    processes = processes_once_written(tmp_path / "pids")
    steps.stop(roots[0], grace=0.5)
    thread.join()
    assert ended == [128 + signal.SIGKILL]
    assert [process for process in processes if steps.still(process)] == []
