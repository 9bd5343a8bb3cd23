"""Set a new version in every file that holds it.

In one step: set in each file whose format demands it, and read from those
by everything else (releng.lib.project).

  releng/__main__.py new-version X.Y.Z

- CMakeLists.txt: project(VERSION);
- debian/changelog: a new entry by dch, at this moment, which is the time of
  every file of the release, with the previous entry's maintainer;
- the man page: .Os, and .Dd, the date of that entry;
- NEWS.md: a heading for the version and that date, for the entry's text.

Every file is looked at before any is changed, so that one that cannot be
changed leaves all as they were.
"""

from __future__ import annotations

import argparse
import re
import subprocess
from datetime import datetime, timezone
from pathlib import Path

from releng.lib import ROOT, files, project

VERSION = re.compile(r"[0-9]+\.[0-9]+\.[0-9]+")
# Each file, and the one line in it that carries the version or its date.
EDITS = (
    ("CMakeLists.txt", r"^(project\([^)]*\bVERSION\s+)[0-9.]+", r"\g<1>{version}"),
    ("man/feet_to_inches.1", r"^\.Os (\S+) .*$", r".Os \g<1> {version}"),
    ("man/feet_to_inches.1", r"^\.Dd .*$", ".Dd {day:%B} {day.day}, {day.year}"),
    ("NEWS.md", r"^(# .*\n\n)", r"\g<1>## {version} ({day:%Y-%m-%d})\n\n"),
)


class VersionError(ValueError):
    pass


def set_version(version: str, root: Path = ROOT) -> project.Facts:
    if not VERSION.fullmatch(version):
        raise VersionError(f"{version!r} is no version of the form X.Y.Z")
    before = project.read(root)
    if tuple(map(int, version.split("."))) <= tuple(map(int, before.version.split("."))):
        raise VersionError(f"{version} is not after {before.version}")
    texts = {name: (root / name).read_text(encoding="utf-8") for name, _, _ in EDITS}
    for name, pattern, _ in EDITS:
        if len(re.findall(pattern, texts[name], re.MULTILINE)) != 1:
            raise VersionError(f"{root / name}: not one line matches {pattern!r}")

    dch = subprocess.run(
        ["dch", "--maintmaint", "--newversion", version, "--distribution", "unstable"]
        + ["--force-distribution", f"New version {version}."],
        cwd=root,
        capture_output=True,
        text=True,
    )
    if dch.returncode != 0:
        raise VersionError(f"dch failed: {dch.stderr.strip()}")
    day = datetime.fromtimestamp(project.read(root).epoch, timezone.utc)

    for name, pattern, replacement in EDITS:
        new = replacement.format(version=version, day=day)
        texts[name] = re.sub(pattern, new, texts[name], count=1, flags=re.MULTILINE)
    for name, text in texts.items():
        files.write_whole(root / name, lambda part: part.write_text(text, encoding="utf-8"))
    return project.read(root)


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("version", help="X.Y.Z, after the current one")


def main(args: argparse.Namespace) -> int:
    facts = set_version(args.version)
    print(f"{facts.package} {facts.version}, at {facts.epoch}: now write NEWS.md's entry")
    return 0
