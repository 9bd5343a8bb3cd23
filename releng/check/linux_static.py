"""Checks the tarballs that packaging/linux-static wrote, as a user takes them.
A reading of its own, not a rebuild compared: a rebuild by the same preset
and tar options would repeat a program that is dynamic, unhardened or for
another architecture, or an entry's wrong mode, as faithfully.

Each, unpacked with tar -xzf into a fresh folder, holds just its one folder
with the program, the man page, the README, the license and the runtime's
licenses (packaging/check-licenses checks what they say), the time of
debian/changelog's newest entry (or SOURCE_DATE_EPOCH) and root's numeric
owner on every entry; file calls the program static (static PIE or plain,
as packaging/platforms says) and for its architecture, as its target's C
library is; check-hardening passes it; and the whole suite passes against
it, natively on this machine's architecture and under qemu-user elsewhere,
with no library of the target at all. By default every architecture that
packaging/platforms makes a static tarball for. Needs the suite (cmake
--workflow --preset dev), qemu-user, file, and an objdump for each
architecture (see releng/check/hardening.py). An architecture whose
compiler is another Debian's is checked in that one's testbed, with its
qemu-user, by packaging/with-toolchain.

  releng/__main__.py check-linux-static DIST [ARCH...]   (packaging/check-linux-static)
"""

from __future__ import annotations

import argparse
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import BinaryIO

from releng.check import hardening
from releng.lib import ROOT, needs, platforms, project, with_toolchain
from releng.make import linux_static

# Under qemu-user the suite takes some seconds an architecture; four run side by side.
JOBS = 4
SUITE = Path("build/dev/tests/feet_to_inches_tests")
# What the folder holds, and each entry's mode, as the tarball lists them.
ENTRIES = {
    "": "drwxr-xr-x",
    "LICENSE": "-rw-r--r--",
    "README.md": "-rw-r--r--",
    "THIRD-PARTY-LICENSES": "-rw-r--r--",
    "feet_to_inches": "-rwxr-xr-x",
    "man": "drwxr-xr-x",
    "man/feet_to_inches.1": "-rw-r--r--",
}
FROM_THE_TREE = ("README.md", "LICENSE", "man/feet_to_inches.1")
# What file says of a static program of each kind.
DESCRIPTIONS = {
    "pie": re.compile(r"ELF .* pie executable, .*, static-pie linked"),
    "plain": re.compile(r"ELF .* executable, .*, statically linked"),
}


class Fault(Exception):
    """What is wrong with a tarball, said as one message."""


def unpacked(fresh: Path) -> list[str]:
    """Every entry under FRESH, relative to it, in C's order."""
    names = [
        os.path.relpath(os.path.join(top, name), fresh)
        for top, folders, files in os.walk(fresh)
        for name in folders + files
    ]
    return sorted(names, key=os.fsencode)


def check_contents(fresh: Path, name: str, tarball: Path, root: Path = ROOT) -> None:
    """That the tarball, unpacked in FRESH, holds exactly its folder NAME and
    what that holds, the tree's files as they are."""
    _same(tarball, "holds", unpacked(fresh), [f"{name}/{entry}".rstrip("/") for entry in ENTRIES])
    for file in FROM_THE_TREE:
        if not filecmp.cmp(root / file, fresh / name / file, shallow=False):
            raise Fault(f"{tarball}: {file} is not the tree's")


def listed(tarball: Path) -> list[str]:
    """Each entry's mode, owner, time and name, as tar -tv --numeric-owner
    --full-time shows them in UTC, without their sizes."""
    env = {**os.environ, "TZ": "UTC0", "LC_ALL": "C"}
    words: list[str | Path] = ["tar", "-tvzf", tarball, "--numeric-owner", "--full-time"]
    shown = subprocess.run(words, env=env, capture_output=True, text=True, check=True).stdout
    fields = [line.split(None, 5) for line in shown.splitlines()]
    return [" ".join(entry[:2] + entry[3:]) for entry in fields]


def stamp(epoch: int) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(epoch))


def check_entries(tarball: Path, name: str, epoch: int) -> None:
    """Modes, owners and times as packed, whoever unpacks it."""
    wanted = [
        f"{mode} 0/0 {stamp(epoch)} {name}/{entry}" + ("/" if mode[0] == "d" and entry else "")
        for entry, mode in ENTRIES.items()
    ]
    _same(tarball, "lists", listed(tarball), wanted)


def _same(tarball: Path, verb: str, found: list[str], wanted: list[str]) -> None:
    if found != wanted:
        said = "\n".join([f"{tarball} {verb}", *found, "rather than", *wanted])
        raise Fault(said)


def static_fault(description: str, kind: str) -> bool:
    """Whether file's DESCRIPTION is not of a static program of KIND."""
    return not DESCRIPTIONS[kind].match(description) or "interpreter" in description


