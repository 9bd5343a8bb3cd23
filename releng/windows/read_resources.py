"""Prints a Windows program's version resource and application manifest.

Both as python3-pefile reads them. Windows reads only a manifest of id 1 at
start-up, so any other is an error."""

from __future__ import annotations

import argparse
import sys
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import Any

V1 = "{urn:schemas-microsoft-com:asm.v1}"
V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
RT_MANIFEST = 24  # pefile.RESOURCE_TYPE["RT_MANIFEST"]


class ResourceError(ValueError):
    """A program without the resources that Windows reads as they must be."""


def _split(most: int, least: int) -> str:
    return f"{most >> 16}.{most & 0xFFFF}.{least >> 16}.{least & 0xFFFF}"


def version_lines(pe: Any) -> list[str]:
    """The fixed versions, then each string of the version resource."""
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        raise ResourceError("it has no version resource")
    fixed = pe.VS_FIXEDFILEINFO[0]
    lines = [
        "FileVersion (fixed): " + _split(fixed.FileVersionMS, fixed.FileVersionLS),
        "ProductVersion (fixed): " + _split(fixed.ProductVersionMS, fixed.ProductVersionLS),
    ]
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                entries: dict[bytes, bytes] = table.entries
                lines += [f"{key.decode()}: {value.decode()}" for key, value in entries.items()]
    return lines


def manifest(pe: Any) -> str:
    """The manifest, which must be the program's only one, of id 1."""
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    kinds = [kind for kind in directory.entries if kind.id == RT_MANIFEST] if directory else []
    ids: list[int] = [entry.id for kind in kinds for entry in kind.directory.entries]
    if ids != [1]:
        raise ResourceError(f"the manifests' ids are {ids}, not just 1")
    data = kinds[0].directory.entries[0].directory.entries[0].data.struct
    text: bytes = pe.get_data(data.OffsetToData, data.Size)
    return text.decode("utf-8")


def manifest_lines(text: str) -> list[str]:
    """What the manifest says of the program's identity, its rights and the Windows it knows."""
    root = ET.fromstring(text)
    identity = root.find(V1 + "assemblyIdentity")
    level = root.find(
        "{0}trustInfo/{0}security/{0}requestedPrivileges/{0}requestedExecutionLevel".format(V3)
    )
    if identity is None or level is None:
        raise ResourceError(
            "its manifest lacks its assemblyIdentity or its requestedExecutionLevel"
        )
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


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("program", metavar="PROGRAM.exe", type=Path)


def main(args: argparse.Namespace) -> int:
    # Only this command needs python3-pefile, which the others run without.
    import pefile

    try:
        pe = pefile.PE(str(args.program))
        print("\n".join(version_lines(pe)))
        print("\n".join(manifest_lines(manifest(pe))))
    except (ResourceError, pefile.PEFormatError, ET.ParseError) as error:
        print(f"read-resources: {error}", file=sys.stderr)
        return 1
    return 0
