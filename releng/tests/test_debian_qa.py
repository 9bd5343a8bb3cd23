"""packaging/debian-qa's own handling, in seconds: the testbed's lock and its
replacement, an interrupted make or build, the needs it names, the source
package's files, and blhc on a log. The stand-ins in standins/, first on
PATH, take the place of mmdebstrap, sbuild, getsubids and usermod, each
writing what it does to the events file, one line an event; the source
package is built for real. Each run works on copies of the tree."""

from __future__ import annotations

import functools
import hashlib
import io
import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from releng.debian.qa import end_of_ranges
from releng.lib import ROOT, steps
from releng.tests.harness import TreeCopy, environment

STANDINS = Path(__file__).parent / "standins"
# Only so that a hung run fails rather than stalls: each run here takes
# seconds, and a stand-in held until a test lets it go takes no time of its own.
HANG = 120.0
# After a signal, for the same: beyond the 10 s that debian-qa gives its
# builds to stop before it kills them.
STOPPED = 60.0
# The caller's settings of debian-qa, which a test sets or leaves to the default.
SETTINGS = ("DEBIAN_QA_RELEASE", "DEBIAN_MIRROR", "DEBIAN_SECURITY_MIRROR", "DEBIAN_QA_CACHE")

pytestmark = [
    pytest.mark.stage("debian"),
    # The real ones of what the stand-ins replace too: "needs" looks for them
    # on a PATH without the stand-ins, and the cross builds' PATH is fixed.
    pytest.mark.needs(
        "git",
        "dpkg-buildpackage",
        "flock",
        "setsid",
        "newuidmap",
        "newgidmap",
        "sbuild",
        "mmdebstrap",
        "blhc",
    ),
]


@functools.cache
def arch() -> str:
    return subprocess.run(
        ["dpkg", "--print-architecture"], capture_output=True, text=True, check=True
    ).stdout.strip()


def user() -> str:
    return pwd.getpwuid(os.geteuid()).pw_name


def ask() -> str:
    """What needs tells a user without a subordinate id range to do."""
    if os.geteuid() == 0:
        return "run packaging/debian-qa setup-ids"
    return f"ask root to run packaging/debian-qa setup-ids {user()}"


def running(pid: int) -> steps.Identity:
    """A stand-in that runs, by identity: once it has ended, its pid may be another's."""
    found = steps.identity(pid)
    assert found is not None, f"{pid} runs no more"
    return found


def gone(process: steps.Identity) -> bool:
    return not steps.still(process)


@dataclass
class Started:
    """A run of debian-qa in the background, its output in a log."""

    process: subprocess.Popen[bytes]
    log: Path

    def output(self) -> str:
        return self.log.read_text(encoding="utf-8", errors="replace")

    def wait(self, limit: float = HANG) -> int:
        try:
            return self.process.wait(limit)
        except subprocess.TimeoutExpired:
            pytest.fail(f"debian-qa had not ended after {limit} s:\n{self.output()}")

    def wait_to_say(self, words: str) -> None:
        """Until its output has those words, while it runs."""
        deadline = time.monotonic() + HANG
        while words not in self.output():
            if self.process.poll() is not None or time.monotonic() > deadline:
                pytest.fail(f"debian-qa did not say {words!r}:\n{self.output()}")
            time.sleep(0.1)


@dataclass
class QA:
    """debian-qa with the stand-ins first on PATH and a cache of the test's."""

    tmp: Path
    standin_log: Path
    started: list[Started] = field(default_factory=list)
    folder: str = "cache"

    @property
    def cache(self) -> Path:
        return self.tmp / self.folder

    @property
    def events(self) -> Path:
        return self.tmp / "events"

    def hold(self, name: str) -> Path:
        """A file that a stand-in, given it, waits for: touching it lets it go on."""
        return self.tmp / f"{name}.go"

    def tarball(self, release: str = "bookworm") -> Path:
        return self.cache / f"{release}-{arch()}.tar"

    def env(self, settings: dict[str, str]) -> dict[str, str]:
        env = {key: value for key, value in environment().items() if key not in SETTINGS}
        env.update(
            PATH=f"{STANDINS}{os.pathsep}{os.environ['PATH']}",
            DEBIAN_QA_CACHE=str(self.cache),
            STANDIN_EVENTS=str(self.events),
            STANDIN_LOG=str(self.standin_log),
        )
        env.update(settings)
        return env

    def run(self, tree: Path, *args: str, **settings: str) -> subprocess.CompletedProcess[str]:
        """A run to its end; stdout is its output and its errors, interleaved."""
        return subprocess.run(
            [str(tree / "packaging" / "debian-qa"), *args],
            cwd=self.tmp,
            env=self.env(settings),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            timeout=HANG,
        )

    def start(self, tree: Path, *args: str, **settings: str) -> Started:
        log = self.tmp / f"started-{len(self.started)}.log"
        with open(log, "wb") as output:
            # env resets INT: a caller that ignores it (a shell's background
            # job, say) would pass that on, and bash cannot trap what it
            # ignored from the start.
            process = subprocess.Popen(
                ["env", "--default-signal=INT", str(tree / "packaging" / "debian-qa"), *args],
                cwd=self.tmp,
                env=self.env(settings),
                stdin=subprocess.DEVNULL,
                stdout=output,
                stderr=subprocess.STDOUT,
            )
        started = Started(process, log)
        self.started.append(started)
        return started

    def lines(self) -> list[str]:
        """The stand-ins' events so far."""
        if not self.events.exists():
            return []
        return self.events.read_text(encoding="utf-8").splitlines()

    def count(self, pattern: str) -> int:
        return sum(1 for line in self.lines() if re.match(pattern, line))

    def order(self, *events: str) -> list[str]:
        """Which of these events happened, in the order they did."""
        return [event for line in self.lines() for event in events if line.startswith(event)]

    def wait_for(self, event: str, run: Started) -> str:
        """The stand-in's line of that event, once it is written."""
        deadline = time.monotonic() + HANG
        while time.monotonic() < deadline:
            for line in self.lines():
                if line.startswith(event):
                    return line
            if run.process.poll() is not None:
                break
            time.sleep(0.1)
        pytest.fail(f"no {event!r} from the stand-ins; debian-qa said:\n{run.output()}")

    def stop_all(self) -> None:
        # What a failed test left running: TERM has debian-qa stop its builds.
        for started in self.started:
            if started.process.poll() is None:
                started.process.terminate()
                try:
                    started.process.wait(STOPPED)
                except subprocess.TimeoutExpired:
                    started.process.kill()
                    started.process.wait()
        # And what a debian-qa that failed to stop them left: each stand-in
        # that started is in a session of its own, which debian-qa made.
        for line in self.lines():
            if re.match(r"(mmdebstrap|sbuild) start \d+", line):
                pid = int(line.split()[2])
                try:
                    command = Path(f"/proc/{pid}/cmdline").read_bytes()
                    if str(STANDINS).encode() in command and os.getsid(pid) == pid:
                        os.killpg(pid, signal.SIGKILL)
                except (FileNotFoundError, ProcessLookupError):
                    pass  # it ended meanwhile


