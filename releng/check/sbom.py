"""Validates the release's bill of materials with Debian 13's CycloneDX validator.

DIST/feet_to_inches-VERSION.cdx.json, against CycloneDX's JSON schema of
its version, by python3-cyclonedx-lib's JsonStrictValidator, in a
throwaway testbed of Debian 13 (packaging/debian-qa run), which installs it
with apt-get: sbom-testbed.sh and sbom_validate.py, beside this file, are
what runs there. Needs what debian-qa run needs. What the document says,
check-release holds to the release's files (faults(), here): it must be,
byte for byte, what sbom makes of them again.

  check-sbom [DIST]   (packaging/check-sbom; DIST defaults to build/dist)
"""

from __future__ import annotations

import argparse
import difflib
import os
import shutil
import subprocess
import sys
from pathlib import Path

from releng.lib import ROOT, platforms, project
from releng.make import sbom

HERE = Path(__file__).resolve().parent
# The Debian whose python3-cyclonedx-lib (9.1) knows CycloneDX 1.6.
VALIDATOR_DEBIAN = 13


def say(text: str) -> None:
    print(f"check-sbom: {text}", file=sys.stderr, flush=True)


def faults(
    dist: Path,
    facts: project.Facts,
    rows: list[platforms.Platform],
    work: Path,
    signed: bool = True,
) -> list[str]:
    """What is wrong with the bill of materials in DIST: a line, then how it
    differs from the one that sbom makes of DIST's other files, at the
    changelog's time; sbom's refusal where it makes none."""
    path = dist / facts.sbom
    try:
        wanted = sbom.document(facts, rows, dist, facts.epoch, work, signed)
    except sbom.Refused as refused:
        return [f"sbom makes none of the release's files: {refused}"]
    try:
        present = path.read_bytes()
    except OSError as error:
        return [f"{path} cannot be read: {error.strerror}"]
    if present == wanted:
        return []
    shown = difflib.unified_diff(
        wanted.decode("utf-8").splitlines(),
        present.decode("utf-8", "replace").splitlines(),
        "as sbom makes it of the release's files",
        str(path),
        lineterm="",
    )
    return [f"{path} is not what sbom makes of the release's files", *list(shown)[:40]]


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
