"""Make the release's apt repository: a folder of static files that any web server serves.

  apt-repository DEBS OUT    (packaging/apt-repository)

OUT/pool/main/f/feet-to-inches holds the program's .deb of each
architecture (no -dbgsym, which is for debuggers) and the keyring package,
found in DEBS; OUT/dists holds one
suite for each Debian release (bookworm, trixie), with the architectures that
packaging/platforms gives that release, each with its Packages, Packages.gz
and Packages.xz, and the suite's Release. apt-ftparchive writes the indexes
and the Release files, dated at debian/changelog's newest entry, valid until
a year after it, so that the same .debs give the same bytes and a copy of
the repository a year old is one apt refuses. No by-hash indexes are served
(RELEASING.md says why). The release signs each Release into
InRelease and Release.gpg (releng/lib/signing.py), which are all of the
repository that differs from one build to another.

A later version is published into the same repository by making it again
from the .debs of both versions: each index lists every version it is given.

The promises it keeps:
- the repository is exactly the release's .debs: the same bytes from the
  same .debs, and anything else in it found (faults());
- its address is one apt fetches a repository from, and nothing else;
- each suite is valid for a stated time from the changelog's, no longer.
"""

from __future__ import annotations

import argparse
import difflib
import gzip
import lzma
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path

from releng.lib import ROOT, files, platforms, project

# The keyring package's apt source, as committed: its URIs is the repository's
# address, where users' apt fetches it from, and every suite's paragraph is
# the one that packaging/platforms gives, so that the keyring rebuilt from the
# source tarball is the release's. The address holds nothing but an address,
# as a line end could add a field (Trusted: yes).
SOURCES = Path("debian") / "feet-to-inches.sources"
PATH = r"(/[A-Za-z0-9._~%+-]+)"
ADDRESS_FORM = re.compile(
    rf"(https?://[A-Za-z0-9.-]+(:(?P<port>[0-9]{{1,5}}))?{PATH}*|file:{PATH}+)/?"
)
COMPONENT = "main"
KEYRING = "/usr/share/keyrings/feet-to-inches-archive-keyring.pgp"
ORIGIN = "feet_to_inches"
# No MD5 or SHA-1 in the indexes: apt trusts neither, and Sequoia's policy neither.
HASHES = ("-o", "APT::FTPArchive::MD5=false", "-o", "APT::FTPArchive::SHA1=false")
SIGNED = ("InRelease", "Release.gpg")
# How long apt takes a suite's Release for current, from the changelog's time:
# a copy older than that, replayed, is refused, so a release comes at least
# once in that time (RELEASING.md).
VALID_FOR = 365 * 86400


class Refused(RuntimeError):
    pass


@dataclass(frozen=True)
class Suite:
    """One Debian release's suite: its codename and its architectures."""

    codename: str
    architectures: list[str]


def address(root: Path = ROOT) -> str:
    """The repository's address: the one URIs of the tree's committed apt source."""
    path = root / SOURCES
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeError) as error:
        raise Refused(f"{SOURCES} cannot be read: {error}") from error
    given: list[str] = sorted(set(re.findall(r"^URIs:[ \t]*(.*?)[ \t]*$", text, re.MULTILINE)))
    if len(given) != 1:
        raise Refused(f"{SOURCES} names no one address of the repository: URIs {given}")
    form = ADDRESS_FORM.fullmatch(given[0])
    # apt takes "file:" with no path for no address, and a port out of range for none.
    if not form or not 1 <= int(form["port"] or 80) <= 65535:
        raise Refused(
            f"{SOURCES} names {given[0]}, which is not an address apt fetches a repository from:"
            " http:// or https://, a host, a port from 1 to 65535 if any, and a path of"
            " letters, digits and ._~%+-, or file:/PATH"
        )
    return given[0].rstrip("/")


def apt_source_fault(root: Path = ROOT, rows: list[platforms.Platform] | None = None) -> str | None:
    """What is wrong with the committed apt source: it must be the one that
    the table gives, at its own address; None if it is."""
    wanted = apt_source(address(root), platforms.read() if rows is None else rows)
    if (root / SOURCES).read_text(encoding="utf-8") == wanted:
        return None
    return (
        f"{SOURCES} is not the apt source that packaging/platforms gives, each suite with"
        f" its architectures; it should read:\n{wanted}"
    )


def suites(rows: list[platforms.Platform] | None = None) -> list[Suite]:
    """Each Debian release that has a .deb of the release, with its architectures."""
    rows = platforms.with_files("deb", platforms.read() if rows is None else rows)
    return [
        Suite(codename, [row.name for row in rows if number in row.debian])
        for number, codename in sorted(platforms.CODENAMES.items())
        if any(number in row.debian for row in rows)
    ]


def apt_source(address: str, rows: list[platforms.Platform]) -> str:
    """The keyring package's apt source: one static file for both Debian
    releases, a paragraph for each suite that asks it only for the
    architectures it has, so that apt on one release never asks the other's
    suite for one it lacks."""
    paragraphs = [
        f"Types: deb\nURIs: {address}\nSuites: {suite.codename}\nComponents: {COMPONENT}\n"
        f"Architectures: {' '.join(suite.architectures)}\nSigned-By: {KEYRING}\n"
        for suite in suites(rows)
    ]
    return "# feet_to_inches' own apt repository, trusted only with its own key.\n" + "\n".join(
        paragraphs
    )


def pool(facts: project.Facts) -> Path:
    """The pool's folder of the source package, as Debian's archive names it."""
    return Path("pool") / COMPONENT / facts.package[0] / facts.package