# A build log as sbuild writes it, with one compile and one link line that
# have Debian's flags for +all; the bad one lacks one of them.
FLAGS = (
    "-g -O2 -ffile-prefix-map=/<<PKGBUILDDIR>>=. -fstack-protector-strong -Wformat"
    " -Werror=format-security"
)
RULE = "+" + "-" * 78 + "+"
BUILD_LOG = f"""\
{RULE}
| Build{' ' * 72}|
{RULE}
dpkg-buildpackage: info: source package feet-to-inches
dpkg-buildpackage: info: host architecture amd64
[1/2] /usr/bin/c++ {{flags}} -Wdate-time -D_FORTIFY_SOURCE=2 -Wall -std=c++20 \
-o feet_to_inches.cpp.o -c /<<PKGBUILDDIR>>/src/feet_to_inches.cpp
[2/2] : && /usr/bin/c++ {{flags}} -Wdate-time -D_FORTIFY_SOURCE=2 -Wl,-z,relro -Wl,-z,now \
feet_to_inches.cpp.o -o feet_to_inches && :
{{extra}}
{RULE}
| Post Build{' ' * 67}|
{RULE}
Status: successful
"""
# dpkg-shlibdeps' warning of Debian 13's diversion of the loader, and of another.
DIVERSION = """\
dpkg-shlibdeps: warning: diversions involved - output may be incorrect
 diversion by libc6 from: /lib/ld-linux-riscv64-lp64d.so.1
dpkg-shlibdeps: warning: diversions involved - output may be incorrect
 diversion by libc6 to: /lib/ld-linux-riscv64-lp64d.so.1.usr-is-merged"""
BUILD_LOGS = {
    "good": BUILD_LOG.format(flags=FLAGS, extra=""),
    "bad": BUILD_LOG.format(flags=FLAGS.replace("-fstack-protector-strong ", "", 1), extra=""),
    "loader": BUILD_LOG.format(flags=FLAGS, extra=DIVERSION),
    "other": BUILD_LOG.format(
        flags=FLAGS,
        extra=DIVERSION.replace(
            "libc6 from: /lib/ld-linux-riscv64-lp64d.so.1", "zlib1g from: /lib/libz.so.1", 1
        ),
    ),
}


@pytest.fixture
def build_logs(tmp_path: Path) -> dict[str, Path]:
    logs = {name: tmp_path / f"{name}.build" for name in BUILD_LOGS}
    for name, path in logs.items():
        path.write_text(BUILD_LOGS[name], encoding="utf-8")
    return logs


@pytest.fixture
def qa(tmp_path: Path, build_logs: dict[str, Path]) -> Iterator[QA]:
    runs = QA(tmp_path, build_logs["good"])
    yield runs
    runs.stop_all()


# Two trees, so that two runs at once do not share build/debian-qa.
@pytest.fixture
def a(tree_copy: TreeCopy) -> Path:
    return tree_copy("a")


@pytest.fixture
def b(tree_copy: TreeCopy) -> Path:
    return tree_copy("b")


def as_made(tarball: Path, text: str = "whole\n") -> Path:
    """A tarball as a make leaves it: with the SHA-256 it has, recorded beside it."""
    tarball.parent.mkdir(exist_ok=True)
    tarball.write_text(text, encoding="utf-8")
    digest = hashlib.sha256(text.encode()).hexdigest()
    Path(f"{tarball}.sha256").write_text(f"{digest}  {tarball.name}\n", encoding="utf-8")
    return tarball


@pytest.fixture
def testbed(qa: QA) -> Path:
    """Bookworm's testbed, made already."""
    return as_made(qa.tarball())


# --- The testbed's cache -------------------------------------------------


# The second run comes at once, or while the first makes the testbed, which
# is half-made and not yet under its name.
@pytest.mark.parametrize("during_the_make", [False, True], ids=["at-once", "during-the-make"])
def test_two_runs_that_find_no_testbed_make_it_once(
    qa: QA, a: Path, b: Path, during_the_make: bool
) -> None:
    made = qa.hold("make")
    if not during_the_make:
        made.touch()
    first = qa.start(a, "sbuild", STANDIN_MAKE_UNTIL=str(made))
    if during_the_make:
        qa.wait_for("mmdebstrap start", first)
    second = qa.start(b, "sbuild", STANDIN_MAKE_UNTIL=str(made))
    if during_the_make:
        second.wait_to_say("waiting while another run makes")
        made.touch()
    assert (first.wait(), second.wait()) == (0, 0), first.output() + second.output()
    assert qa.count("mmdebstrap start") == 1, "only one of them makes the testbed"
    assert qa.count(r"sbuild start \d+ \d+ whole$") == 2, "neither builds on a half-made testbed"
    assert qa.tarball().read_text(encoding="utf-8") == "whole\n", "whole, under its name"


