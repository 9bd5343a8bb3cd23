"""Checks the licenses of the runtime that release files carry with their program.

Those of each static tarball, the .zip and the .msi in DIST: by default
every such file of the release, by packaging/platforms. Each file's
THIRD-PARTY-LICENSES (.txt, with CR LF, for Windows) must be, byte for byte,
what embedded-licenses writes of the Debian packages' files that it names as
linked in, as they are installed here: each package at the version installed,
with its source package, its copyright file and the texts of
/usr/share/common-licenses that those refer to as they are, the notices its
runtime's licenses ask for, and the line ends. Which packages the linker took
in is embedded-licenses' reading of the linker's own map, at the build, which
refuses a file of no package; it is not worked out again here. What this
reads on its own, as embedded-licenses cannot: that the source tarball the
licenses name is in DIST and can be read. Needs dpkg and msitools. A file
whose platform's toolchain is another Debian's is checked in that one's
testbed, by packaging/with-toolchain, against the packages installed there."""

from __future__ import annotations

import argparse
import difflib
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from dataclasses import dataclass
from pathlib import Path

from releng.lib import ROOT, files, platforms, project
from releng.make import embedded_licenses
from releng.windows import msitools

# A package's line in a licenses file: its name, version, architecture and
# the names of its files linked in; and the line of its source after it.
NAMED = re.compile(
    r"^(\S+) (\S+) \((\S+)\): (\S.*)$"
    r"(?:\n  its source: Debian's source package (\S+) (\S+), by$)?",
    re.M,
)


@dataclass(frozen=True)
class Package:
    """A Debian package built into a program, as its licenses file names it;
    its source empty where the file gives none."""

    name: str
    version: str
    arch: str
    linked: str
    source: str
    source_version: str


def with_programs(facts: project.Facts, rows: list[platforms.Platform]) -> dict[str, str]:
    """The release's files that carry a program, each with its platform."""
    wanted: dict[str, str] = {}
    for row in rows:
        if "static" in row.files:
            wanted[facts.static_tarball(row.name)] = row.name
        for kind in "zip", "msi":
            if kind in row.files:
                wanted[facts.windows(row.name, kind)] = row.name
    return wanted


def license_text(dist: Path, name: str, work: Path) -> bytes | None:
    """The licenses file in the release file NAME, or None."""
    path = dist / name
    stem = re.sub(r"\.(tar\.gz|zip|msi)$", "", name)
    try:
        if name.endswith(".tar.gz"):
            with tarfile.open(path) as tarball:
                member = tarball.extractfile(f"{stem}/THIRD-PARTY-LICENSES")
                return None if member is None else member.read()
        if name.endswith(".zip"):
            with zipfile.ZipFile(path) as archive:
                return archive.read(f"{stem}/THIRD-PARTY-LICENSES.txt")
        unpacked = msitools.files(path, Path(tempfile.mkdtemp(dir=work)) / "unpacked")
        return unpacked.get("feet_to_inches/THIRD-PARTY-LICENSES.txt")
    except (KeyError, OSError, tarfile.TarError, zipfile.BadZipFile, msitools.MsiError):
        return None


def listed(text: str) -> list[Package]:
    """Each Debian package that a licenses file names before its copyright
    files: the bill of materials is made of this reading."""
    head = text.replace("\r\n", "\n").split("\n==== ", 1)[0]
    return [Package(*(part or "" for part in found.groups())) for found in NAMED.finditer(head)]


def remade(text: str, version: str, platform: str) -> str:
    """What embedded-licenses writes for the files of the packages that the
    licenses TEXT names as linked in, as installed here; refused where it
    names one that is not."""
    paths: list[str] = []
    for package in listed(text):
        query = ["dpkg-query", "-L", f"{package.name}:{package.arch}"]
        held = subprocess.run(query, capture_output=True, text=True)
        if held.returncode != 0:
            raise embedded_licenses.Refused(
                f"it names {package.name} ({package.arch}), not installed here"
            )
        wanted = set(package.linked.split())
        paths += [path for path in held.stdout.splitlines() if path.rsplit("/", 1)[-1] in wanted]
    if not paths:
        raise embedded_licenses.Refused("it names no Debian package linked in")
    return embedded_licenses.text_of(embedded_licenses.owners(paths), version, platform)