def wanted_debs(facts: project.Facts, rows: list[platforms.Platform]) -> list[str]:
    """The .debs of a release that its repository holds: no -dbgsym, which is for debuggers."""
    return [facts.deb(row.name) for row in platforms.with_files("deb", rows)] + [facts.keyring]


def date(epoch: int) -> str:
    """A Release file's Date, in the form Debian's archive writes it: Python
    leaves LC_TIME at C, so the names are English whatever the locale."""
    return time.strftime("%a, %d %b %Y %H:%M:%S UTC", time.gmtime(epoch))


def stanzas(text: str) -> list[str]:
    return [stanza.strip("\n") + "\n" for stanza in text.split("\n\n") if stanza.strip()]


def _ftparchive(out: Path, *words: str) -> str:
    done = subprocess.run(
        ["apt-ftparchive", *HASHES, *words], cwd=out, capture_output=True, text=True
    )
    if done.returncode != 0 or done.stderr.strip():
        raise Refused(f"apt-ftparchive {' '.join(words)}: {done.stderr.strip() or done.returncode}")
    return done.stdout


def packages(out: Path, arch: str) -> bytes:
    """The Packages index of ARCH: every .deb of ARCH or all in the pool, in
    an order of their own, not of the folder's."""
    found = stanzas(_ftparchive(out, "--arch", arch, "packages", "pool"))
    return "\n".join(sorted(found)).encode("utf-8")


def release_file(out: Path, suite: Suite, epoch: int) -> str:
    fields = {
        "Origin": ORIGIN,
        "Label": ORIGIN,
        "Suite": suite.codename,
        "Codename": suite.codename,
        "Date": date(epoch),
        "Architectures": " ".join(suite.architectures),
        "Components": COMPONENT,
        "Description": f"feet_to_inches for Debian's {suite.codename}",
    }
    settings = [f"-oAPT::FTPArchive::Release::{name}={value}" for name, value in fields.items()]
    # The indexes alone: not the Release, nor its signatures, where they are already.
    settings += ["-oAPT::FTPArchive::Release::Default-Patterns=false"]
    settings += ["-oAPT::FTPArchive::Release::Patterns::=Packages*"]
    text = _ftparchive(out, *settings, "release", f"dists/{suite.codename}")
    # apt-ftparchive's own ValidTime counts from the clock, not from Date.
    dated = f"Date: {fields['Date']}\n"
    return text.replace(dated, f"{dated}Valid-Until: {date(epoch + VALID_FOR)}\n", 1)


def write(path: Path, data: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    files.write_whole(path, lambda part: part.write_bytes(data))


def make(
    debs: Iterable[Path], out: Path, facts: project.Facts, rows: list[platforms.Platform]
) -> None:
    """The repository of DEBS in OUT, which it replaces."""
    shutil.rmtree(out, ignore_errors=True)
    (out / pool(facts)).mkdir(parents=True)
    for deb in sorted(debs):
        files.copy_whole(deb, out / pool(facts) / deb.name)
    for suite in suites(rows):
        for arch in suite.architectures:
            index = packages(out, arch)
            folder = out / "dists" / suite.codename / COMPONENT / f"binary-{arch}"
            write(folder / "Packages", index)
            write(folder / "Packages.gz", gzip.compress(index, 9, mtime=0))
            write(folder / "Packages.xz", lzma.compress(index, preset=6))
        text = release_file(out, suite, facts.epoch)
        write(out / "dists" / suite.codename / "Release", text.encode("utf-8"))


def _changed_lines(made: Path, present: Path) -> list[str]:
    """How a text file differs from the one made again, a few lines of it."""
    if made.suffix in (".gz", ".xz", ".deb"):
        return []
    wanted, found = (path.read_text(errors="replace").splitlines() for path in (made, present))
    shown = difflib.unified_diff(wanted, found, "made again", str(present), n=0, lineterm="")
    return [f"  {line}" for line in list(shown)[2:12]]


def faults(
    out: Path, debs: Path, facts: project.Facts, rows: list[platforms.Platform]
) -> list[str]:
    """What differs in the repository OUT from the one that make() makes again
    of the .debs in DEBS, its signatures aside: each file of other bytes, each
    missing, each not of it."""
    with tempfile.TemporaryDirectory(prefix="apt-repository.") as scratch:
        again = Path(scratch) / "apt"
        try:
            make([debs / name for name in wanted_debs(facts, rows)], again, facts, rows)
        except (Refused, OSError) as error:
            return [f"it cannot be made again of {debs}'s .debs: {error}"]
        signed = {
            Path("dists") / suite.codename / name for suite in suites(rows) for name in SIGNED
        }
        maker = "apt-repository makes of the release's .debs"
        return files.differences(again, out, maker, signed, _changed_lines)


def releases(out: Path) -> Iterator[Path]:
    """Each suite's Release file, which the release signs."""
    yield from sorted((out / "dists").glob("*/Release"))


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("debs", type=Path, metavar="DEBS", help="the folder of the release's files")
    parser.add_argument("out", type=Path, metavar="OUT", help="the repository's folder")


def main(args: argparse.Namespace) -> int:
    facts = project.read()
    rows = platforms.read()
    missing = [name for name in wanted_debs(facts, rows) if not (args.debs / name).is_file()]
    if missing:
        print(f"apt-repository: {args.debs} lacks {', '.join(missing)}", file=sys.stderr)
        return 1
    try:
        make([args.debs / name for name in wanted_debs(facts, rows)], args.out, facts, rows)
    except (Refused, OSError) as error:
        print(f"apt-repository: {error}", file=sys.stderr)
        return 1
    for suite in suites(rows):
        print(f"apt-repository: {suite.codename}: {' '.join(suite.architectures)}")
    return 0
