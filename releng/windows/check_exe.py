"""Checks what the Windows program must be.

It needs no DLL beyond Windows' own, has ASLR, high-entropy ASLR and DEP,
and carries the version resource of VERSION and one manifest, of id 1, the
only one Windows reads at start-up, that asks for no elevation and names the
Windows versions it supports. Reads them with x86_64-w64-mingw32-objdump
and x86_64-w64-mingw32-windres, which writes the resources back as the .rc
that would make them (-O rc).

  releng/__main__.py windows check-exe PROGRAM.exe VERSION   (packaging/windows/check-exe)
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from collections.abc import Callable
from pathlib import Path

from releng.lib import needs

OBJDUMP = "x86_64-w64-mingw32-objdump"
WINDRES = "x86_64-w64-mingw32-windres"
V1 = "{urn:schemas-microsoft-com:asm.v1}"
V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS_OWN = ("kernel32.dll", "msvcrt.dll")  # part of every Windows
FLAGS = ("DYNAMIC_BASE", "HIGH_ENTROPY_VA", "NX_COMPAT")
# Windows 7, 8, 8.1, and 10 and 11, in that order.
SUPPORTED_OS = (
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
)


class ExeError(ValueError):
    """What the program lacks, or has that it must not."""


def imports(headers: str) -> list[str]:
    """The DLLs that objdump -p's HEADERS say the program imports, in order."""
    return re.findall(r"DLL Name: (.*)", headers)


def foreign(dlls: list[str]) -> list[str]:
    """Those of DLLS that a bare Windows lacks."""
    return [dll for dll in dlls if dll.lower() not in WINDOWS_OWN]


def lacking(headers: str) -> list[str]:
    """The FLAGS that objdump -p's HEADERS do not list, each on a line of its
    own under DllCharacteristics."""
    listed = {line.strip() for line in headers.splitlines()}
    return [flag for flag in FLAGS if flag not in listed]


def version_resource(version: str) -> list[str]:
    """What version_lines must give for the version resource of VERSION."""
    fixed = version.replace(".", ", ") + ", 0"
    strings = [
        ("CompanyName", "The feet_to_inches authors"),
        ("FileDescription", "Convert a length in whole feet to inches"),
        ("FileVersion", version),
        ("InternalName", "feet_to_inches"),
        ("LegalCopyright", "Copyright (c) 2026 The feet_to_inches authors. MIT License."),
        ("OriginalFilename", "feet_to_inches.exe"),
        ("ProductName", "feet_to_inches"),
        ("ProductVersion", version),
    ]
    return [f"FILEVERSION {fixed}", f"PRODUCTVERSION {fixed}"] + [
        f'VALUE "{key}", "{value}"' for key, value in strings
    ]


def manifest(version: str) -> list[str]:
    """What manifest_lines must give for the manifest of VERSION."""
    return [
        f"assemblyIdentity: feet_to_inches {version}.0",
        "requestedExecutionLevel: level=asInvoker uiAccess=false",
        *(f"supportedOS: {guid}" for guid in SUPPORTED_OS),
    ]


def version_lines(rc: str) -> list[str]:
    """The fixed versions, then each string, of the version resource in windres's RC."""
    if not re.search(r"^\S+ VERSIONINFO$", rc, re.M):
        raise ExeError("its resources cannot be read: it has no version resource")
    wanted = r" *((?:FILE|PRODUCT)VERSION [0-9, ]+|VALUE \"(?!Translation\").*)"
    return [match[1] for match in map(re.compile(wanted).fullmatch, rc.splitlines()) if match]


def manifest_text(rc: str) -> str:
    """The manifest in windres's RC, which must be the program's only one, of id 1."""
    found = re.findall(r"^(\S+) 24 /\* RT_MANIFEST \*/$", rc, re.M)
    ids = [int(each) if each.isdigit() else each for each in found]
    if ids != [1]:
        raise ExeError(f"the manifests' ids are {ids}, not just 1")
    block = rc.split("\n1 24 /* RT_MANIFEST */\nBEGIN\n", 1)[1].split("\nEND\n", 1)[0]
    # Each line one C string, with "" for a quote, and a byte past ASCII in octal.
    quoted = "".join(line.strip()[1:-1] for line in block.splitlines()).replace('""', '"')
    try:
        return quoted.encode("ascii").decode("unicode_escape").encode("latin-1").decode("utf-8")
    except ValueError as error:
        raise ExeError(f"its manifest cannot be read: {error}") from error


def manifest_lines(text: str) -> list[str]:
    """What the manifest says of the program's identity, its rights and the Windows it knows."""
    root = ET.fromstring(text)
    identity = root.find(V1 + "assemblyIdentity")
    level = root.find(
        "{0}trustInfo/{0}security/{0}requestedPrivileges/{0}requestedExecutionLevel".format(V3)
    )
    if identity is None or level is None:
        raise ExeError("its manifest lacks its assemblyIdentity or its requestedExecutionLevel")
    lines = [
        f"assemblyIdentity: {identity.get('name')} {identity.get('version')}",
        f"requestedExecutionLevel: level={level.get('level')} uiAccess={level.get('uiAccess')}",
    ]
    lines += [
        f"supportedOS: {entry.get('Id')}"
        for entry in root.iterfind(
            "{0}compatibility/{0}application/{0}supportedOS".format(COMPATIBILITY)
        )
    ]
    return lines


def check(program: Path, version: str, say: Callable[[str], None]) -> None:
    """Says what the program imports, its flags and resources; raises
    ExeError at the first fault."""
    missing = needs.missing_tools([OBJDUMP, WINDRES])
    if missing:
        raise ExeError(f"{missing[0][0]} is missing (Debian's {missing[0][1]})")
    done = subprocess.run([OBJDUMP, "-p", str(program)], capture_output=True, text=True)
    if done.returncode != 0:
        raise ExeError(f"{OBJDUMP} cannot read it: {done.stderr.strip()}")
    dlls = imports(done.stdout)
    say("imports: " + " ".join(dlls))
    if foreign(dlls):
        raise ExeError(f"needs {foreign(dlls)[0]}, which a bare Windows lacks")
    if lacking(done.stdout):
        raise ExeError(f"lacks {lacking(done.stdout)[0]}")
    say(", ".join(FLAGS))

    done = subprocess.run([WINDRES, "-i", str(program), "-O", "rc"], capture_output=True, text=True)
    if done.returncode != 0:
        # After windres's name and the program's, why.
        said = done.stderr.strip().rsplit(": ", 1)[-1]
        raise ExeError(f"its resources cannot be read: {said}")
    try:
        read = version_lines(done.stdout), manifest_lines(manifest_text(done.stdout))
    except ET.ParseError as error:
        raise ExeError(f"its manifest cannot be read: {error}") from error
    for lines, wanted, what in (
        (read[0], version_resource(version), "the version resource"),
        (read[1], manifest(version), "the manifest"),
    ):
        say("\n".join(lines))
        if lines != wanted:
            raise ExeError(f"{what} is not as expected")


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("program", metavar="PROGRAM.exe", type=Path)
    parser.add_argument("version", metavar="VERSION")


def main(args: argparse.Namespace) -> int:
    try:
        check(args.program, args.version, print)
    except ExeError as error:
        print(f"check-exe: {args.program}: {error}", file=sys.stderr)
        return 1
    return 0
