"""Validates the release's bill of materials with Debian 13's CycloneDX validator.

DIST/feet_to_inches-VERSION.cdx.json, against CycloneDX's JSON schema of
its version, by python3-cyclonedx-lib's JsonStrictValidator, in a
throwaway testbed of Debian 13 (packaging/debian-qa run), which installs it
with apt-get: sbom-testbed.sh and sbom_validate.py, beside this file, are
what runs there. Needs what debian-qa run needs. What the document says,
check-release holds to the release's files (faults(), here).

  check-sbom [DIST]   (packaging/check-sbom; DIST defaults to build/dist)
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any

from releng.check import licenses as held
from releng.lib import ROOT, files, platforms, project
from releng.make import embedded_licenses, sbom

HERE = Path(__file__).resolve().parent
# The Debian whose python3-cyclonedx-lib (9.1) knows CycloneDX 1.6.
VALIDATOR_DEBIAN = 13


def say(text: str) -> None:
    print(f"check-sbom: {text}", file=sys.stderr, flush=True)


# A document of another shape is a fault to name, not a reason to stop:
# what is not of the shape looked for reads as empty.
def _list(value: object) -> list[Any]:
    return value if isinstance(value, list) else []


def _dicts(value: object) -> list[dict[str, Any]]:
    return [one for one in _list(value) if isinstance(one, dict)]


def _dict(value: object) -> dict[str, Any]:
    return value if isinstance(value, dict) else {}


def _parts(name: str, parts: list[Any], text: str, debian: int) -> list[str]:
    """What is wrong with the parts listed in the program of NAME, against
    the packages that its licenses file TEXT names, one line each."""
    found: list[str] = []
    wanted = held.listed(text)
    by_name = {str(one.get("name")): one for one in parts if isinstance(one, dict)}
    named: dict[str, tuple[str, str, str | None]] = {}
    for described, source in wanted.items():
        package, version, arch = described.replace("(", "").replace(")", "").split(" ")
        named[package] = (version, arch, source)
    for package in sorted(set(named) - set(by_name)):
        found.append(f"{name}: it does not list {package}, which its licenses name")
    for package in sorted(set(by_name) - set(named)):
        found.append(f"{name}: it lists {package}, which its licenses do not name")
    if len(by_name) != len(parts):
        found.append(f"{name}: it lists a package of its program twice, or one unnamed")
    for package, (version, arch, source) in named.items():
        one = by_name.get(package)
        if one is None:
            continue
        source_name, source_version = (source or "? ?").split(" ")
        expected = {
            "version": version,
            "purl": sbom.purl(package, version, arch, debian),
            "licenses": sbom.licensed(embedded_licenses.spdx(package) or "an unknown license"),
            "pedigree": {
                "ancestors": [
                    {
                        "type": "library",
                        "name": source_name,
                        "version": source_version,
                        "purl": sbom.purl(source_name, source_version, "source", debian),
                    }
                ]
            },
        }
        for field, value in expected.items():
            if one.get(field) != value:
                said = json.dumps(one.get(field))
                found.append(f"{name}: {package}'s {field} is {said}, not {json.dumps(value)}")
    return found


def faults(
    dist: Path,
    facts: project.Facts,
    rows: list[platforms.Platform],
    work: Path,
    signed: bool = True,
) -> list[str]:
    """What is wrong with the bill of materials in DIST, one line each: each
    other release file listed with its SHA-256, each program in the files
    that hold one, and in each program the Debian packages that its licenses
    file names, which check-licenses holds to a link of its own."""
    path = dist / facts.sbom
    try:
        bom = json.loads(path.read_bytes())
    except (OSError, ValueError) as error:
        return [f"{path} cannot be read as JSON: {error}"]
    if not isinstance(bom, dict):
        return [f"{path} is no CycloneDX document"]
    found: list[str] = []
    if (bom.get("bomFormat"), bom.get("specVersion")) != ("CycloneDX", sbom.CYCLONEDX):
        found.append(f"it is not CycloneDX {sbom.CYCLONEDX}")
    metadata = _dict(bom.get("metadata"))
    if metadata.get("timestamp") != sbom.timestamp(facts.epoch):
        found.append(
            f"its time is {metadata.get('timestamp')}, not the changelog's,"
            f" {sbom.timestamp(facts.epoch)}"
        )
    subject = _dict(metadata.get("component"))
    if (subject.get("name"), subject.get("version")) != (facts.program, facts.version):
        found.append(f"it is not of {facts.program} {facts.version}")

    wanted = [name for name in facts.release_files(rows, signed) if name != facts.sbom]
    components = _dicts(bom.get("components"))
    if len(components) != len(_list(bom.get("components"))):
        found.append("it lists something that is no component")
    names = [str(one.get("name")) for one in components]
    found += [f"it does not list {name}" for name in wanted if name not in names]
    found += [f"it lists {name}, which is no release file" for name in names if name not in wanted]
    found += [f"it lists {name} twice" for name in sorted(set(names)) if names.count(name) > 1]

    programs = held.with_programs(facts, rows)
    debs = {facts.deb(row.name) for row in platforms.with_files("deb", rows)}
    debian = {row.name: row.gcc for row in rows}
    own = {"type": "application", "name": facts.program, "version": facts.version}
    said_of: dict[str, str] = {}
    for composition in _dicts(bom.get("compositions")):
        for ref in _list(composition.get("assemblies")):
            said_of[str(ref)] = str(composition.get("aggregate"))
    depends = {str(one.get("ref")): one.get("dependsOn") for one in _dicts(bom.get("dependencies"))}
    for file in components:
        name = str(file.get("name"))
        if name not in wanted:
            continue
        try:
            digest: str | None = files.sha256(dist / name)
        except OSError:
            digest = None  # a file it lists that cannot be read matches no sum
        if file.get("hashes") != [{"alg": "SHA-256", "content": digest}]:
            found.append(f"{name}: its SHA-256 is not the file's")
        inside = _list(file.get("components"))
        if name not in programs and name not in debs:
            if inside:
                found.append(f"{name}: it lists what the file holds, which is no program")
            continue
        program = inside[0] if len(inside) == 1 and isinstance(inside[0], dict) else {}
        if {key: program.get(key) for key in own} != own or program.get(
            "licenses"
        ) != sbom.licensed(sbom.LICENSE):
            found.append(
                f"{name}: it does not list {facts.program} {facts.version} ({sbom.LICENSE}) alone in it"
            )
            continue
        parts = _list(program.get("components"))
        ref = str(program.get("bom-ref"))
        if name in debs:
            if parts:
                found.append(f"{name}: it lists packages in the .deb's program, which holds none")
            if said_of.get(ref) != sbom.OWN_ONLY:
                found.append(f"{name}: it does not say that its program's parts are not listed")
            continue
        text = held.license_text(dist, name, work)
        if text is None:
            found.append(f"{name}: the file holds no THIRD-PARTY-LICENSES to hold it to")
            continue
        found += _parts(name, parts, text.decode("utf-8", "replace"), debian[programs[name]])
        if depends.get(ref) != [one.get("bom-ref") for one in parts if isinstance(one, dict)]:
            found.append(f"{name}: it does not say that the program depends on its packages")
        if said_of.get(ref) != sbom.WHOLE:
            found.append(f"{name}: it does not say that its program's packages are all listed")
    return found


def validate(path: Path, folder: Path) -> int:
    """The validator's status on the document at PATH, its words on stdout;
    run with a copy in FOLDER, which the testbed sees."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    shutil.copy(path, folder / path.name)
    for tool in "sbom-testbed.sh", "sbom_validate.py":
        shutil.copy(HERE / tool, folder)
    command = [str(ROOT / "packaging" / "debian-qa"), "run", str(folder)]
    command += ["sh", "/work/sbom-testbed.sh", path.name, sbom.CYCLONEDX]
    release = platforms.CODENAMES[VALIDATOR_DEBIAN]
    return subprocess.run(command, env={**os.environ, "DEBIAN_QA_RELEASE": release}).returncode


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "dist", nargs="?", type=Path, default=ROOT / "build" / "dist", metavar="DIST"
    )


def main(args: argparse.Namespace) -> int:
    path: Path = args.dist / project.read().sbom
    if not path.is_file():
        say(f"{path} is missing")
        return 1
    needs = [str(ROOT / "packaging" / "debian-qa"), "needs", "run"]
    if subprocess.run(needs, stdout=sys.stderr).returncode != 0:
        say("debian-qa run, which this uses, lacks the above")
        return 1
    if validate(path, ROOT / "build" / "check-sbom") != 0:
        say(f"{path} is not valid CycloneDX {sbom.CYCLONEDX}, by the validator above")
        return 1
    say("all good")
    return 0
