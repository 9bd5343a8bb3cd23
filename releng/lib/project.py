"""The project's facts: its names, its version and the time of its newest
changelog entry, each read from the one file a format demands it in, and
every release file's name derived from them."""

from __future__ import annotations

import os
import re
from collections.abc import Mapping
from dataclasses import dataclass
from email.utils import parsedate_to_datetime
from pathlib import Path

from releng.lib import ROOT, platforms

PROGRAM = "feet_to_inches"


class FactError(ValueError):
    """A fact that its file does not give, or gives in two ways."""


@dataclass(frozen=True)
class Facts:
    root: Path
    package: str  # Debian's source and binary package
    version: str  # project(VERSION)
    changelog_version: str
    epoch: int  # the newest changelog entry's time: every release file's time
    distribution: str = "unstable"  # the newest changelog entry's

    @property
    def program(self) -> str:
        return PROGRAM

    @property
    def source_tarball(self) -> str:
        return f"{PROGRAM}-{self.version}.tar.gz"

    def deb(self, arch: str, dbgsym: bool = False) -> str:
        package = f"{self.package}-dbgsym" if dbgsym else self.package
        return f"{package}_{self.changelog_version}_{arch}.deb"

    @property
    def keyring_package(self) -> str:
        """The package of the key and the apt source of the release's apt repository."""
        return f"{self.package}-archive-keyring"

    @property
    def keyring(self) -> str:
        return f"{self.keyring_package}_{self.changelog_version}_all.deb"

    def static_tarball(self, arch: str) -> str:
        return f"{PROGRAM}-{self.version}-linux-{arch}.tar.gz"

    def rpm(self, row: platforms.Platform) -> str:
        """The RPM of a platform's static program, as rpmbuild names it."""
        return f"{self.package}-{self.version}-1.{row.rpm_arch}.rpm"

    def windows(self, platform: str, kind: str) -> str:
        return f"{PROGRAM}-{self.version}-{platform}.{kind}"

    @property
    def sbom(self) -> str:
        """The bill of materials of the release's other files, in CycloneDX's JSON."""
        return f"{PROGRAM}-{self.version}.cdx.json"

    def release_files(
        self, rows: list[platforms.Platform] | None = None, signed: bool = True
    ) -> list[str]:
        """Every file a release publishes, in the order SHA256SUMS lists them:
        last the bill of materials, which lists the others. The keyring
        package is a signed release's: an unsigned one has no repository."""
        rows = platforms.read() if rows is None else rows
        names = [self.source_tarball]
        for row in platforms.with_files("deb", rows):
            names += [self.deb(row.name), self.deb(row.name, dbgsym=True)]
        names += [self.keyring] if signed else []
        names += [self.static_tarball(row.name) for row in platforms.with_files("static", rows)]
        names += [self.rpm(row) for row in platforms.with_files("rpm", rows)]
        for kind in "msi", "zip":
            names += [self.windows(row.name, kind) for row in platforms.with_files(kind, rows)]
        return names + [self.sbom]


def cmake_version(text: str) -> str:
    """VERSION in the project() call of a CMakeLists.txt."""
    call = re.search(r"^project\(([^)]*)\)", text, re.MULTILINE)
    version = call and re.search(r"\bVERSION\s+([0-9]+(?:\.[0-9]+)*)\b", call.group(1))
    if not version:
        raise FactError("CMakeLists.txt's project() gives no VERSION")
    return version.group(1)


def read(root: Path = ROOT) -> Facts:
    # Here, not at the top: the commands that need no fact answer without python3-debian.
    from debian.changelog import Changelog

    version = cmake_version((root / "CMakeLists.txt").read_text(encoding="utf-8"))
    with open(root / "debian" / "changelog", encoding="utf-8") as file:
        changelog = Changelog(file, max_blocks=1, strict=True)
    if changelog.package is None or changelog.date is None:
        raise FactError("debian/changelog's newest entry has no package or no date")
    return Facts(
        root=root,
        package=changelog.package,
        version=version,
        changelog_version=str(changelog.version),
        epoch=int(parsedate_to_datetime(changelog.date).timestamp()),
        distribution=changelog.distributions,
    )


def source_date_epoch(environ: Mapping[str, str] = os.environ, root: Path = ROOT) -> int:
    """SOURCE_DATE_EPOCH, or else the time of debian/changelog's newest entry,
    as dpkg-buildpackage takes it: the time of every release file."""
    given = environ.get("SOURCE_DATE_EPOCH", "")
    if not given:
        try:
            return read(root).epoch
        except (OSError, ValueError, ImportError) as error:
            raise FactError(
                f"cannot read the time of debian/changelog's newest entry ({error});"
                " set SOURCE_DATE_EPOCH"
            ) from error
    if not re.fullmatch(r"[0-9]+", given):
        raise FactError(f"SOURCE_DATE_EPOCH={given} is no number of seconds")
    return int(given)
