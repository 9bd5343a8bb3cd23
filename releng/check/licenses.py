"""Checks the licenses of the runtime that release files carry with their program.

Those of each static tarball, the .zip and the .msi in DIST: by default
every such file of the release, by packaging/platforms. Of each file's
THIRD-PARTY-LICENSES (.txt, with CR LF, for Windows): that it names exactly
the Debian packages the linker takes into the program, each at the version
installed here, with its source package of that version; that it holds each
of those packages' copyright file, and every text of
/usr/share/common-licenses that those refer to, byte for byte; that it says
the program's source is in the release, which DIST must then hold; and,
where the GNU C library is linked, that it gives the notice of section 6 of
its license. What the linker takes in comes from a link of its own, with the
platform's compiler and kind of static linking, and its map. Needs those
compilers, dpkg and msitools. A file whose platform's compiler is another
Debian's is checked in that one's testbed, by packaging/with-toolchain,
against the packages installed there."""

from __future__ import annotations

import argparse
import concurrent.futures
import gzip
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from dataclasses import dataclass
from pathlib import Path

from releng.lib import ROOT, platforms, project

# A package's line in a licenses file, and the line of its source after it.
NAMED = re.compile(
    r"^(\S+ \S+ \(\S+\)): \S.*$(?:\n  its source: Debian's source package (\S+ \S+), by$)?", re.M
)


@dataclass(frozen=True)
class Linked:
    """What a link of the program takes in."""

    # Each Debian package, as "PACKAGE VERSION (ARCH)", with its source as
    # "SOURCE VERSION", by the package's name.
    packages: list[tuple[str, str]]
    glibc: str | None  # the one of them that holds libc.a


def _output(command: list[str], cwd: Path | None = None) -> str:
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True, cwd=cwd).stdout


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


def linker_inputs(link_map: str) -> set[str]:
    """The archives' members and the objects that a link map says went in."""
    paths: set[str] = set()
    members = False
    for line in link_map.splitlines():
        if line.startswith("Archive member included"):
            members = True
        elif re.match(r"(Allocating common|Discarded input|Memory Configuration)", line):
            members = False
        archive = re.match(r"(/[^ ()]+\.a)\(", line)
        loaded = re.match(r"LOAD (/\S+\.o)$", line)
        if members and archive:
            paths.add(os.path.normpath(archive[1]))
        elif loaded:
            paths.add(os.path.normpath(loaded[1]))
    return paths


