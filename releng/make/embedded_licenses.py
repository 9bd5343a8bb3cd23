"""Writes the licenses of what a statically linked program embeds.

They come from the linker's map of its link: each Debian package that a linked archive member
or start-up object came from, with its version and its source package, its
copyright file, and the texts of /usr/share/common-licenses that those files
name; for the GNU C library, the notice its license asks for. The same map
and the same installed packages give the same bytes.

  embedded-licenses [--crlf] MAP VERSION PLATFORM OUT   (packaging/embedded-licenses)

PLATFORM names the release file, as in linux-amd64 or windows-x64; --crlf
ends the lines with CR LF, for Windows.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

from releng.lib import files

OWNER = re.compile(r"^([^:]+)(:[a-z0-9]+)?: (/.*)$")
COMMON = re.compile(rb"/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+-]")

INTRO = """\
feet_to_inches {version} for {platform} is linked statically: beside its own
code, which is under the MIT license in {license}, the program holds parts of
the Debian packages below, as the linker took them in. Each is under its
own licenses, given in full further down: first each package's copyright
file as Debian ships it in /usr/share/doc/PACKAGE/copyright, then the texts
in /usr/share/common-licenses/ that those files refer to.

The program's own source is in the same release as the program:
feet_to_inches-{version}.tar.gz.


Linked in
---------

"""
GLIBC = """
The GNU C Library
-----------------

The GNU C Library ({package} above) is free software under the GNU Lesser
General Public License, version 2.1 or (at your option) any later version,
whose text is below. This program is linked with it statically. As section
6 of that license asks, the program's own source is in this release, next
to this program: feet_to_inches-{version}.tar.gz. With it and the library's
source named above, you may change the library and link the program with
your changed library, as the source's packaging/linux-static does.

"""
LIBGCC = """
GCC's runtime
-------------

GCC's runtime library (libgcc, in {package} above, and libstdc++ where a
package above holds libstdc++.a) is under the GNU General Public License,
version 3 or later, with the GCC Runtime Library Exception, version 3.1:
both are below, in the copyright file of {package}. The exception lets a
program that GCC compiled carry the runtime under the program's own terms.

"""
MINGW = """
MinGW-w64's runtime
-------------------

MinGW-w64's runtime ({package} above) is under the licenses that its
copyright file below gives, file by file: the Zope Public License 2.1 for
most of it, public domain for its start-up code, and a few others. Its
winpthreads library is in the program only where libwinpthread.a is named
above.

"""
# Which notice a package gets, by the archive it gave the program.
NOTICES = (("libc.a", GLIBC), ("libgcc.a", LIBGCC), ("libmingw32.a", MINGW))
# Each package's license as one SPDX expression, by its name (a cross
# package's too), for the bill of materials: what the notices above say of
# its runtime; the copyright file that THIRD-PARTY-LICENSES holds gives every
# part's. A package of none of these has to be added here, once read.
SPDX = (
    (re.compile(r"libc6-dev(-[a-z0-9]+-cross)?"), "LGPL-2.1-or-later"),
    (
        re.compile(r"lib(gcc|stdc\+\+)-[0-9]+-dev(-[a-z0-9]+-cross)?|gcc-mingw-w64-[a-z0-9-]+"),
        "GPL-3.0-or-later WITH GCC-exception-3.1",
    ),
    (re.compile(r"mingw-w64-[a-z0-9-]+-dev"), "ZPL-2.1 AND LicenseRef-public-domain"),
)


class Refused(RuntimeError):
    pass


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--crlf", action="store_true", help="end the lines with CR LF, for Windows")
    parser.add_argument("map", type=Path, metavar="MAP")
    parser.add_argument("version", metavar="VERSION")
    parser.add_argument("platform", metavar="PLATFORM")
    parser.add_argument("out", type=Path, metavar="OUT")


def spdx(package: str) -> str | None:
    """The SPDX expression of a package's license, by its name; None for one not in SPDX."""
    return next((said for name, said in SPDX if name.fullmatch(package)), None)


def linked(text: str) -> list[str]:
    """What the link took from outside the build: the archives of the members
    the linker took ("Archive member included" lists each) and the objects it
    loaded. The program's own objects are named relative to its build folder."""
    found = set()
    members = False
    for line in text.splitlines():
        if line.startswith("Archive member included"):
            members = True
            continue
        if members and re.match(r"^(Allocating common|Discarded input|Memory Configuration)", line):
            members = False
        archive = re.match(r"^(/[^ ()]+\.a)\(", line) if members else None
        if archive:
            found.add(os.path.normpath(archive.group(1)))
        loaded = re.match(r"^LOAD (/[^ ]+\.o)$", line)
        if loaded:
            found.add(os.path.normpath(loaded.group(1)))
    return sorted(found)


