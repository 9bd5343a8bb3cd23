"""Builds each architecture's static program, with its preset static-ARCH,
and packs it as DIST/feet_to_inches-VERSION-linux-ARCH.tar.gz.

The tarball is one folder of that name, with the program, its man page, the
README, the license and THIRD-PARTY-LICENSES, the licenses of the runtime
the linker put in it: the same bytes from any clone of the commit or its
source tarball, wherever, whenever and by whomever it runs. By default every
architecture that packaging/platforms makes a static tarball for. Each
build's output is in build/static-ARCH.log. Needs, beyond g++ and cmake, the
cross compiler g++-TRIPLET of each (the table names its triplet); an
architecture whose compiler is another Debian's is built in that one's
testbed, by packaging/with-toolchain, which needs what packaging/debian-qa
run needs: its log is then build/static-ARCH.testbed.log, and the testbed's
own build/static-ARCH.log.

  releng/__main__.py linux-static DIST [ARCH...]   (packaging/linux-static)
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from releng.lib import ROOT, files, platforms, project, steps, with_toolchain
from releng.make import embedded_licenses

# Each build is mostly CMake's configure step, so four run side by side.
JOBS = 4
# What a build printed that stops the release: grep -iw's words.
WARNING = re.compile(r"(?<!\w)warnings?(?!\w)", re.IGNORECASE)
LOG_SHOWN = 20


class Refused(Exception):
    """A command line or setting that nothing is done for, with its status."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status


def chosen(command: str, dist: str | None, archs: Sequence[str]) -> list[platforms.Platform]:
    """The static platforms named, by default every one; Refused, with
    status 2 and the usage, for no DIST or a name that is none of them."""
    rows = platforms.with_files("static")
    names = [row.name for row in rows]
    usage = f"usage: packaging/{command} DIST [ARCH...]; the architectures: {' '.join(names)}"
    if dist is None or any(arch not in names for arch in archs):
        raise Refused(usage, 2)
    return [rows[names.index(arch)] for arch in archs] if archs else rows


def warnings(log: Path) -> list[str]:
    """The lines of a build's log that speak of warnings."""
    text = log.read_bytes().decode("utf-8", "replace")
    return [line for line in text.splitlines() if WARNING.search(line)]


def pack(folder: Path, tarball: Path, epoch: int, scratch: Path) -> None:
    """FOLDER, and all in it, as the gzipped tarball TARBALL. Nothing of the
    builder's umask, user, clock or file system order goes in. GNU tar and
    gzip, not Python's tarfile and zlib: tarfile leaves ustar's device
    numbers empty where tar writes zeros, and zlib's deflate at level 9
    gives other bytes than gzip -9's, so the tarballs would change."""
    tar: list[str | Path] = ["tar", "-C", folder.parent, "--create", "--format=ustar"]
    tar += ["--sort=name", f"--mtime=@{epoch}", "--owner=0", "--group=0", "--numeric-owner"]
    tar += ["--mode=a-st,u=rwX,go=rX", "--use-compress-program=gzip -9 -n"]
    # Nor the caller's TAR_OPTIONS or GZIP.
    subprocess.run([*tar, "-f", tarball, folder.name], env=steps.clean_env(scratch), check=True)


def assemble(row: platforms.Platform, folder: Path, version: str, root: Path) -> None:
    """The tarball's folder: the program, the man page, the README, the
    license and the runtime's licenses. pack gives them a release's modes
    from whether each can be run, which the program keeps from its build."""
    built = root / "build" / f"static-{row.name}"
    (folder / "man").mkdir(parents=True)
    shutil.copy(built / project.PROGRAM, folder / project.PROGRAM)
    shutil.copyfile(root / "man" / "feet_to_inches.1", folder / "man" / "feet_to_inches.1")
    for name in "README.md", "LICENSE":
        shutil.copyfile(root / name, folder / name)
    said = embedded_licenses.write(built / f"{project.PROGRAM}.map", version, f"linux-{row.name}")
    (folder / "THIRD-PARTY-LICENSES").write_bytes(said.encode("utf-8", "surrogateescape"))


def step(row: platforms.Platform) -> str:
    """The name of the platform's build, and of its log in build/."""
    return f"static-{row.name}" if platforms.builds_here(row) else f"static-{row.name}.testbed"


