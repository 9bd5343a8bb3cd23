"""Checks what the Windows program must be.

It needs no DLL beyond Windows' own, has ASLR, high-entropy ASLR and DEP,
and carries the version resource of VERSION and a manifest that asks for no
elevation and names the Windows versions it supports. Needs
x86_64-w64-mingw32-objdump and python3-pefile, with which
releng/windows/read_resources.py reads the resources.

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
from releng.windows import read_resources

OBJDUMP = "x86_64-w64-mingw32-objdump"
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
    """What read-resources must say of the version resource of VERSION."""
    return [
        f"FileVersion (fixed): {version}.0",
        f"ProductVersion (fixed): {version}.0",
        "CompanyName: The feet_to_inches authors",
        "FileDescription: Convert a length in whole feet to inches",
        f"FileVersion: {version}",
        "InternalName: feet_to_inches",
        "LegalCopyright: Copyright (c) 2026 The feet_to_inches authors. MIT License.",
        "OriginalFilename: feet_to_inches.exe",
        "ProductName: feet_to_inches",
        f"ProductVersion: {version}",
    ]


def manifest(version: str) -> list[str]:
    """What read-resources must say of the manifest of VERSION."""
    return [
        f"assemblyIdentity: feet_to_inches {version}.0",
        "requestedExecutionLevel: level=asInvoker uiAccess=false",
        *(f"supportedOS: {guid}" for guid in SUPPORTED_OS),
    ]


def check(program: Path, version: str, say: Callable[[str], None]) -> None:
    """Says what the program imports, its flags and resources; raises
    ExeError at the first fault."""
    missing = needs.missing_tools([OBJDUMP]) + needs.missing_modules(["pefile"])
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

    # Only this command needs python3-pefile, which the others run without.
    import pefile

    try:
        pe = pefile.PE(str(program))
        read = read_resources.version_lines(pe), read_resources.manifest_lines(
            read_resources.manifest(pe)
        )
    except (read_resources.ResourceError, pefile.PEFormatError, ET.ParseError) as error:
        raise ExeError(f"its resources cannot be read: {error}") from error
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
