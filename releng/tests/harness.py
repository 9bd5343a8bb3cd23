"""The machinery's test harness, a pytest plugin (conftest.py loads it):
the CI stage of each test, the time limit of each (a hang fails in seconds),
the skips for what a machine lacks, each saying why, and fixtures that lay
out small trees and tables, throwaway keys and certificates, and a port that
refuses."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import sys
import tempfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Protocol, cast

import pytest

from releng.lib import ROOT, needs

if TYPE_CHECKING:
    from releng.lib.authenticode import Throwaway


def unmet(need: str) -> str | None:
    """Why a test that needs NEED cannot run here: root, a Python module by
    the name it is imported by (a key of needs.MODULES), or a program."""
    if need == "root":
        return None if os.geteuid() == 0 else "needs root"
    if need in needs.MODULES:
        if needs.missing_modules([need]):
            return f"needs the Python module {need}, from Debian's {needs.MODULES[need]}"
        return None
    if shutil.which(need) is None:
        package = needs.TOOLS.get(need)
        if package is None and need.endswith("-g++"):
            # A cross compiler, TRIPLET-g++, which Debian's g++-TRIPLET has.
            package = "g++-" + need.removesuffix("-g++").replace("_", "-")
        return f"needs {need}, which is not on PATH" + (f" (Debian's {package})" if package else "")
    return None


# The CI stage that runs a test: quick ones in "test"; those marked
# stage("dist"), say, only when asked for with --stage=dist, as they take
# minutes or need what only that stage installs.
STAGES = ("test", "release", "windows", "dist", "debian")
# The time each test of a stage has, by python3-pytest-timeout, unless it is
# marked timeout(SECONDS) itself: a hang fails the test, naming it, in place
# of the run. A quick test takes a second at most here, and a few on two
# loaded cores; the other stages' build and run whole programs.
LIMITS = {"test": 30, "release": 300, "windows": 300, "dist": 1800, "debian": 1800}


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--stage",
        choices=STAGES,
        default="test",
        help="run the tests of this CI stage (default: test, the quick ones)",
    )
    parser.addoption(
        "--limit",
        type=float,
        help="the seconds each test has, unless it is marked timeout(SECONDS) (default: its"
        f" stage's: {', '.join(f'{stage} {limit}' for stage, limit in LIMITS.items())})",
    )


# What every test reads the project's facts with, as pytest itself is
# needed: its lack is said once, not as hundreds of errors at collection.
BASE_MODULES = ("debian", "pytest_timeout")


def pytest_configure(config: pytest.Config) -> None:
    """Stops at once without what every test needs. Then each run's
    temporary files in a folder of its own, made fresh in $TMPDIR and
    removed when the run ends: pytest's own folder is shared by every run of
    a user, and keeps the last three runs' files. With --basetemp=DIR they
    go in DIR instead, and stay there. It runs before pytest's own
    pytest_configure reads --basetemp, as pytest calls a plugin's hooks
    before its own."""
    lacking = needs.missing_modules(BASE_MODULES)
    if lacking:
        packages = " ".join(package for _, package in lacking)
        raise pytest.UsageError(
            f"the machinery's tests need Debian's {packages}: apt-get install {packages}"
        )
    if config.option.basetemp is None:
        folder = Path(tempfile.mkdtemp(prefix="pytest-"))
        config.option.basetemp = str(folder)
        config.add_cleanup(lambda: _remove(folder))


def _remove(folder: Path) -> None:
    """Removes a folder, whatever modes a test left inside it."""

    def made_writable(function: Callable[[str], object], path: str, _: object) -> None:
        os.chmod(os.path.dirname(path), 0o700)
        function(path)

    shutil.rmtree(folder, onerror=made_writable)


def _stage(item: pytest.Item) -> str:
    marker = item.get_closest_marker("stage")
    if marker is None:
        return "test"
    (stage,) = marker.args
    if stage not in STAGES:
        raise pytest.UsageError(f"{item.nodeid}: no stage {stage!r}; the stages are {STAGES}")
    return str(stage)


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    wanted = config.getoption("--stage")
    chosen = [item for item in items if _stage(item) == wanted]
    config.hook.pytest_deselected(items=[item for item in items if _stage(item) != wanted])
    items[:] = chosen
    limit = config.getoption("--limit") or LIMITS[wanted]
    for item in chosen:
        if item.get_closest_marker("timeout") is None:
            item.add_marker(pytest.mark.timeout(limit))


def pytest_runtest_setup(item: pytest.Item) -> None:
    for marker in item.iter_markers("needs"):
        for need in marker.args:
            why = unmet(need)
            if why is not None:
                pytest.skip(why)


@pytest.fixture
def table(tmp_path: Path) -> Path:
    """An empty platform table, for a test to write rows into."""
    path = tmp_path / "platforms"
    path.write_text("# name triplet qemu static debian files gcc\n", encoding="utf-8")
    return path


# What points git at a repository other than the one it is run in (a hook's
# GIT_DIR, say), which a test's git or the program it tests must not follow.
GIT_REPOSITORY_VARIABLES = (
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_COMMON_DIR",
)


def environment() -> dict[str, str]:
    """The environment of the test's own processes: the caller's, but git's
    idea of the repository."""
    return {key: value for key, value in os.environ.items() if key not in GIT_REPOSITORY_VARIABLES}


def git(where: Path, *args: str) -> bytes:
    """The output of git run in WHERE, in the test's environment, committing
    as a test, unsigned."""
    identity = ("-c", "user.name=test", "-c", "user.email=test@localhost")
    return subprocess.run(
        ["git", "-C", str(where), *identity, "-c", "commit.gpgsign=false", *args],
        env=environment(),
        capture_output=True,
        check=True,
    ).stdout


class TreeCopy(Protocol):
    def __call__(self, name: str, *, clone: bool = False) -> Path:
        ...


@pytest.fixture
def tree_copy(tmp_path: Path) -> TreeCopy:
    """Copies of the source tree's tracked files as they are now, each in
    tmp_path/NAME: without .git, as an unpacked source tarball, or with
    clone=True, committed in a repository of its own, as a clone."""

    def copy(name: str, *, clone: bool = False) -> Path:
        dest = tmp_path / name
        for file in os.fsdecode(git(ROOT, "ls-files", "-z", "--cached")).split("\0"):
            source = ROOT / file
            # A tracked file that is deleted but not yet committed is not the tree's.
            if not file or not (source.exists() or source.is_symlink()):
                continue
            (dest / file).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, dest / file, follow_symlinks=False)
        if clone:
            git(dest, "init", "-q")
            git(dest, "add", "-A")
            git(dest, "commit", "-q", "-m", "tree")
        return dest

    return copy


@dataclass(frozen=True)
class Key:
    """A throwaway OpenPGP key, made as the project's was, in a GnuPG home of its own."""

    home: Path
    fingerprint: str
    public: Path  # binary, as gpgv and sqv read it

    @property
    def settings(self) -> dict[str, str]:
        """The release's settings that sign with it."""
        from releng.lib import signing

        return {signing.HOME: str(self.home), signing.KEY: self.fingerprint}


