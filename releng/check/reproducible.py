"""Builds the release twice, the second time varied, and compares them.

It builds with reprotest, from a clone of the commit checked out, the second
time varied in every way that reprotest can vary it here, and fails unless
the files that SHA256SUMS lists and the apt and RPM repositories come out
the same (the RPMs and repomd.xml.asc are signed at the changelog's time,
so the same key gives the same bytes).
When they differ, diffoscope's report of each difference goes to
build/reprotest, with the builds' logs. Needs reprotest, diffoscope,
disorderfs (with /dev/fuse) and what the release needs, its key's settings
among them, unless --unsigned makes both unsigned local builds. Uncommitted
changes are not in the clone.

Each build signs SHA256SUMS and the repository's Release files at its own
time, so the two SHA256SUMS.asc, InRelease and Release.gpg differ and are
left out of the comparison. Made at the changelog's time
instead, a signature would be older than a key made after the changelog's
entry, as CI's throwaway key always is, which sqv refuses; and no one
without the secret key could make it again, so its being the same would
show nothing.

The Windows files are Authenticode-signed in both builds where the settings
name a certificate, dated the changelog's time, and so are compared signed:
an RSA key's signature is the same bytes again. A timestamp server is left
out of both builds, as its countersignature holds the moment it was asked.

Both builds take their Debian testbeds from the cache the release uses, so a
tarball replaced there, with a record to match, would be in both and go
unseen. --own-testbeds has mmdebstrap make them afresh, in the scratch folder,
for these two builds alone: slower, by the minutes that making them takes,
but resting on the mirror rather than on whoever could write the cache.

  check-reproducible [--keep DIR] [--unsigned] [--own-testbeds]
                                                  (packaging/check-reproducible)

--keep copies the first build's files, SHA256SUMS, SHA256SUMS.asc and the
repository among them, to DIR.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from releng.lib import ROOT, authenticode, signing
from releng.make import apt_repository, linux_static

# Off, as they cannot work here (each tried here):
#   time         under faketime, the suite's tests of a closed stdin and a
#                closed stdout fail in the amd64 .deb's build: the program
#                exits 0 without a word, as a file that libfaketime opens
#                takes the free descriptor;
#   kernel       setarch --uname-2.6: libc6's maintainer script refuses to
#                install under a kernel that old ("requires kernel version
#                3.2 or later"), and every cross build installs a libc6;
#   domain_host  without sudo, reprotest builds under unshare -r --uts, where
#                only one id is mapped: sbuild's newuidmap fails ("write to
#                uid_map failed: Operation not permitted") and no chroot starts;
#   user_group   builds as another user through sudo, which this machine
#                lacks; that user would need subordinate ids and a testbed
#                of its own.
VARIATIONS = "+all,-time,-kernel,-domain_host,-user_group"
BUILD = "releng/check/reprotest-build.sh"
# No build of the project may warn (linux_static.warnings); dpkg-buildpackage
# cannot make warnings errors. The varied locale is not installed, which perl
# and bash say. gpg says each time it signs an RPM or repomd.xml at the time
# it is given, as it is meant to (releng/make/rpm.py).
LOCALE = re.compile(
    r"perl: warning: |setlocale: |locale.*(failed|cannot)"
    r"|gpg: WARNING: running with faked system time"
)


def say(text: str) -> None:
    print(f"check-reproducible: {text}", file=sys.stderr, flush=True)


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--keep", type=Path, metavar="DIR", help="where to copy the first build's files"
    )
    parser.add_argument(
        "--unsigned", action="store_true", help="unsigned local builds, which need no key"
    )
    parser.add_argument(
        "--own-testbeds",
        action="store_true",
        help="testbeds made afresh for the two builds, not taken from the cache",
    )


def warnings_in(logs: Path) -> list[str]:
    return [
        f"{log}: {line}"
        for log in sorted(logs.glob("*/dist-logs/*"))
        if log.is_file()
        for line in linux_static.warnings(log)
        if not LOCALE.search(line)
    ]


def main(args: argparse.Namespace) -> int:
    keep: Path | None = args.keep.absolute() if args.keep else None
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as scratch:
        work = Path(scratch)
        (work / "logs").mkdir()
        subprocess.run(["git", "clone", "-q", "--no-hardlinks", ROOT, work / "source"], check=True)
        short = subprocess.check_output(
            ["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], text=True
        )
        say(f"two builds of {short.strip()}, varied: {VARIATIONS}")
        env = {**os.environ, "LOGS": str(work / "logs")}
        if args.own_testbeds:
            env["DEBIAN_QA_CACHE"] = str(work / "testbeds")
            say("testbeds made afresh, none taken from the cache")
        if env.pop(authenticode.TIMESTAMP_URL, ""):
            say(f"{authenticode.TIMESTAMP_URL} is left out: its countersignature differs each time")
        with open(work / "reprotest.log", "wb") as log:
            words: list[str | Path] = ["reprotest", "--verbosity", "1"]
            words += ["--store-dir", work / "store"]
            build = f"{BUILD} --unsigned" if args.unsigned else BUILD
            words += ["--variations", VARIATIONS, "--build-command", build]
            # The signatures, each of its build's time (above).
            words += [f"--diffoscope-arg=--exclude={signing.SIGNATURE}"]
            words += [f"--diffoscope-arg=--exclude={name}" for name in apt_repository.SIGNED]
            words += [work / "source", "build/listed/*", "--", "null"]
            status = subprocess.run(words, env=env, stdout=log, stderr=subprocess.STDOUT).returncode
        if status != 0:
            return _failed(work, status)
        found = warnings_in(work / "logs")
        if found:
            print("\n".join(found), file=sys.stderr)
            say("the release builds printed the warnings above")
            return 1
        files = work / "store" / "control" / "source-root" / "build" / "listed"
        checked = subprocess.run(
            ["sha256sum", "--check", "--quiet", "--strict", "SHA256SUMS"],
            cwd=files,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        if checked.returncode != 0:
            print(checked.stdout, end="", file=sys.stderr)
            say("the files are not those that SHA256SUMS lists")
            return 1
        print((files / "SHA256SUMS").read_text(), end="")
        but = "" if args.unsigned else " but for their signatures, each build's own"
        say(f"the two builds are identical{but}, in {time.monotonic() - started:.0f} s")
        if keep is not None:
            shutil.rmtree(keep, ignore_errors=True)
            shutil.copytree(files, keep)
    return 0


def _failed(work: Path, status: int) -> int:
    saved = ROOT / "build" / "reprotest"
    shutil.rmtree(saved, ignore_errors=True)
    saved.parent.mkdir(exist_ok=True)
    reports = sorted((work / "store").glob("*.diffoscope.out"))
    if reports and reports[0].stat().st_size:
        shutil.copytree(work / "store", saved)
        shutil.copytree(work / "logs", saved / "logs")
        for report in reports:
            sys.stderr.write(report.read_text(errors="replace"))
        say(
            "the two builds differ; diffoscope's reports: build/reprotest/*.diffoscope.out,"
            " the builds' logs: build/reprotest/logs"
        )
    else:
        shutil.copytree(work / "logs", saved)
        # reprotest's own script, which it prints, is no help in finding why.
        noise = re.compile(r"^ {4}|^(run_build|cleanup|trap|if|fi|\}|$)")
        lines = (work / "reprotest.log").read_text(errors="replace").splitlines()
        sys.stderr.write("\n".join([line for line in lines if not noise.match(line)][-40:]) + "\n")
        say(
            f"reprotest failed (status {status}) before it could compare the builds;"
            " the builds' logs are in build/reprotest"
        )
    return 1
