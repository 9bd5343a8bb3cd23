"""Installs each .deb with apt on each Debian that has it, and runs the suite there.

Each .deb in DIST goes on each Debian release that has its architecture
(packaging/platforms' debian column), and the whole suite runs
against the program that apt installed, with that release's own libraries:
in a throwaway testbed of the release, of the build machine's architecture
(packaging/debian-qa run's), with the .deb's architecture added; natively
for the build machine's architecture, under the release's own qemu-user for
the others. What runs in each testbed is debs-testbed.sh, beside this file.
Needs the suite (cmake --workflow --preset dev) and what debian-qa needs.

A signed release's DIST has its apt repository, apt/, and its keyring
package: then each .deb is installed from its file only to leave what it
depends on, and, offline, apt installs the keyring from its file, and each
architecture's program from the repository, against which the suite runs,
refuses each damaged copy and upgrades to a newer version
(debs_repository.py, which says how it is served and signed again). It then
needs the release's signing settings, RELEASE_GNUPGHOME and RELEASE_KEY
(releng/lib/signing.py), what a native build of the package needs, and dch
(devscripts). An unsigned release's .debs are checked alone.

The promises it keeps, each a test of tests/test_check_debs.py:
the testbed serves the repository where its address names it, by its name
with TLS, and an address it cannot serve is refused; apt refuses each
damaged copy with the words it must say (a changed InRelease, a changed
Packages, a swapped .deb, the repository signed by another key, an index
giving the .deb another SHA-256, its Release made again and signed by the
release's key) and takes the good one again; a signed release is checked
with the key of its keyring, and without the signing settings refused by
name; each fault of a testbed is named, and one that stopped early names
what was not run.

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
from dataclasses import dataclass
from pathlib import Path
from subprocess import CalledProcessError

from releng.check import debs_repository
from releng.lib import ROOT, needs, platforms, project, signing, steps

SUITE = ROOT / "build" / "dev" / "tests" / "feet_to_inches_tests"
LOGS = ROOT / "build" / "check-debs"
HERE = Path(__file__).parent
# Debian 12's apt has no apt-get update --audit.
AUDITLESS = ("bookworm",)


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
                    HERE / "debs-common.sh",
                ):
                    shutil.copy2(tool, folder)
                entries[release] = []
            shutil.copy2(deb, folder)
            how = "index" if f"{release}/{arch}" in index_only else "run"
            cpu = "-" if arch == native else row.qemu
            entries[release].append(f"{arch}:{cpu}:{how}")
    return entries


def judge(release: str, entry: str, source: str = "") -> str | None:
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
        say(
            f"{release}/{arch}: apt would install it{source}"
            f" (the mirror has no {arch} files to run it)"
        )
        return None
    if code == "0":
        say(
            f"{release}/{arch}: apt installed it{source};"
            f" {passed.group(1) if passed else 'no'} tests passed, in {seconds} s"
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


@dataclass(frozen=True)
class Repository:
    """A signed release's apt repository, as check-debs serves it: its keyring,
    where it is served, and the settings that sign it again."""

    keyring: debs_repository.Keyring
    serving: debs_repository.Serving
    chosen: signing.Settings


def repository_of(dist: Path, facts: project.Facts, scratch: Path = LOGS) -> Repository | None:
    """DIST's apt repository, if it is a signed release's; refused if the
    settings cannot sign it again as the release signed it. Its keyring is
    unpacked in SCRATCH."""
    if not (dist / "apt").is_dir():
        say(f"{dist} has no apt repository (an unsigned release): there is no repository to check")
        return None
    chosen, wrong = signing.settings(os.environ, scratch)
    if chosen is None:
        raise Refused(
            f"{dist} has an apt repository, which check-debs publishes a newer version into,"
            f" signed by the release's key: {' '.join(wrong)}"
        )
    if not (dist / facts.keyring).is_file():
        raise Refused(f"{dist} has an apt repository but no {facts.keyring}")
    keyring = debs_repository.read_keyring(dist / facts.keyring, scratch)
    if signing.not_committed(chosen, keyring.key, signing.environment(chosen.home, scratch)):
        raise Refused(
            f"{signing.KEY}={chosen.fingerprint} is not the key of {facts.keyring}, which"
            " users' apt trusts the repository by: sign with the release's key"
        )
    served = debs_repository.serving(keyring.address)
    if served.tls is not None and not shutil.which("openssl"):
        raise Refused(
            f"{keyring.address} is served with a certificate that openssl makes: apt-get install openssl"
        )
    return Repository(keyring, served, chosen)


def lay_out_repository(repo: Repository, releases: list[str]) -> None:
    """What each release's testbed needs of the repository, but the repositories."""
    for release in releases:
        folder = LOGS / release
        for tool in (HERE / "debs-offline.sh", HERE / "debs-serve.sh", repo.keyring.deb):
            shutil.copy2(tool, folder)
        if repo.serving.tls is not None:
            debs_repository.certificate(repo.serving.name, folder / "tls")
        lines = repo.serving.lines(audit=release not in AUDITLESS)
        (folder / "repository").write_text(lines)


