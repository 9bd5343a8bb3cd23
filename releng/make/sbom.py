"""Writes the release's bill of materials into DIST, from the other release files there.

DIST/feet_to_inches-VERSION.cdx.json, in CycloneDX 1.6's JSON, lists
every other release file with its SHA-256. In each file that holds a
program it lists that program (feet_to_inches, its version, MIT), and in
each program that carries THIRD-PARTY-LICENSES (the static tarballs, the
.zip and the .msi) every Debian package the linker built into it, as that
file names them: its name, version, source package, SPDX license and purl
(pkg:deb/debian/NAME@VERSION?arch=ARCH&distro=debian-N, N the Debian whose
toolchain built it, packaging/platforms' gcc column). Those names come from
the linker's map of the program's own link (packaging/embedded-licenses),
read back as check-licenses reads them. A .deb's program loads Debian's
libraries at run time, which are no part of it; what its link took in
(little more than the start-up objects of libc6-dev and libgcc) its map
gives, but that stays in the Debian build, so the document lists the
program alone, marked incomplete_first_party_only, where the others' are
complete. The same files give the same bytes: its time is
SOURCE_DATE_EPOCH, or else that of debian/changelog's newest entry, and its
serial number a UUID derived from what it says. The release runs it once
every other file is built.

  releng/__main__.py sbom DIST   (packaging/sbom)
"""

from __future__ import annotations

import argparse
import hashlib
import json
import re
import sys
import tempfile
import time
import urllib.parse
import uuid
from pathlib import Path
from typing import Any

from releng.check import licenses as held
from releng.lib import files, platforms, project
from releng.make import embedded_licenses

CYCLONEDX = "1.6"  # the version of CycloneDX the document is in
SCHEMA = f"http://cyclonedx.org/schema/bom-{CYCLONEDX}.schema.json"
LICENSE = "MIT"  # the program's own, in LICENSE
# What is known of each program's parts: all of the Debian packages in one
# that the licenses file lists; only the program itself in a .deb's.
WHOLE = "complete"
OWN_ONLY = "incomplete_first_party_only"

JSON = dict[str, Any]


class Refused(RuntimeError):
    pass


def purl(name: str, version: str, arch: str, debian: int) -> str:
    """A Debian package's purl, as purl's deb type writes it (arch=source
    for a source package); the version's ':' of an epoch stays as it is."""
    quote = urllib.parse.quote
    return (
        f"pkg:deb/debian/{quote(name, safe='')}@{quote(version, safe=':')}"
        f"?arch={quote(arch, safe='')}&distro=debian-{debian}"
    )


def licensed(expression: str) -> list[JSON]:
    """CycloneDX's licenses of an SPDX expression: one license by its
    identifier, which the schema knows, where it is one."""
    if re.fullmatch(r"[A-Za-z0-9.+-]+", expression) and not expression.startswith("LicenseRef-"):
        return [{"license": {"id": expression}}]
    return [{"expression": expression}]


def packages(text: str, name: str) -> list[held.Package]:
    """The Debian packages that the licenses file TEXT, of the release file NAME, names."""
    found = held.listed(text)
    for package in found:
        if not package.source:
            raise Refused(
                f"{name}: its THIRD-PARTY-LICENSES gives no source package of {package.name}"
            )
    if not found:
        raise Refused(f"{name}: its THIRD-PARTY-LICENSES names no Debian package")
    return found


def part(package: held.Package, program: str, debian: int) -> JSON:
    """The component of a package built into the program whose reference is PROGRAM."""
    expression = embedded_licenses.spdx(package.name)
    if expression is None:
        raise Refused(
            f"no SPDX license is known for {package.name}: add it to releng/make/embedded_licenses.py's SPDX"
        )
    source = purl(package.source, package.source_version, "source", debian)
    ancestor = {"type": "library", "name": package.source, "version": package.source_version}
    return {
        "type": "library",
        "bom-ref": f"{program}/{package.name}",
        "supplier": {"name": "Debian"},
        "name": package.name,
        "version": package.version,
        "licenses": licensed(expression),
        "purl": purl(package.name, package.version, package.arch, debian),
        # The binary package is built from its source package.
        "pedigree": {"ancestors": [{**ancestor, "purl": source}]},
    }