def owners(paths: list[str]) -> dict[str, list[str]]:
    """Each package, as dpkg names it (with its architecture where it is
    multi-arch), and the names of the files of it that were linked."""
    said = subprocess.run(
        ["dpkg-query", "-S", *paths],
        capture_output=True,
        text=True,
        env={**os.environ, "LC_ALL": "C"},
    ).stdout
    owner = {}
    for line in said.splitlines():
        match = OWNER.match(line)
        if match:
            owner[match.group(3)] = match.group(1) + (match.group(2) or "")
    names: dict[str, list[str]] = {}
    for path in paths:
        if path not in owner:
            raise Refused(f"the linker took in {path}, which no installed Debian package holds")
        names.setdefault(owner[path], []).append(path.rsplit("/", 1)[1])
    return names


def write(map_: Path, version: str, platform: str) -> str:
    if not map_.is_file():
        raise Refused(f"{map_}: no such map")
    paths = linked(map_.read_text(errors="replace"))
    if not paths:
        raise Refused(f"{map_} names nothing linked from outside the build")
    return text_of(owners(paths), version, platform)


def text_of(names: dict[str, list[str]], version: str, platform: str) -> str:
    """The licenses of NAMES, each package's files that were linked, as owners() gives them."""
    title = "Licenses of what feet_to_inches embeds"
    license_file = "LICENSE.txt" if platform.startswith("windows-") else "LICENSE"
    text = f"{title}\n{'=' * len(title)}\n\n"
    text += INTRO.format(version=version, platform=platform, license=license_file)
    notices: dict[str, str] = {}
    # Each copyright file once, with the packages it belongs to.
    holders: dict[str, list[str]] = {}
    for package in sorted(names):
        shown = "-f=${Version} ${Architecture} ${source:Package} ${source:Version}\\n"
        query = subprocess.run(["dpkg-query", "-W", shown, package], capture_output=True, text=True)
        if query.returncode != 0:
            raise Refused(f"dpkg-query knows no {package}")
        binary_version, arch, source, source_version = query.stdout.split()
        mine = sorted(set(names[package]))
        bare = package.split(":")[0]
        text += f"{bare} {binary_version} ({arch}): {' '.join(mine)}\n"
        text += f"  its source: Debian's source package {source} {source_version}, by\n"
        text += f"  apt-get source {source}={source_version}\n"
        text += f"  or from https://snapshot.debian.org/package/{source}/{source_version}/\n\n"
        notices.update({archive: bare for archive, _ in NOTICES if archive in mine})
        copyright_file = Path(f"/usr/share/doc/{bare}/copyright")
        if not copyright_file.is_file():
            raise Refused(f"{bare} has no {copyright_file}")
        holders.setdefault(os.path.realpath(copyright_file), []).append(bare)
    for archive, notice in NOTICES:
        if archive in notices:
            text += notice.format(package=notices[archive], version=version)
    named: set[str] = set()
    for held in sorted(holders):
        text += f"\n==== {held}, the copyright file of {', '.join(holders[held])} ====\n\n"
        content = Path(held).read_bytes()
        text += content.decode("utf-8", "surrogateescape")
        named |= {match.decode() for match in COMMON.findall(content)}
    common = set()
    for name in sorted(named):
        if not Path(name).is_file():
            raise Refused(f"a copyright file names {name}, which is not there")
        common.add(os.path.realpath(name))
    for license_text in sorted(common):
        text += f"\n==== {license_text} ====\n\n"
        text += Path(license_text).read_bytes().decode("utf-8", "surrogateescape")
    return text


def main(args: argparse.Namespace) -> int:
    try:
        text = write(args.map, args.version, args.platform)
    except Refused as refused:
        print(f"embedded-licenses: {refused}", file=sys.stderr)
        return 1
    data = text.encode("utf-8", "surrogateescape")
    if args.crlf:
        data = data.replace(b"\n", b"\r\n")
    args.out.parent.mkdir(parents=True, exist_ok=True)
    try:
        files.write_whole(args.out, lambda part: part.write_bytes(data))
    except OSError as error:
        print(f"embedded-licenses: cannot write {args.out}: {error.strerror}", file=sys.stderr)
        return 1
    return 0