def fault(name: str, data: bytes | None, platform: str, version: str) -> list[str]:
    """What is wrong with DATA, the licenses in the release file NAME of
    PLATFORM: a line, then the difference from what embedded-licenses
    writes, if any; nothing if it is right."""
    windows = platform.startswith("windows-")
    if data is None:
        return ["it holds no THIRD-PARTY-LICENSES" + (".txt" if windows else "")]
    text = data.decode("utf-8", "surrogateescape").replace("\r\n", "\n")
    label = platform if windows else f"linux-{platform}"
    try:
        made = remade(text, version, label)
    except embedded_licenses.Refused as refused:
        return [str(refused)]
    wanted = made.encode("utf-8", "surrogateescape")
    if data == (wanted.replace(b"\n", b"\r\n") if windows else wanted):
        return []
    if text == made:
        if windows:
            return ["not every line ends with CR LF, as Windows' Notepad needs"]
        return ["its lines end with CR LF, not as on Linux"]
    shown = difflib.unified_diff(
        made.splitlines(), text.splitlines(), "embedded-licenses", name, n=1, lineterm=""
    )
    return [
        "it is not what embedded-licenses writes of the packages it names, as installed here",
        *list(shown)[:40],
    ]


def check_elsewhere(dist: Path, name: str, platform: str, source: str) -> bool:
    """Whether the testbed of the Debian whose compiler builds PLATFORM passes
    NAME, given a copy in the tree along with the source tarball, which is all
    that it sees."""
    copy = f"build/check-licenses-{platform}"
    shutil.rmtree(ROOT / copy, ignore_errors=True)
    (ROOT / copy).mkdir(parents=True)
    for file in name, source:
        if (dist / file).exists():
            shutil.copy(dist / file, ROOT / copy)
    toolchain = str(ROOT / "packaging" / "with-toolchain")
    command = ["/usr/bin/python3", "releng/__main__.py", "check-licenses", copy, name]
    return subprocess.run([toolchain, platform, *command]).returncode == 0


def _error(message: str) -> int:
    """Says MESSAGE on stderr; 1, the status of a failure."""
    print(f"check-licenses: {message}", file=sys.stderr)
    return 1


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("dist", metavar="DIST", type=Path, help="the folder of the release's files")
    parser.add_argument(
        "files", metavar="FILE", nargs="*", help="by default every one with a program"
    )


def main(args: argparse.Namespace) -> int:
    facts = project.read()
    rows = {row.name: row for row in platforms.read()}
    wanted = with_programs(facts, list(rows.values()))
    names: list[str] = args.files or sorted(wanted)
    for name in names:
        if name not in wanted:
            those = " ".join(sorted(wanted))
            return _error(f"{name} is no release file with a program; those are: {those}")
    # Those built with another Debian's compilers, in its testbed.
    elsewhere = [name for name in names if not platforms.builds_here(rows[wanted[name]])]
    names = [name for name in names if name not in elsewhere]
    if any(name.endswith(".msi") for name in names) and not shutil.which("msiextract"):
        return _error("msiextract is missing (Debian's msitools)")
    dist: Path = args.dist
    source = facts.source_tarball
    failed = False
    try:
        files.check_whole(dist / source)
    except files.Damaged as error:
        _error(f"the licenses name the program's source, which cannot be read: {error}")
        failed = True
    with tempfile.TemporaryDirectory() as work:
        for name in names:
            data = license_text(dist, name, Path(work))
            said = fault(name, data, wanted[name], facts.version)
            if said:
                _error(f"{name}: {said[0]}")
                print("\n".join(said[1:]), file=sys.stderr)
                failed = True
            else:
                assert data is not None
                found = listed(data.decode("utf-8", "replace"))
                packages = ", ".join(f"{one.name} {one.version} ({one.arch})" for one in found)
                print(f"check-licenses: {name}: names {packages}, with their sources and licenses")
    for name in elsewhere:
        failed = not check_elsewhere(dist, name, wanted[name], source) or failed
    if failed:
        return _error("FAILED")
    checked = len(names) + len(elsewhere)
    print(f"check-licenses: all good ({checked} file{'' if checked == 1 else 's'})")
    return 0
