"""Checks what the Windows .zip holds.

One folder TOP with the program, the Windows README and the licenses, the
texts as they are made from the tree, with CR LF, and no placeholder or
Debian-only word left in the README."""

from __future__ import annotations

import argparse
import re
import sys
import zipfile
from pathlib import Path

from releng.lib import ROOT

HELD = ("LICENSE.txt", "README.txt", "THIRD-PARTY-LICENSES.txt", "bin/feet_to_inches.exe")


class ZipError(ValueError):
    """A .zip that does not hold what it must."""


def names(archive: zipfile.ZipFile) -> list[str]:
    """Its files, folders left out, sorted."""
    return sorted(name for name in archive.namelist() if not name.endswith("/"))


def check(archive: zipfile.ZipFile, top: str, version: str, root: Path = ROOT) -> None:
    """Raises ZipError for the first thing wrong with the .zip of VERSION."""
    held = names(archive)
    wanted = sorted(f"{top}/{name}" for name in HELD)
    if held != wanted:
        raise ZipError(f"the .zip holds {held}, not {wanted}")
    readme = (root / "packaging" / "windows" / "README.txt.in").read_bytes()
    readme = readme.replace(b"@PROJECT_VERSION@", version.encode())
    for name, source in ("README.txt", readme), ("LICENSE.txt", (root / "LICENSE").read_bytes()):
        if archive.read(f"{top}/{name}") != source.replace(b"\n", b"\r\n"):
            raise ZipError(f"{name} in the .zip is not what it is made from, with CR LF")
    left = re.findall(rb"@[A-Z_]+@|\bapt\b|\bman page", readme)
    if left:
        raise ZipError(f"the Windows README has {b', '.join(left).decode()}")


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("zip", metavar="ZIP", type=Path)
    parser.add_argument("top", metavar="TOP", help="the one folder it holds")
    parser.add_argument("version", metavar="VERSION")


def main(args: argparse.Namespace) -> int:
    try:
        with zipfile.ZipFile(args.zip) as archive:
            print("\n".join(names(archive)))
            check(archive, args.top, args.version)
    except (ZipError, zipfile.BadZipFile) as error:
        print(f"check-zip: {error}", file=sys.stderr)
        return 1
    return 0