def sha256(path: Path) -> str:
    try:
        return files.sha256(path)
    except OSError as error:
        raise Refused(f"{path} cannot be read ({error.strerror}): it is a release file") from error


def document(
    facts: project.Facts,
    rows: list[platforms.Platform],
    dist: Path,
    epoch: int,
    work: Path,
    signed: bool = True,
) -> bytes:
    """The bill of materials of the release files in DIST, as its file holds
    it: those of a signed release, or of an unsigned one."""
    programs = held.with_programs(facts, rows)
    debs = {facts.deb(row.name) for row in platforms.with_files("deb", rows)}
    debian = {row.name: row.gcc for row in rows}
    own: JSON = {
        "type": "application",
        "name": facts.program,
        "version": facts.version,
        "licenses": licensed(LICENSE),
    }
    listed: list[JSON] = []
    dependencies: list[JSON] = []
    known: dict[str, list[str]] = {WHOLE: [], OWN_ONLY: []}
    for name in facts.release_files(rows, signed):
        if name == facts.sbom:
            continue
        file: JSON = {
            "type": "file",
            "bom-ref": name,
            "name": name,
            "hashes": [{"alg": "SHA-256", "content": sha256(dist / name)}],
        }
        if name in programs or name in debs:
            program: JSON = {"bom-ref": f"{name}/{facts.program}", **own}
            if name in programs:
                text = held.license_text(dist, name, work)
                if text is None:
                    raise Refused(f"{name} holds no THIRD-PARTY-LICENSES, which names its parts")
                where = debian[programs[name]]
                parts = [
                    part(package, program["bom-ref"], where)
                    for package in packages(text.decode("utf-8", "replace"), name)
                ]
                program["components"] = parts
                dependencies.append(
                    {"ref": program["bom-ref"], "dependsOn": [one["bom-ref"] for one in parts]}
                )
            known[WHOLE if name in programs else OWN_ONLY].append(program["bom-ref"])
            file["components"] = [program]
        listed.append(file)
    body: JSON = {
        "$schema": SCHEMA,
        "bomFormat": "CycloneDX",
        "specVersion": CYCLONEDX,
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
            "component": {"bom-ref": facts.program, **own},
        },
        "components": listed,
        "dependencies": dependencies,
        "compositions": [
            {"aggregate": aggregate, "assemblies": refs}
            for aggregate, refs in known.items()
            if refs
        ],
    }
    # A serial number of what it says, where CycloneDX would have a random one.
    said = json.dumps(body, sort_keys=True, ensure_ascii=False, separators=(",", ":"))
    serial = uuid.uuid5(uuid.NAMESPACE_URL, f"sha256:{hashlib.sha256(said.encode()).hexdigest()}")
    top = list(body.items())
    whole = dict(top[:3] + [("serialNumber", f"urn:uuid:{serial}")] + top[3:])
    return (json.dumps(whole, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("dist", type=Path, metavar="DIST", help="the folder of the release's files")
    parser.add_argument(
        "--unsigned", action="store_true", help="of an unsigned release, which has no keyring"
    )


def main(args: argparse.Namespace) -> int:
    facts = project.read()
    dist: Path = args.dist
    try:
        epoch = project.source_date_epoch()
    except project.FactError as error:
        print(f"sbom: {error}", file=sys.stderr)
        return 1
    try:
        with tempfile.TemporaryDirectory() as work:
            data = document(facts, platforms.read(), dist, epoch, Path(work), not args.unsigned)
        files.write_whole(dist / facts.sbom, lambda whole: whole.write_bytes(data))
    except Refused as refused:
        print(f"sbom: {refused}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"sbom: cannot write {dist / facts.sbom}: {error.strerror}", file=sys.stderr)
        return 1
    bom = json.loads(data)
    found = [part for file in bom["components"] for part in file.get("components", [])]
    print(
        f"sbom: {dist / facts.sbom}: {len(bom['components'])} files, {len(found)} programs,"
        f" {sum(len(program.get('components', [])) for program in found)} Debian packages in them"
    )
    return 0