def linked(platform: platforms.Platform, work: Path) -> Linked:
    """The Debian packages that a link of the program for PLATFORM takes in."""
    windows = platform.triplet.endswith("-mingw32")
    compiler = platform.triplet + ("-g++-posix" if windows else "-g++")
    flags = ["-static"] if windows or platform.static == "plain" else ["-fPIE", "-static-pie"]
    folder = work / platform.name
    folder.mkdir()
    # The program's object is named relative to the folder, as in a build.
    source = str(ROOT / "src" / "feet_to_inches.cpp")
    _output([compiler, "-std=c++20", "-O2", *flags, "-c", source, "-o", "program.o"], folder)
    _output([compiler, *flags, "program.o", "-o", "program", "-Wl,-Map=map"], folder)
    paths = linker_inputs((folder / "map").read_text(encoding="utf-8"))
    query = subprocess.run(
        ["dpkg-query", "-S", *sorted(paths)],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    owners: dict[str, str] = {}
    for line in query.stdout.splitlines():
        package, path = line.split(": ", 1)
        if path in paths:
            owners[path] = package
    if set(owners) != paths:
        unowned = " ".join(sorted(paths - set(owners)))
        raise RuntimeError(f"the linker takes in {unowned}, which no installed package holds")
    packages: dict[str, tuple[str, str]] = {}
    for package in sorted(set(owners.values())):
        described, source_package = _output(
            [
                "dpkg-query",
                "-W",
                "-f",
                "${Package} ${Version} (${Architecture})\t${source:Package} ${source:Version}",
                package,
            ]
        ).split("\t")
        packages[package] = (described, source_package)
    glibc = [packages[owners[path]][0] for path in paths if path.endswith("/libc.a")]
    return Linked(list(packages.values()), glibc[0] if glibc else None)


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
        folder = Path(tempfile.mkdtemp(dir=work))
        _output(["msiextract", "-C", str(folder), str(path)])
        return (folder / "feet_to_inches" / "THIRD-PARTY-LICENSES.txt").read_bytes()
    except (KeyError, OSError, tarfile.TarError, zipfile.BadZipFile, subprocess.CalledProcessError):
        return None


def listed(text: str) -> dict[str, str | None]:
    """Each Debian package that a licenses file names before its copyright
    files, as "PACKAGE VERSION (ARCH)", with its source package as "SOURCE
    VERSION" where the line after it gives one. The bill of materials is
    made and checked from this reading, which faults() holds to the link."""
    head = text.replace("\r\n", "\n").split("\n==== ", 1)[0]
    return {found[1]: found[2] for found in NAMED.finditer(head)}


def _flat(text: str) -> str:
    return " ".join(text.split())


def faults(name: str, data: bytes | None, links: Linked, source: str) -> list[str]:
    """What is wrong with DATA, the licenses in the release file NAME, one
    line each, given what the linker takes in and the source tarball's name."""
    if data is None:
        return ["it holds no THIRD-PARTY-LICENSES" + ("" if name.endswith(".tar.gz") else ".txt")]
    found: list[str] = []
    if name.endswith(".tar.gz"):
        if b"\r" in data:
            found.append("its lines end with CR LF, not as on Linux")
    else:
        if data.count(b"\n") != data.count(b"\r\n"):
            found.append("not every line ends with CR LF, as Windows' Notepad needs")
        data = data.replace(b"\r\n", b"\n")
    text = data.decode("utf-8", "replace")
    head = text.split("\n==== ", 1)[0]
    named = set(listed(head))
    wanted = {package for package, _ in links.packages}
    for package in sorted(wanted - named):
        found.append(f"it does not name {package}, which the linker takes in")
    for package in sorted(named - wanted):
        found.append(
            f"it names {package}, which the linker does not take in, or not at that version"
        )
    for package, source_package in links.packages:
        source_name, source_version = source_package.split(" ")
        lines = (
            f"  its source: Debian's source package {source_package}, by",
            f"  apt-get source {source_name}={source_version}",
            f"  or from https://snapshot.debian.org/package/{source_name}/{source_version}/",
        )
        said = "^%s: .*\n%s\n" % (re.escape(package), re.escape("\n".join(lines)))
        if not re.search(said, head, re.M):
            found.append(f"it does not give {package.split(' ')[0]}'s source as {source_package}")
        binary = package.split(" ")[0].split(":")[0]
        copyright = os.path.realpath(f"/usr/share/doc/{binary}/copyright")
        copyright_text = Path(copyright).read_text(encoding="utf-8")
        if copyright_text not in text:
            found.append(f"it does not hold {copyright} as it is")
        common_licenses = r"/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+-]"
        for common in sorted(set(re.findall(common_licenses, copyright_text))):
            if Path(common).read_text(encoding="utf-8") not in text:
                found.append(f"it does not hold {common}, which {copyright} refers to")
    sentence = f"The program's own source is in the same release as the program: {source}."
    if _flat(sentence) not in _flat(head):
        found.append("it does not say that the program's source is in the release, as " + source)
    if links.glibc:
        notice = (
            "The GNU C Library (%s above) is free software under the GNU Lesser General Public"
            " License, version 2.1 or (at your option) any later version, whose text is below."
            " This program is linked with it statically. As section 6 of that license asks, the"
            " program's own source is in this release, next to this program: %s."
            % (links.glibc.split(" ")[0].split(":")[0], source)
        )
        if _flat(notice) not in _flat(head):
            found.append("it lacks the notice that the GNU C library's license asks for")
    return found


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
    files: list[str] = args.files or sorted(wanted)
    for name in files:
        if name not in wanted:
            those = " ".join(sorted(wanted))
            return _error(f"{name} is no release file with a program; those are: {those}")
    # Those built with another Debian's compilers, in its testbed.
    debian = Path("/etc/debian_version").read_text(encoding="utf-8").split(".")[0]
    elsewhere = [name for name in files if str(rows[wanted[name]].gcc) != debian]
    files = [name for name in files if name not in elsewhere]
    if any(name.endswith(".msi") for name in files) and not shutil.which("msiextract"):
        return _error("msiextract is missing (Debian's msitools)")
    dist: Path = args.dist
    source = facts.source_tarball
    failed = False
    with tempfile.TemporaryDirectory() as work:
        needed = sorted({wanted[name] for name in files})
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            try:
                found = pool.map(lambda platform: linked(rows[platform], Path(work)), needed)
                links = dict(zip(needed, found))
            except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
                return _error(f"cannot link the program to see what it takes in: {error}")
        try:
            with gzip.open(dist / source) as tarball:
                while tarball.read(1 << 20):
                    pass
        except (OSError, EOFError) as error:
            _error(
                f"the licenses say the program's source is in {dist / source},"
                f" which cannot be read: {error}"
            )
            failed = True
        for name in files:
            link = links[wanted[name]]
            said = faults(name, license_text(dist, name, Path(work)), link, source)
            for fault in said:
                _error(f"{name}: {fault}")
            if not said:
                names = ", ".join(package for package, _ in link.packages)
                print(f"check-licenses: {name}: names {names}, with their sources and licenses")
            failed = failed or bool(said)
    for name in elsewhere:
        failed = not check_elsewhere(dist, name, wanted[name], source) or failed
    if failed:
        return _error("FAILED")
    checked = len(files) + len(elsewhere)
    print(f"check-licenses: all good ({checked} file{'' if checked == 1 else 's'})")
    return 0