def test_a_replacement_waits_for_the_build_that_reads_the_testbed(
    qa: QA, a: Path, b: Path, testbed: Path
) -> None:
    built = qa.hold("build")
    build = qa.start(a, "sbuild", STANDIN_BUILD_UNTIL=str(built))
    qa.wait_for("sbuild start", build)
    replacement = qa.start(b, "testbed")
    replacement.wait_to_say("waiting for the runs that use")
    assert qa.count("mmdebstrap start") == 0, "the make began while the build read the testbed"
    built.touch()
    assert build.wait() == 0, build.output()
    assert (replacement.wait(), qa.count("mmdebstrap end")) == (0, 1), replacement.output()
    assert qa.order("sbuild end", "mmdebstrap start") == ["sbuild end", "mmdebstrap start"]
    assert qa.count("sbuild saw") == 0, "the build sees the same testbed throughout"


@dataclass
class Making:
    run: Started
    mmdebstrap: steps.Identity
    stale: Path


@pytest.fixture
def making(qa: QA, a: Path) -> Making:
    """A make of bookworm's testbed that goes on until it is stopped, and the
    file that an earlier make that was cut short left."""
    qa.cache.mkdir()
    stale = qa.cache / f"{qa.tarball().name}.new-1.tar"
    stale.touch()
    run = qa.start(a, "testbed", STANDIN_MAKE_UNTIL=str(qa.hold("make")))
    mmdebstrap = running(int(qa.wait_for("mmdebstrap start", run).split()[2]))
    return Making(run, mmdebstrap, stale)


def test_a_make_removes_the_file_that_a_make_cut_short_left(making: Making) -> None:
    assert not making.stale.exists()


def test_term_ends_a_run_that_waits_for_the_make(qa: QA, b: Path, making: Making) -> None:
    waiting = qa.start(b, "sbuild")
    waiting.wait_to_say("waiting while another run makes")
    waiting.process.terminate()
    assert waiting.wait(STOPPED) == 143, waiting.output()
    # At once, that is, and not when the make let go of the lock.
    assert making.run.process.poll() is None, "the make ended before the run that waited for it"


def test_term_ends_the_make_and_leaves_no_tarball(qa: QA, making: Making) -> None:
    making.run.process.terminate()
    assert making.run.wait(STOPPED) == 143, making.run.output()
    assert gone(making.mmdebstrap), "TERM ends mmdebstrap"
    assert not list(qa.cache.rglob("*.tar")), "an interrupted make leaves no tarball"


def test_int_ends_the_build_and_what_it_started(qa: QA, a: Path, testbed: Path) -> None:
    build = qa.start(a, "sbuild", STANDIN_BUILD_UNTIL=str(qa.hold("build")))
    sbuild, its_child = (
        running(int(pid)) for pid in qa.wait_for("sbuild start", build).split()[2:4]
    )
    build.process.send_signal(signal.SIGINT)
    assert build.wait(STOPPED) == 130, build.output()
    assert gone(sbuild), "INT ends sbuild"
    assert gone(its_child), "INT ends the process that sbuild started"


# --- sbuild's scratch ----------------------------------------------------


@pytest.fixture
def passable_tmpdir() -> Iterator[Path]:
    """A TMPDIR that sbuild's subordinate ids may pass through, which
    pytest's own folders, the user's alone, are not."""
    folder = Path(tempfile.mkdtemp(prefix="sbuild-test."))
    os.chmod(folder, 0o711)
    yield folder
    shutil.rmtree(folder)


# The stand-in leaves the folder it unpacked into, as sbuild does when the
# unpack fails, or when it is killed.
@pytest.mark.parametrize("ending", ["passes", "fails", "interrupted"])
def test_sbuild_unpacks_under_tmpdir_and_leaves_nothing_there(
    qa: QA, a: Path, testbed: Path, passable_tmpdir: Path, ending: str
) -> None:
    settings = {"TMPDIR": str(passable_tmpdir)}
    if ending == "fails":
        settings["STANDIN_SBUILD_FAILS"] = "1"
    if ending == "interrupted":
        settings["STANDIN_BUILD_UNTIL"] = str(qa.hold("build"))
    build = qa.start(a, "sbuild", **settings)
    unpacked = Path(qa.wait_for("sbuild unpacks into", build).split()[-1])
    assert unpacked.is_relative_to(passable_tmpdir), "not sbuild's default, /tmp"
    if ending == "interrupted":
        qa.wait_for("sbuild start", build)
        build.process.send_signal(signal.SIGINT)
    wanted = {"passes": 0, "fails": 1, "interrupted": 130}[ending]
    assert build.wait(STOPPED) == wanted, build.output()
    assert not list(passable_tmpdir.iterdir())


def test_a_tmpdir_that_sbuild_cannot_pass_through_is_named(
    qa: QA, a: Path, testbed: Path, tmp_path: Path
) -> None:
    closed = tmp_path / "closed"
    (closed / "tmpdir").mkdir(parents=True, mode=0o700)
    os.chmod(closed, 0o700)
    refused = qa.run(a, "sbuild", TMPDIR=str(closed / "tmpdir"))
    assert refused.returncode == 1
    assert f"cannot pass through {closed / 'tmpdir'} (mode 700)" in refused.stdout, refused.stdout
    assert qa.lines() == [], "sbuild never runs"


