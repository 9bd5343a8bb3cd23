"""Installs each .deb with apt on each Debian that has it, and runs the suite there.

Each .deb in DIST goes on each Debian release that has its architecture
(packaging/platforms' debian column), and the whole suite runs
against the program that apt installed, with that release's own libraries:
in a throwaway testbed of the release, of the build machine's architecture
(packaging/debian-qa run's), with the .deb's architecture added; natively
for the build machine's architecture, under the release's own qemu-user for
the others. What runs in each testbed is debs-testbed.sh, beside this file.
Needs the suite (cmake --workflow --preset dev) and what debian-qa needs.

  check-debs [DIST]    (packaging/check-debs; DIST defaults to build/dist)

Settings, from the environment:
  CHECK_DEBS_JOBS        runs at once in each release (default 4): each
                         keeps a core or so busy
  CHECK_DEBS_INDEX_ONLY  RELEASE/ARCH words, as trixie/armel: the mirror
                         serves that release's index of ARCH but not its
                         files, so apt-get install --simulate shows only that
                         apt would install the .deb
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from releng.lib import ROOT, needs, platforms, project

SUITE = ROOT / "build" / "dev" / "tests" / "feet_to_inches_tests"
LOGS = ROOT / "build" / "check-debs"
HERE = Path(__file__).parent


class Refused(RuntimeError):
    pass


def say(text: str) -> None:
    print(f"check-debs: {text}", file=sys.stderr, flush=True)


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "dist", nargs="?", type=Path, default=ROOT / "build" / "dist", metavar="DIST"
    )


def architecture(deb: Path) -> str:
    return subprocess.run(
        ["dpkg-deb", "-f", deb, "Architecture"], capture_output=True, text=True, check=True
    ).stdout.strip()


def lay_out(dist: Path, package: str, index_only: set[str]) -> dict[str, list[str]]:
    """Each release's folder of what its testbed needs, and its entries: ARCH:QEMU:HOW."""
    debs = sorted(dist.glob(f"{package}_*_*.deb"))
    if not debs:
        raise Refused(f"no {package}_VERSION_ARCH.deb in {dist}")
    native = needs.native_architecture()
    entries: dict[str, list[str]] = {}
    for deb in debs:
        arch = architecture(deb)
        if not deb.name.endswith(f"_{arch}.deb"):
            raise Refused(f"{deb} holds a package for {arch}")
        try:
            row = platforms.find(arch, platforms.with_files("deb"))
        except KeyError:
            raise Refused(f"{deb}: packaging/platforms has no .deb for {arch}") from None
        for number in row.debian:
            release = platforms.CODENAMES[number]
            folder = LOGS / release
            if release not in entries:
                folder.mkdir()
                for tool in (
                    SUITE,
                    ROOT / "releng" / "debian" / "sbuild-chroot-setup.sh",
                    HERE / "debs-testbed.sh",
                ):
                    shutil.copy2(tool, folder)
                entries[release] = []
            shutil.copy2(deb, folder)
            how = "index" if f"{release}/{arch}" in index_only else "run"
            cpu = "-" if arch == native else row.qemu
            entries[release].append(f"{arch}:{cpu}:{how}")
    return entries


def judge(release: str, entry: str) -> str | None:
    """What one architecture's run in a release came to; None if it passed."""
    arch = entry.split(":")[0]
    folder = LOGS / release
    log = folder / f"{arch}.log"
    code, seconds, how = "unknown", "", ""
    if (folder / f"{arch}.status").exists():
        code, seconds, how = (folder / f"{arch}.status").read_text().split()
    if not log.exists():
        log.write_text("(no output: the testbed stopped before it)\n")
    text = log.read_text(errors="replace")
    passed = re.search(r"^\[  PASSED  \] ([0-9]+) tests?\.$", text, re.MULTILINE)
    if code == "0" and how == "index":
        say(f"{release}/{arch}: apt would install it (the mirror has no {arch} files to run it)")
        return None
    if code == "0":
        say(
            f"{release}/{arch}: apt installed it; {passed.group(1) if passed else 'no'} tests passed, in {seconds} s"
        )
        return None
    # gtest's list of the failed tests, or the end of whatever stopped it.
    listed = re.search(
        r"^\[  FAILED  \] [0-9]+ tests?, listed below:$\n(.*?)^$", text, re.MULTILINE | re.DOTALL
    )
    shown = listed.group(0).splitlines()[:11] if listed else text.splitlines()[-20:]
    print("\n".join(shown), file=sys.stderr)
    say(f"{release}/{arch}: failed ({how}, status {code}); its log is {log}")
    return f"{release}/{arch}"


def main(args: argparse.Namespace) -> int:
    jobs = os.environ.get("CHECK_DEBS_JOBS", "4")
    try:
        if not re.fullmatch(r"[1-9][0-9]*", jobs):
            raise Refused(f"CHECK_DEBS_JOBS must be a number of runs, not {jobs}")
        if not os.access(SUITE, os.X_OK):
            raise Refused(
                f"{SUITE.relative_to(ROOT)} is missing; build it with cmake --workflow --preset dev"
            )
        if subprocess.run(
            [ROOT / "packaging" / "debian-qa", "needs", "run"], stdout=sys.stderr
        ).returncode:
            raise Refused("debian-qa run, which this uses, lacks the above")
        shutil.rmtree(LOGS, ignore_errors=True)
        LOGS.mkdir(parents=True)
        index_only = set(os.environ.get("CHECK_DEBS_INDEX_ONLY", "").split())
        entries = lay_out(args.dist, project.read().package, index_only)
    except Refused as refused:
        say(str(refused))
        return 1

    started = time.monotonic()

    def testbed(release: str) -> int:
        arches = " ".join(entry.split(":")[0] for entry in entries[release])
        say(f"{release}: apt installs the .debs of {arches}; the suite runs against each program")
        words: list[str | Path] = [ROOT / "packaging" / "debian-qa", "run", LOGS / release]
        words += ["/work/debs-testbed.sh", jobs, *entries[release]]
        with open(LOGS / f"{release}.log", "wb") as log:
            return subprocess.run(
                words,
                env={**os.environ, "DEBIAN_QA_RELEASE": release},
                stdout=log,
                stderr=subprocess.STDOUT,
            ).returncode

    with ThreadPoolExecutor(max_workers=len(entries)) as pool:
        statuses = dict(zip(entries, pool.map(testbed, entries)))
    failed: list[str] = []
    for release, status in statuses.items():
        if status != 0:
            lines = (LOGS / f"{release}.log").read_text(errors="replace").splitlines()
            print("\n".join(lines[-30:]), file=sys.stderr)
            failed.append(release)
            say(f"{release}: the testbed failed (status {status}); its log is {LOGS / release}.log")
        failed += [fault for entry in entries[release] if (fault := judge(release, entry))]
    if failed:
        say(f"failed: {' '.join(failed)}")
        return 1
    checked = sum(map(len, entries.values()))
    say(f"all {checked} passed, on {' '.join(entries)}, in {time.monotonic() - started:.0f} s")
    return 0