class Log:
    """One architecture's output: its own lines and its commands', in order."""

    def __init__(self, file: BinaryIO) -> None:
        self.file = file

    def say(self, line: str) -> None:
        self.file.write(f"{line}\n".encode())
        self.file.flush()

    def run(
        self,
        words: Sequence[str | Path],
        cwd: Path | None = None,
        env: dict[str, str] | None = None,
    ) -> int:
        self.file.flush()
        return subprocess.run(
            [str(word) for word in words],
            cwd=cwd,
            env={**os.environ, **(env or {})},
            stdin=subprocess.DEVNULL,
            stdout=self.file,
            stderr=subprocess.STDOUT,
        ).returncode


def check(
    row: platforms.Platform, dist: Path, epoch: int, work: Path, log: Log, root: Path = ROOT
) -> bool:
    """Whether the platform's tarball passes, as LOG says."""
    name = project.read(root).static_tarball(row.name).removesuffix(".tar.gz")
    tarball = dist / f"{name}.tar.gz"
    if not tarball.is_file():
        raise Fault(f"{tarball} is missing")
    if not platforms.builds_here(row):
        # A copy in the tree, which is all the testbed sees.
        copy = f"build/check-linux-static-{row.name}"
        shutil.rmtree(root / copy, ignore_errors=True)
        (root / copy).mkdir(parents=True)
        shutil.copy(tarball, root / copy)
        command = ["packaging/check-linux-static", copy, row.name]
        there = with_toolchain.where(row, command, str(epoch), here=False, root=root)
        return log.run(there.words, cwd=root, env=there.env) == 0
    fresh = work / row.name / "unpacked"
    fresh.mkdir(parents=True)
    if log.run(["tar", "-xzf", tarball], cwd=fresh) != 0:
        raise Fault(f"{tarball} does not unpack")
    check_contents(fresh, name, tarball, root)
    check_entries(tarball, name, epoch)
    log.say(
        f"{name}.tar.gz: one folder, the program, man/feet_to_inches.1, README.md, LICENSE,"
        " THIRD-PARTY-LICENSES"
    )

    program = fresh / name / project.PROGRAM
    description = subprocess.check_output(["file", "-b", program], text=True).strip()
    log.say(f"{name}/{project.PROGRAM}: {description}")
    if log.run([root / "packaging" / "check-arch", program, row.name]) != 0:
        return False
    assert row.static is not None
    if static_fault(description, row.static):
        raise Fault(f"{row.name}: the program is not {row.static} static")
    try:
        # A static program, which it judges without a word on stdout.
        log.say(hardening.check(program))
    except hardening.Unhardened as unhardened:
        log.say(f"check-hardening: {unhardened}")
        return False
    suite: list[str | Path] = [root / SUITE, "--gtest_brief=1"]
    if row.name == needs.native_architecture():
        return log.run([*suite, program]) == 0
    # An empty folder for the target's libraries: nothing is there to load.
    empty = work / row.name / "empty"
    empty.mkdir()
    return log.run([*suite, "--property-count=400", f"qemu-{row.qemu}", "-L", empty, program]) == 0


arguments = linux_static.arguments


def fail(message: str) -> int:
    print(f"check-linux-static: {message}", file=sys.stderr)
    return 1


def main(args: argparse.Namespace) -> int:
    try:
        rows, when = linux_static.options("check-linux-static", args)
    except linux_static.Refused as refused:
        print(refused, file=sys.stderr)
        return refused.status
    return check_all(Path(os.path.realpath(args.dist)), rows, when)


def check_all(dist: Path, rows: list[platforms.Platform], epoch: int, root: Path = ROOT) -> int:
    if not os.access(root / SUITE, os.X_OK):
        return fail("no suite; build it with cmake --workflow --preset dev")
    with tempfile.TemporaryDirectory() as temporary:
        work = Path(temporary)

        def one(row: platforms.Platform) -> bool:
            with open(work / f"{row.name}.log", "wb") as file:
                log = Log(file)
                try:
                    return check(row, dist, epoch, work, log, root)
                except Fault as fault:
                    log.say(f"check-linux-static: {fault}")
                except (OSError, subprocess.CalledProcessError) as error:
                    log.say(f"check-linux-static: {row.name}: {error}")
                return False

        with ThreadPoolExecutor(max_workers=JOBS) as pool:
            passed = list(pool.map(one, rows))
        sys.stdout.flush()
        for row in rows:
            print(f"\ncheck-linux-static: {row.name}", flush=True)
            sys.stdout.buffer.write((work / f"{row.name}.log").read_bytes())
            sys.stdout.buffer.flush()
    failed = [row.name for row, ok in zip(rows, passed) if not ok]
    if failed:
        return fail(f"failed for {' '.join(failed)}")
    print(f"check-linux-static: all passed ({' '.join(row.name for row in rows)})")
    return 0