def build_all(
    rows: list[platforms.Platform], runner: steps.Runner, epoch: int, root: Path
) -> list[platforms.Platform]:
    """Builds each, JOBS at a time, those in a testbed first, as they take
    longest: each here by its preset, each elsewhere by the whole of this
    command in its Debian's testbed, whose tarball comes out in the tree's
    build/static-ARCH.dist. Returns those whose build failed, once all
    have ended: one failure hides no other."""
    stopping = threading.Event()

    def build(row: platforms.Platform) -> bool:
        if stopping.is_set():
            return False
        try:
            if platforms.builds_here(row):
                shutil.rmtree(root / "build" / f"static-{row.name}", ignore_errors=True)
                runner.run(
                    step(row),
                    ["cmake", "--preset", f"static-{row.name}"],
                    ["cmake", "--build", f"build/static-{row.name}"],
                    cwd=root,
                )
            else:
                out = f"build/static-{row.name}.dist"
                shutil.rmtree(root / out, ignore_errors=True)
                command = ["packaging/linux-static", out, row.name]
                there = with_toolchain.where(row, command, str(epoch), here=False, root=root)
                runner.run(step(row), steps.Command(there.words, env=there.env), cwd=root)
        except steps.StepFailed:
            return False
        except OSError as error:  # a program that is not there, say
            with open(root / "build" / f"{step(row)}.log", "a", encoding="utf-8") as log:
                print(error, file=log)
            return False
        return True

    ordered = sorted(rows, key=platforms.builds_here)  # stable: the testbeds' first
    pool = ThreadPoolExecutor(max_workers=JOBS)
    try:
        built = [pool.submit(build, row) for row in ordered]
        done = {row.name: future.result() for row, future in zip(ordered, built)}
    except BaseException:
        # An interrupt: no build starts after it, nor outlives it.
        stopping.set()
        runner.stop_all()
        raise
    finally:
        pool.shutdown(cancel_futures=True)
    return [row for row in rows if not done[row.name]]


def arguments(parser: argparse.ArgumentParser) -> None:
    """linux-static's and check-linux-static's. Not required by argparse: a
    missing one gets the old usage line, with the architectures."""
    parser.add_argument("dist", metavar="DIST", nargs="?", help="the folder of the tarballs")
    parser.add_argument(
        "archs", metavar="ARCH", nargs="*", help="by default every one with a static tarball"
    )


def options(command: str, args: argparse.Namespace) -> tuple[list[platforms.Platform], int]:
    """The platforms and the epoch of linux-static's or check-linux-static's
    command line; Refused, said, with its status."""
    rows = chosen(command, args.dist, args.archs)
    try:
        return rows, project.source_date_epoch()
    except project.FactError as error:
        raise Refused(f"{command}: {error}", 1) from error


def main(args: argparse.Namespace) -> int:
    try:
        rows, when = options("linux-static", args)
    except Refused as refused:
        print(refused, file=sys.stderr)
        return refused.status
    return make(Path(os.path.realpath(args.dist)), rows, when)


def fail(message: str) -> int:
    print(f"linux-static: {message}", file=sys.stderr)
    return 1


def make(dist: Path, rows: list[platforms.Platform], epoch: int, root: Path = ROOT) -> int:
    facts = project.read(root)
    try:
        (root / "build").mkdir(exist_ok=True)
        dist.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        return fail(f"cannot make {dist}: {error.strerror}")
    with tempfile.TemporaryDirectory() as temporary:
        work = Path(temporary)
        env = {**os.environ, "SOURCE_DATE_EPOCH": str(epoch)}
        runner = steps.Runner(root / "build", work, lambda _: None, env=env, shown=0)
        try:
            with steps.interrupts_end(runner):
                failed = build_all(rows, runner, epoch, root)
        except steps.Interrupted as interrupted:
            fail(f"{interrupted}; it ended the builds of {', '.join(interrupted.during)}")
            return interrupted.status
        faulty = False
        for row in rows:
            log = f"build/{step(row)}.log"
            if row in failed:
                print("\n".join(steps.tail(root / log, LOG_SHOWN)), file=sys.stderr)
                fail(f"the {row.name} build failed; its log: {log}")
                faulty = True
            # One in a testbed had its warnings checked in there.
            elif platforms.builds_here(row) and warnings(root / log):
                print("\n".join(warnings(root / log)), file=sys.stderr)
                fail(f"the {row.name} build printed the warnings above; its log: {log}")
                faulty = True
        if faulty:
            return 1
        for row in rows:
            status = _put(row, dist, facts, epoch, work, root)
            if status != 0:
                return status
    return 0


def _put(
    row: platforms.Platform, dist: Path, facts: project.Facts, epoch: int, work: Path, root: Path
) -> int:
    """The platform's tarball, whole, in DIST, or none at all there."""
    name = facts.static_tarball(row.name)
    target = dist / name
    try:
        if platforms.builds_here(row):
            folder = work / name.removesuffix(".tar.gz")
            assemble(row, folder, facts.version, root)
            files.write_whole(target, lambda part: pack(folder, part, epoch, work))
        else:
            files.copy_whole(root / "build" / f"static-{row.name}.dist" / name, target)
    except subprocess.CalledProcessError:  # tar or gzip said why
        return fail(f"cannot write {target} (the reason is above)")
    except embedded_licenses.Refused as refused:
        return fail(f"no THIRD-PARTY-LICENSES for {row.name}: {refused}")
    except OSError as error:
        where = f" ({error.filename})" if error.filename else ""
        return fail(f"cannot write {target}: {error.strerror}{where}")
    print(target)
    return 0