# --- A damaged testbed -------------------------------------------------


def flip_a_byte(tarball: Path) -> None:
    data = bytearray(tarball.read_bytes())
    data[len(data) // 2] ^= 1
    tarball.write_bytes(bytes(data))


def truncate(tarball: Path) -> None:
    data = tarball.read_bytes()
    tarball.write_bytes(data[: len(data) // 2])


def lose_its_record(tarball: Path) -> None:
    Path(f"{tarball}.sha256").unlink()


def let_others_write_it(tarball: Path) -> None:
    os.chmod(tarball, 0o666)


def let_others_write_its_record(tarball: Path) -> None:
    os.chmod(f"{tarball}.sha256", 0o646)


DAMAGES = [flip_a_byte, truncate, lose_its_record, let_others_write_it, let_others_write_its_record]


@pytest.mark.parametrize(
    "damage", DAMAGES, ids=[damage.__name__.replace("_", "-") for damage in DAMAGES]
)
def test_a_damaged_testbed_is_named_and_made_again(
    qa: QA, a: Path, testbed: Path, damage: Callable[[Path], None]
) -> None:
    damage(testbed)
    built = qa.run(a, "sbuild")
    assert built.returncode == 0, built.stdout
    assert f"debian-qa: {testbed} " in built.stdout, "the damaged file is named"
    assert qa.count("mmdebstrap start") == 1, built.stdout
    assert qa.count(r"sbuild start \d+ \d+ whole$") == 1, "the build reads the one made again"


@pytest.mark.parametrize(
    "damage", DAMAGES, ids=[damage.__name__.replace("_", "-") for damage in DAMAGES]
)
def test_a_damaged_cross_testbed_is_made_again(
    qa: QA, a: Path, testbed: Path, damage: Callable[[Path], None]
) -> None:
    first = qa.run(a, "cross-testbeds", "arm64")
    assert first.returncode == 0, first.stdout
    (cross,) = cross_testbeds(qa)
    damage(cross)
    again = qa.run(a, "cross-testbeds", "arm64")
    assert again.returncode == 0, again.stdout
    assert f"debian-qa: {cross} " in again.stdout, "the damaged file is named"
    assert qa.count("mmdebstrap start") == 2
    assert cross_testbeds(qa) == [cross] and cross.read_text(encoding="utf-8") == "whole\n"


# Another user could put a testbed of their own, with its record, where a
# run takes it: even a sticky bit lets them make one that is not there yet.
@pytest.mark.parametrize(
    "cache_mode, above_mode, named",
    [
        (0o777, 0o700, "cache"),
        (0o1777, 0o700, "cache"),
        (0o775, 0o700, "cache"),
        (0o755, 0o777, ""),
    ],
    ids=["cache-open", "cache-sticky", "cache-group", "above-open"],
)
def test_a_cache_others_may_write_is_refused(
    qa: QA, a: Path, cache_mode: int, above_mode: int, named: str
) -> None:
    qa.cache.mkdir()
    os.chmod(qa.cache, cache_mode)
    os.chmod(qa.tmp, above_mode)
    try:
        refused = qa.run(a, "sbuild")
    finally:
        os.chmod(qa.tmp, 0o700)
    folder = qa.cache if named else qa.tmp
    assert refused.returncode == 1, refused.stdout
    assert "the testbeds' cache is not kept from others" in refused.stdout, refused.stdout
    assert f"{folder} has mode {(cache_mode if named else above_mode) & 0o7777:o}" in refused.stdout
    assert qa.lines() == [], "nothing runs on a testbed from it"


def test_a_damaged_testbed_that_is_not_made_again_is_not_used(
    qa: QA, a: Path, testbed: Path
) -> None:
    flip_a_byte(testbed)
    refused = qa.run(a, "sbuild", STANDIN_MAKE_FAILS="1")
    assert refused.returncode == 1, refused.stdout
    assert f"mmdebstrap failed (status 1); {testbed} was not made" in refused.stdout
    assert (qa.count("sbuild start"), list(qa.cache.glob("*.tar*"))) == (0, [])


def small_tarball(path: Path, whole: bool) -> Path:
    """A tree that chroot enters but that has no program to run."""
    with tarfile.open(path, "w") as archive:
        for folder in "etc", "proc":
            member = tarfile.TarInfo(folder)
            member.type, member.mode = tarfile.DIRTYPE, 0o755
            archive.addfile(member)
        member = tarfile.TarInfo("etc/filler")
        member.size = 1 << 16
        archive.addfile(member, io.BytesIO(bytes(member.size)))
    if not whole:
        truncate(path)
    return path


# The copy is removed, but never what the folder mounted in it holds; and
# the status is the command's (chroot's, here) or tar's, never the clean-up's.
@pytest.mark.needs("root", "unshare")
@pytest.mark.parametrize("whole, status", [(True, 127), (False, 2)], ids=["whole", "truncated"])
def test_a_run_in_a_testbed_leaves_no_copy_and_keeps_the_folder(
    tmp_path: Path, whole: bool, status: int
) -> None:
    tarball = small_tarball(tmp_path / "testbed.tar", whole)
    folder, scratch = tmp_path / "folder", tmp_path / "scratch"
    folder.mkdir()
    scratch.mkdir()
    (folder / "kept").write_text("kept\n", encoding="utf-8")
    ran = subprocess.run(
        ["unshare", "--mount", "--pid", "--fork", "--kill-child", "sh"]
        + [str(ROOT / "releng" / "debian" / "in-testbed.sh"), str(tarball), str(folder), "true"],
        env={**environment(), "TMPDIR": str(scratch)},
        capture_output=True,
        text=True,
        timeout=HANG,
    )
    assert ran.returncode == status, ran.stderr
    assert list(scratch.iterdir()) == [], "the copy is gone"
    assert (folder / "kept").read_text(encoding="utf-8") == "kept\n"


# --- The releases --------------------------------------------------------


@pytest.mark.parametrize(
    "release, arguments",
    [
        # Its own suites and mirrors, with apt's checks as they are.
        (
            "trixie",
            [
                "--variant=buildd",
                "--skip=output/dev",
                "trixie",
                "deb http://mirror.test/debian trixie main",
                "deb http://mirror.test/debian trixie-updates main",
                "deb http://mirror.test/security trixie-security main",
            ],
        ),
        # No security suite, and apt does not check its Release file's Valid-Until.
        (
            "sid",
            [
                "--variant=buildd",
                "--skip=output/dev",
                '--aptopt=Acquire::Check-Valid-Until "false";',
                "sid",
                "deb http://mirror.test/debian sid main",
            ],
        ),
    ],
    ids=["trixie", "sid"],
)
def test_a_release_s_testbed_is_made_from_its_own_suites(
    qa: QA, a: Path, testbed: Path, release: str, arguments: list[str]
) -> None:
    before = testbed.stat()
    made = qa.run(
        a,
        "testbed",
        DEBIAN_QA_RELEASE=release,
        DEBIAN_MIRROR="http://mirror.test/debian",
        DEBIAN_SECURITY_MIRROR="http://mirror.test/security",
    )
    assert made.returncode == 0, made.stdout
    given = [line.removeprefix("mmdebstrap arg ") for line in qa.lines() if " arg " in line]
    assert [word for word in given if not word.endswith(".tar")] == arguments
    # Each release's testbed has a name of its own, and bookworm's stays as it was.
    assert {path.name for path in qa.cache.glob("*.tar")} == {
        testbed.name,
        qa.tarball(release).name,
    }
    after = testbed.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)


def test_a_release_that_is_not_built_here_is_refused(qa: QA, a: Path) -> None:
    refused = qa.run(a, "needs", DEBIAN_QA_RELEASE="buster")
    assert (refused.returncode, refused.stdout) == (
        1,
        "debian-qa: DEBIAN_QA_RELEASE is buster: it is bookworm, trixie or sid\n",
    )


def test_a_make_of_one_release_s_testbed_waits_not_for_a_build_on_another_s(
    qa: QA, a: Path, b: Path, testbed: Path
) -> None:
    built = qa.hold("build")
    build = qa.start(a, "sbuild", STANDIN_BUILD_UNTIL=str(built))
    qa.wait_for("sbuild start", build)
    # The build goes on until the make has ended: a make that waited for it would hang.
    made = qa.start(b, "testbed", DEBIAN_QA_RELEASE="trixie")
    assert made.wait() == 0, made.output()
    built.touch()
    assert build.wait() == 0, build.output()
    assert qa.order("sbuild end", "mmdebstrap end") == ["mmdebstrap end", "sbuild end"]


# --- The cross testbeds --------------------------------------------------


def cross_testbeds(qa: QA, host: str = "arm64", release: str = "bookworm") -> list[Path]:
    """The host's cross testbeds that are whole, under their names."""
    name = re.compile(rf"{release}-{arch()}-cross-{host}-[0-9a-f]{{16}}\.tar")
    return sorted(path for path in qa.cache.iterdir() if name.fullmatch(path.name))


def edit(path: Path, old: str, new: str) -> None:
    text = path.read_text(encoding="utf-8")
    assert old in text, f"{path} has no {old!r}"
    path.write_text(text.replace(old, new, 1), encoding="utf-8")


def replace_the_testbed(qa: QA, tree: Path) -> None:
    """Bookworm's testbed made anew, which mmdebstrap makes with other bytes."""
    as_made(qa.tarball(), "made anew\n")


def change_the_description(qa: QA, tree: Path) -> None:
    edit(tree / "debian" / "control", "Description: convert", "Description: turn")


def change_the_build_depends(qa: QA, tree: Path) -> None:
    edit(tree / "debian" / "control", "ninja-build,", "ninja-build, zlib1g-dev,")


def add_build_depends_arch(qa: QA, tree: Path) -> None:
    edit(
        tree / "debian" / "control",
        "Standards-Version:",
        "Build-Depends-Arch: zlib1g-dev\nStandards-Version:",
    )


def change_the_chroot_setup(qa: QA, tree: Path) -> None:
    with open(
        tree / "releng" / "debian" / "sbuild-chroot-setup.sh", "a", encoding="utf-8"
    ) as setup:
        setup.write("true\n")


# What a cross testbed is made from; only a change of what sbuild installs
# for the build, or of what installs it, makes another.
@pytest.mark.parametrize(
    "change, remade",
    [
        (replace_the_testbed, True),
        (change_the_build_depends, True),
        (add_build_depends_arch, True),
        (change_the_chroot_setup, True),
        (change_the_description, False),
    ],
    ids=lambda value: value.__name__.replace("_", "-") if callable(value) else None,
)
def test_a_cross_testbed_is_reused_until_what_it_is_made_from_changes(
    qa: QA, a: Path, testbed: Path, change: Callable[[QA, Path], None], remade: bool
) -> None:
    made = qa.run(a, "cross-testbeds", "arm64")
    assert made.returncode == 0, made.stdout
    (first,) = cross_testbeds(qa)
    assert first.read_text(encoding="utf-8") == "whole\n"
    reused = qa.run(a, "cross-testbeds", "arm64")
    assert (reused.returncode, qa.count("mmdebstrap start")) == (0, 1), reused.stdout
    assert cross_testbeds(qa) == [first]

    change(qa, a)
    again = qa.run(a, "cross-testbeds", "arm64")
    assert again.returncode == 0, again.stdout
    assert qa.count("mmdebstrap start") == 1 + remade
    (now,) = cross_testbeds(qa)
    assert (now != first) == remade, "one cross testbed a host: the stale one is removed"
    if remade:
        assert f"removed {first}, made from what has changed since" in again.stdout


DEPENDS = "debhelper-compat (= 13), cmake (>= 3.25), ninja-build, libgtest-dev <!nocheck>"
SBUILD_S = (
    "build-essential:native, fakeroot:native, crossbuild-essential-{host}:native,"
    " libc-dev:{host}, libstdc++-dev:{host}"
)


# sbuild's merged build dependencies: debian/control's Build-Depends and
# Build-Depends-Arch, their lines joined, without its comments or
# Build-Depends-Indep, which an arch-only build does not install, then
# sbuild's own for a cross build.
@pytest.mark.parametrize(
    "source, depends",
    [
        (None, DEPENDS),
        (
            "Source: feet-to-inches\n"
            "# a comment: Build-Depends: no-such-package\n"
            "build-depends: debhelper-compat (= 13),\n"
            " cmake (>= 3.25),\n"
            "\tninja-build,\n"
            "Build-Depends-Indep: pandoc\n"
            "Build-Depends-Arch: zlib1g-dev [!s390x], libfoo-dev <!nocheck>\n"
            "Standards-Version: 4.7.2\n",
            "debhelper-compat (= 13), cmake (>= 3.25), ninja-build,"
            " zlib1g-dev [!s390x], libfoo-dev <!nocheck>",
        ),
    ],
    ids=["the-tree-s", "folded"],
)
def test_a_cross_testbed_is_given_what_sbuild_would_install(
    qa: QA, a: Path, source: str | None, depends: str
) -> None:
    # A folder that the hook's words must quote.
    qa.folder = "the 'cache'"
    testbed = as_made(qa.tarball())
    if source is not None:
        control = a / "debian" / "control"
        binary = control.read_text(encoding="utf-8").partition("\n\n")[2]
        control.write_text(f"{source}\n{binary}", encoding="utf-8")
    made = qa.run(a, "cross-testbeds", "riscv64", "armel")
    assert made.returncode == 0, made.stdout
    # Each host's from its own release's testbed, which stays as it was.
    assert sorted(line for line in qa.lines() if line.startswith("mmdebstrap cross ")) == [
        f"mmdebstrap cross {host} cross,nocheck: {depends}, {SBUILD_S.format(host=host)}"
        for host in ("armel", "riscv64")
    ]
    hooks = [line.split(" ", 2)[2] for line in qa.lines() if "-hook=" in line]
    assert sorted(
        shlex.split(hook.partition("=")[2]) for hook in hooks if hook.startswith("--setup-hook=")
    ) == [["tar-in", str(qa.tarball(release)), "/"] for release in ("bookworm", "trixie")]
    assert f"--customize-hook={a}/releng/debian/cross-testbed-setup.sh" in hooks
    assert len(cross_testbeds(qa, "armel")) == len(cross_testbeds(qa, "riscv64", "trixie")) == 1
    assert testbed.read_text(encoding="utf-8") == "whole\n"


def test_a_cross_make_removes_what_an_earlier_one_left(qa: QA, a: Path, testbed: Path) -> None:
    name = f"bookworm-{arch()}-cross-arm64"
    stale, cut_short = (
        qa.cache / f"{name}-{'0' * 16}.tar",
        qa.cache / f"{name}-{'1' * 16}.tar.new-1.tar",
    )
    # Another host's, which this make leaves alone.
    other = qa.cache / f"bookworm-{arch()}-cross-armel-{'0' * 16}.tar"
    as_made(stale)
    for path in cut_short, other:
        path.touch()
    made = qa.run(a, "cross-testbeds", "arm64")
    assert made.returncode == 0, made.stdout
    assert f"removed {stale}, made from what has changed since" in made.stdout
    assert f"removed {cut_short}, left by a make that was cut short" in made.stdout
    assert (stale.exists(), cut_short.exists(), other.exists()) == (False, False, True)
    assert not Path(f"{stale}.sha256").exists(), "nor its record"


def test_two_runs_that_find_no_cross_testbed_make_it_once(
    qa: QA, a: Path, b: Path, testbed: Path
) -> None:
    made = qa.hold("make")
    first = qa.start(a, "cross-testbeds", "arm64", STANDIN_MAKE_UNTIL=str(made))
    qa.wait_for("mmdebstrap start", first)
    second = qa.start(b, "cross-testbeds", "arm64")
    second.wait_to_say("waiting while another run makes")
    made.touch()
    assert (first.wait(), second.wait()) == (0, 0), first.output() + second.output()
    assert qa.count("mmdebstrap start") == 1, "only one of them makes the cross testbed"
    assert [path.read_text(encoding="utf-8") for path in cross_testbeds(qa)] == ["whole\n"]


def test_a_replacement_of_the_testbed_waits_for_the_cross_make_that_reads_it(
    qa: QA, a: Path, b: Path, testbed: Path
) -> None:
    made = qa.hold("make")
    cross = qa.start(a, "cross-testbeds", "arm64", STANDIN_MAKE_UNTIL=str(made))
    qa.wait_for("mmdebstrap start", cross)
    replacement = qa.start(b, "testbed")
    replacement.wait_to_say("waiting for the runs that use")
    made.touch()
    assert (cross.wait(), replacement.wait()) == (0, 0), cross.output() + replacement.output()
    assert qa.order("mmdebstrap end", "mmdebstrap start") == [
        "mmdebstrap start",
        "mmdebstrap end",
        "mmdebstrap start",
        "mmdebstrap end",
    ]


def test_term_ends_the_cross_makes_and_leaves_no_tarball(qa: QA, a: Path, testbed: Path) -> None:
    run = qa.start(a, "cross-testbeds", "arm64", "armel", STANDIN_MAKE_UNTIL=str(qa.hold("make")))
    deadline = time.monotonic() + HANG
    while qa.count("mmdebstrap start") < 2 and time.monotonic() < deadline:
        assert run.process.poll() is None, run.output()
        time.sleep(0.1)
    makes = [
        running(int(line.split()[2])) for line in qa.lines() if line.startswith("mmdebstrap start")
    ]
    assert len(makes) == 2, "the two are made side by side"
    run.process.terminate()
    assert run.wait(STOPPED) == 143, run.output()
    assert all(gone(make) for make in makes), "TERM ends each mmdebstrap"
    assert sorted(qa.cache.glob("*.tar")) == [testbed], "an interrupted make leaves no tarball"


# --- Needs ---------------------------------------------------------------


def without(tmp_path: Path, tools: tuple[str, ...]) -> str:
    """A PATH of /usr/bin but those tools, with the stand-in getsubids."""
    path = tmp_path / "without"
    path.mkdir()
    for tool in Path("/usr/bin").iterdir():
        if tool.name not in tools and tool.name != "getsubids":
            (path / tool.name).symlink_to(tool)
    (path / "getsubids").symlink_to(STANDINS / "getsubids")
    return str(path)


@pytest.mark.parametrize(
    "stage, lacking, settings, status, wanted",
    [
        # Each missing tool, id range and cache, one a line.
        pytest.param(
            "sbuild",
            ("sbuild", "blhc"),
            {"STANDIN_NO_IDS": "1", "DEBIAN_QA_CACHE": "/etc/passwd/cache"},
            1,
            [
                "debian-qa needs sbuild (apt-get install sbuild)",
                "debian-qa needs blhc (apt-get install blhc)",
                "debian-qa needs a subordinate uid range for {user} (/etc/subuid): {ask}",
                "debian-qa needs a subordinate gid range for {user} (/etc/subgid): {ask}",
                "debian-qa needs write access to /etc/passwd/cache, the testbed's folder:"
                " set DEBIAN_QA_CACHE to one you can write",
            ],
            id="everything",
        ),
        # sbuild is looked for on the cross builds' PATH, not the caller's.
        pytest.param(
            "cross",
            ("sbuild", "blhc"),
            {},
            1,
            ["debian-qa needs blhc (apt-get install blhc)"],
            id="cross",
        ),
        # mmdebstrap only while a cross testbed is missing.
        pytest.param(
            "cross-testbeds",
            ("mmdebstrap",),
            {},
            1,
            ["debian-qa needs mmdebstrap (apt-get install mmdebstrap)"],
            id="cross-testbeds",
        ),
        pytest.param("sbuild", None, {}, 0, [], id="nothing"),
    ],
)
def test_needs_names_each_thing_missing(
    qa: QA,
    a: Path,
    tmp_path: Path,
    stage: str,
    lacking: tuple[str, ...] | None,
    settings: dict[str, str],
    status: int,
    wanted: list[str],
) -> None:
    if lacking is not None:
        settings = {**settings, "PATH": without(tmp_path, lacking)}
    needs = qa.run(a, "needs", stage, **settings)
    lines = [line.format(user=user(), ask=ask()) for line in wanted]
    assert (needs.returncode, needs.stdout.splitlines()) == (status, lines)


def test_a_stage_refuses_with_needs_lines_before_it_builds(qa: QA, a: Path) -> None:
    refused = qa.run(a, "sbuild", STANDIN_NO_IDS="1")
    wanted = f"debian-qa needs a subordinate uid range for {user()} (/etc/subuid): {ask()}"
    assert wanted in refused.stdout.splitlines(), refused.stdout
    assert (refused.returncode, qa.lines()) == (1, []), "runs neither usermod nor sbuild"
    assert not (a / "build").exists(), "the refusal comes before the source package"


# After every range given, whatever their order; where none is, at 100000.
@pytest.mark.parametrize(
    "text, end",
    [
        (None, 100000),
        ("", 100000),
        ("a:100000:65536\nb:165536:65536\n", 231072),
        ("b:300000:10\na:100000:65536\n", 300010),
        ("low:1000:10\n", 100000),
        ("broken line\nc:x:10\na:200000:5\n", 200005),
    ],
    ids=["no-file", "empty", "two", "out-of-order", "below-the-start", "malformed-lines"],
)
def test_setup_ids_starts_after_every_range_given(
    tmp_path: Path, text: str | None, end: int
) -> None:
    ranges = tmp_path / "subuid"
    if text is not None:
        ranges.write_text(text, encoding="utf-8")
    assert end_of_ranges(ranges) == end


@pytest.mark.needs("root")
@pytest.mark.parametrize("kind", ["uid", "gid"])
def test_setup_ids_gives_a_range_after_those_given(qa: QA, a: Path, kind: str) -> None:
    given = qa.run(a, "setup-ids", STANDIN_NO_IDS="1")
    assert given.returncode == 0, given.stdout
    first = end_of_ranges(Path(f"/etc/sub{kind}"))
    assert f"usermod --add-sub{kind}s {first}-{first + 65535} -- {user()}" in qa.lines()


@pytest.mark.skipif(os.geteuid() == 0, reason="root may run setup-ids")
def test_setup_ids_refuses_all_but_root(qa: QA, a: Path) -> None:
    refused = qa.run(a, "setup-ids", STANDIN_NO_IDS="1")
    assert f"sudo packaging/debian-qa setup-ids {user()}" in refused.stdout
    assert (refused.returncode, qa.lines()) == (1, []), refused.stdout


# --- The source package --------------------------------------------------


def listing(tree: Path) -> list[str]:
    """The files of its source package, without the top folder."""
    (tarball,) = (tree / "build" / "debian-qa" / "source").glob("*.tar.xz")
    with tarfile.open(tarball) as archive:
        return sorted(
            member.name.partition("/")[2] for member in archive.getmembers() if not member.isdir()
        )


# What a build leaves in an unpacked tarball.
LEFTOVERS = (
    "build/x/made",
    "obj-x86_64-linux-gnu/CMakeCache.txt",
    "debian/.debhelper/stamp",
    "debian/files",
    "debian/feet-to-inches.substvars",
)


def test_a_clone_s_source_package_holds_the_tracked_files_only(qa: QA, tree_copy: TreeCopy) -> None:
    clone = tree_copy("clone", clone=True)
    (clone / "untracked").touch()
    built = qa.run(clone, "source")
    assert built.returncode == 0, built.stdout
    files = listing(clone)
    assert "debian/rules" in files
    assert "untracked" not in files


def test_without_git_the_source_package_holds_the_tree_but_the_leftovers(
    qa: QA, tree_copy: TreeCopy
) -> None:
    plain, clone = tree_copy("plain"), tree_copy("clone", clone=True)
    for file in LEFTOVERS + ("added-by-hand",):
        (plain / file).parent.mkdir(parents=True, exist_ok=True)
        (plain / file).touch()
    for tree in plain, clone:
        built = qa.run(tree, "source")
        assert built.returncode == 0, built.stdout
    assert listing(plain) == sorted(listing(clone) + ["added-by-hand"])


def test_without_git_the_source_package_follows_gitignore_as_git_does(
    qa: QA, tree_copy: TreeCopy
) -> None:
    plain = tree_copy("plain")
    with open(plain / ".gitignore", "a", encoding="utf-8") as ignore:
        ignore.write("!/debian/kept.substvars\n")
    for name in "kept", "dropped":
        (plain / "debian" / f"{name}.substvars").touch()
    built = qa.run(plain, "source")
    assert built.returncode == 0, built.stdout
    files = listing(plain)
    assert "debian/kept.substvars" in files
    assert "debian/dropped.substvars" not in files


def test_the_source_package_is_the_same_bytes_whatever_the_clone_s_modes_and_times(
    qa: QA, tree_copy: TreeCopy
) -> None:
    one, two = tree_copy("one"), tree_copy("two")
    # Another umask and other times: a private folder, a file that only its
    # owner reads, one run by its owner alone; and in the other tree, times
    # from before the changelog's entry, which dpkg-source would keep.
    (two / "debian").chmod(0o700)
    (two / "README.md").chmod(0o600)
    (two / "debian" / "rules").chmod(0o700)
    for path in [*one.rglob("*"), one]:
        os.utime(path, (86400, 86400), follow_symlinks=False)
    tarballs = []
    for tree in one, two:
        built = qa.run(tree, "source")
        assert built.returncode == 0, built.stdout
        (tarball,) = (tree / "build" / "debian-qa" / "source").glob("*.tar.xz")
        tarballs.append(tarball.read_bytes())
        with tarfile.open(tarball) as archive:
            modes = {member.name.partition("/")[2]: member.mode for member in archive}
        assert (modes["debian"], modes["README.md"], modes["debian/rules"]) == (0o755, 0o644, 0o755)
    assert tarballs[0] == tarballs[1]


def test_lintian_s_tags_are_read_for_each_group() -> None:
    from releng.debian.stages import lintian_tags

    report = (
        "== a.dsc a_source.changes\n"
        "== a_amd64.changes\n"
        "E: a: no-copyright-file\n"
        "I: a: says == in a tag\n"
        "== b.deb\n"
    )
    assert lintian_tags(report) == {
        "a.dsc a_source.changes": "",
        "a_amd64.changes": "E: a: no-copyright-file\nI: a: says == in a tag\n",
        "b.deb": "",
    }


# --- blhc and the build's warnings ---------------------------------------


@pytest.mark.parametrize(
    "log, status, said",
    [("good", 0, ""), ("bad", 1, "CXXFLAGS missing (-fstack-protector-strong)")],
    ids=["good", "bad"],
)
def test_blhc_wants_every_flag_on_each_compiler_line(
    qa: QA, a: Path, build_logs: dict[str, Path], log: str, status: int, said: str
) -> None:
    judged = qa.run(a, "blhc", str(build_logs[log]))
    assert judged.returncode == status, judged.stdout
    assert said in judged.stdout


@pytest.mark.parametrize(
    "log, status, said",
    [
        ("bad", 1, [r"debian-qa: the build lacks hardening flags; its log is "]),
        # The one warning that a build on Debian 13 has, of libc6's diverted loader.
        ("loader", 0, []),
        (
            "other",
            1,
            [
                r"^ diversion by zlib1g from: /lib/libz\.so\.1$",
                r"debian-qa: the build under Debian's flags has warnings",
            ],
        ),
    ],
    ids=["bad", "loader", "other"],
)
def test_sbuild_judges_its_build_log(
    qa: QA,
    a: Path,
    testbed: Path,
    build_logs: dict[str, Path],
    log: str,
    status: int,
    said: list[str],
) -> None:
    built = qa.run(a, "sbuild", STANDIN_LOG=str(build_logs[log]))
    assert built.returncode == status, built.stdout
    for pattern in said:
        assert re.search(pattern, built.stdout, re.MULTILINE), built.stdout