class KeyMaker(Protocol):
    def __call__(
        self,
        *,
        expires: str = "1d",
        at: int | None = None,
        passphrase: str = "",
        binding: str = "SHA512",
    ) -> Key:
        ...


@pytest.fixture
def throwaway_key(tmp_path_factory: pytest.TempPathFactory) -> KeyMaker:
    """Makes throwaway keys, never the project's: each in a home of its own,
    short of path, as the agent's socket is in it; AT fakes the time it is
    made at; a PASSPHRASE or a BINDING (the self-signature's digest) other
    than the project's. Needs gpg and gpg-agent."""
    from releng.lib import signing

    def make(
        *, expires: str = "1d", at: int | None = None, passphrase: str = "", binding: str = "SHA512"
    ) -> Key:
        folder = tmp_path_factory.mktemp("key")
        home = folder / "home"
        home.mkdir(mode=0o700)
        user = "Throwaway <throwaway@example.org>"
        fingerprint = signing.make_key(home, user, expires, at, passphrase, binding)
        return Key(home, fingerprint, signing.export(home, fingerprint, folder / "public.pgp"))

    return make


class CertificateMaker(Protocol):
    def __call__(self, *, key: str = "rsa:2048", usage: str = "codeSigning") -> Throwaway:
        ...


@pytest.fixture
def throwaway_certificate(tmp_path_factory: pytest.TempPathFactory) -> CertificateMaker:
    """Makes throwaway self-signed certificates, never the release's, each
    in a folder of its own, with its PKCS#12 file and its password's file
    (0600), by openssl; KEY and USAGE as releng.lib.authenticode takes them.
    Needs openssl."""
    from releng.lib import authenticode

    def make(*, key: str = "rsa:2048", usage: str = "codeSigning") -> Throwaway:
        folder = tmp_path_factory.mktemp("certificate") / "made"
        return authenticode.make_certificate(folder, "/CN=Throwaway", key, usage)

    return make


@pytest.fixture
def refusing_port() -> Iterator[int]:
    """A port of 127.0.0.1 that refuses every connection, and that no other
    program can listen on while the test runs: bound here, never listened on."""
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        yield bound.getsockname()[1]


def hide_module(monkeypatch: pytest.MonkeyPatch, name: str) -> None:
    """As on a machine without the Python module: importing it fails, and
    releng.lib.needs finds it missing."""
    monkeypatch.setitem(cast("dict[str, object]", sys.modules), name, None)