def publish(repo: Repository, dist: Path, facts: project.Facts, releases: list[str]) -> str:
    """The repositories that the testbeds serve, in each one's repos, which
    repos.ready then says are there ("ok") or are not ("failed"); the newer
    version's."""
    made = "failed"
    try:
        say("the newer version: built from the source tarball, and published with the release's")
        newer = debs_repository.prepare(
            dist,
            LOGS / "repos",
            facts,
            needs.native_architecture(),
            repo.keyring,
            repo.chosen,
            LOGS,
            say,
        )
        for release in releases:
            shutil.copytree(LOGS / "repos", LOGS / release / "repos")
        made = "ok"
        return newer
    finally:
        for release in releases:
            part = LOGS / release / ".repos.ready"
            part.write_text(f"{made}\n")
            part.rename(LOGS / release / "repos.ready")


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
        facts = project.read()
        entries = lay_out(args.dist, facts.package, index_only)
        repo = repository_of(args.dist, facts)
        if repo is not None:
            lay_out_repository(repo, list(entries))
    except (Refused, debs_repository.Refused) as refused:
        say(str(refused))
        return 1

    started = time.monotonic()

    def testbed(release: str) -> int:
        arches = " ".join(entry.split(":")[0] for entry in entries[release])
        if repo is None:
            say(
                f"{release}: apt installs the .debs of {arches}; the suite runs against each program"
            )
        else:
            say(
                f"{release}: apt installs the .debs of {arches} from their files, then offline"
                f" from the repository at {repo.keyring.address}; the suite runs against each"
                " program; apt refuses damaged copies, and upgrades to a newer version"
            )
        words: list[str | Path] = [ROOT / "packaging" / "debian-qa", "run", LOGS / release]
        words += ["/work/debs-testbed.sh", jobs, *entries[release]]
        with open(LOGS / f"{release}.log", "wb") as log:
            return subprocess.run(
                words,
                env={**os.environ, "DEBIAN_QA_RELEASE": release},
                stdout=log,
                stderr=subprocess.STDOUT,
            ).returncode

    failed: list[str] = []
    newer = ""
    with ThreadPoolExecutor(max_workers=len(entries) + 1) as pool:
        published = pool.submit(publish, repo, args.dist, facts, list(entries)) if repo else None
        statuses = dict(zip(entries, pool.map(testbed, entries)))
        if published is not None:
            try:
                newer = published.result()
            except (
                steps.StepFailed,
                debs_repository.Refused,
                OSError,
                CalledProcessError,
            ) as error:
                say(f"the newer version was not published: {error}")
                failed.append("the newer version")
    for release, status in statuses.items():
        if status != 0:
            lines = (LOGS / f"{release}.log").read_text(errors="replace").splitlines()
            print("\n".join(lines[-30:]), file=sys.stderr)
            failed.append(release)
            say(f"{release}: the testbed failed (status {status}); its log is {LOGS / release}.log")
        source = "" if repo is None else " from the repository"
        failed += [fault for entry in entries[release] if (fault := judge(release, entry, source))]
        if repo is not None:
            failed += judge_repository(release, entries[release], repo, facts.package, newer)
    if failed:
        say(f"failed: {' '.join(failed)}")
        return 1
    checked = sum(map(len, entries.values()))
    say(f"all {checked} passed, on {' '.join(entries)}, in {time.monotonic() - started:.0f} s")
    return 0


def judge_repository(
    release: str, entries: list[str], repo: Repository, package: str, newer: str
) -> list[str]:
    """The faults of what a release's testbed showed of the repository, after
    its summary, which a note can quote."""
    folder = LOGS / release
    faults: list[str] = []
    installed: list[str] = []
    simulated: list[str] = []
    for entry in entries:
        arch, _, how = entry.split(":")
        if debs_repository.status(folder, f"file-{arch}") != 0:
            say(
                f"{release}/{arch}: apt did not install its .deb from the file; see {folder}/file-{arch}.log"
            )
            faults.append(f"{release}/{arch}-file")
        if debs_repository.status(folder, arch) == 0:
            (simulated if how == "index" else installed).append(arch)
    native = needs.native_architecture()
    outcome = debs_repository.judge(folder, package, newer, native)
    say(
        f"{release}: from the repository at {repo.keyring.address}, apt installed"
        f" {' '.join(installed) or 'none'} and the suite passed against each; only simulated:"
        f" {' '.join(simulated) or 'none'}; upgraded to {newer or 'no newer version'}:"
        f" {native if outcome.upgraded else 'none'}"
    )
    for line in outcome.said:
        say(f"{release}: {line}" if not line.startswith(" ") else line)
    for fault in outcome.faults:
        say(f"{release}: {fault}")
    return faults + ([f"{release}/repository"] if outcome.faults else [])
