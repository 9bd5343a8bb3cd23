"""The apt repository that apt-repository makes: its suites, its indexes and
Release files, the same bytes from the same .debs, a later version beside
the first; and the committed apt source, its address and its suites."""

from __future__ import annotations

import dataclasses
import shutil
from pathlib import Path

import pytest

from releng.lib import files
from releng.make import apt_repository
from releng.tests.small_release import VERSION, Made, make


@pytest.fixture
def made(tmp_path: Path, table: Path) -> Made:
    # The small release's amd64 and arm64, and riscv64 of Debian 13 alone.
    table.write_text(
        "riscv64  riscv64-linux-gnu  riscv64  plain  13  deb,static  12\n", encoding="utf-8"
    )
    return make(tmp_path, table)


def debs(made: Made, version: str = VERSION) -> list[Path]:
    return [
        made.deb("amd64", version=version),
        made.deb("arm64", version=version),
        made.deb("riscv64", version=version),
        made.keyring(b"a key"),
    ]


def tree(folder: Path) -> dict[str, bytes]:
    return {
        str(path.relative_to(folder)): path.read_bytes()
        for path in sorted(folder.rglob("*"))
        if path.is_file()
    }


pytestmark = pytest.mark.needs("dpkg-deb", "apt-ftparchive")


def test_each_debian_release_is_a_suite_of_its_architectures(made: Made) -> None:
    apt_repository.make(debs(made), made.apt, made.facts, made.rows)
    suites = {suite.codename: suite.architectures for suite in apt_repository.suites(made.rows)}
    # In the table's order.
    assert suites == {"bookworm": ["amd64", "arm64"], "trixie": ["riscv64", "amd64", "arm64"]}
    release = (made.apt / "dists/trixie/Release").read_text()
    for line in (
        "Suite: trixie",
        "Codename: trixie",
        "Architectures: riscv64 amd64 arm64",
        "Components: main",
        # debian/changelog's time, not the clock's.
        "Date: Sun, 20 Dec 2026 06:00:00 UTC",
    ):
        assert line in release.splitlines()
    assert "MD5Sum:" not in release and "SHA1:" not in release
    riscv64 = (made.apt / "dists/trixie/main/binary-riscv64/Packages").read_text()
    assert f"Filename: pool/main/f/feet-to-inches/feet-to-inches_{VERSION}_riscv64.deb" in riscv64
    # The keyring, of architecture all, in every architecture's index.
    assert "Package: feet-to-inches-archive-keyring" in riscv64
    assert not (made.apt / "dists/bookworm/main/binary-riscv64").exists()
    assert apt_repository.faults(made.apt, made.dist, made.facts, made.rows) == []


def test_the_same_debs_give_the_same_bytes_whatever_their_folder_s_order(
    made: Made, tmp_path: Path
) -> None:
    given = debs(made)
    apt_repository.make(given, made.apt, made.facts, made.rows)
    # Another folder, its files made in the other order.
    other = tmp_path / "other"
    other.mkdir()
    for deb in reversed(given):
        shutil.copy(deb, other / deb.name)
    again = tmp_path / "again"
    apt_repository.make([other / deb.name for deb in given], again, made.facts, made.rows)
    assert tree(again) == tree(made.apt)


def test_a_later_version_is_published_beside_the_first(made: Made, tmp_path: Path) -> None:
    first = debs(made)
    kept = tmp_path / "first"
    kept.mkdir()
    for deb in first:
        shutil.move(deb, kept / deb.name)
    shutil.rmtree(made.dist.parent / "stage")
    facts = dataclasses.replace(made.facts, changelog_version=f"{VERSION}+1")
    later = []
    for deb in debs(made, version=f"{VERSION}+1"):
        later.append(deb.with_name(deb.name.replace(VERSION, facts.changelog_version)))
        deb.rename(later[-1])
    apt_repository.make([kept / deb.name for deb in first] + later, made.apt, facts, made.rows)
    index = (made.apt / "dists/bookworm/main/binary-amd64/Packages").read_text()
    assert f"Version: {VERSION}\n" in index and f"Version: {VERSION}+1\n" in index
    # The Release is made again, of the new indexes.
    suite = made.apt / "dists/bookworm"
    from debian.deb822 import Release

    for entry in Release((suite / "Release").read_text())["SHA256"]:
        path = suite / entry["name"]
        assert (files.sha256(path), path.stat().st_size) == (entry["sha256"], int(entry["size"]))


@pytest.mark.parametrize(
    "uris, address",
    [
        (["https://example.org/feet-to-inches/apt"], "https://example.org/feet-to-inches/apt"),
        (["http://127.0.0.1:8080/apt/", "http://127.0.0.1:8080/apt/"], "http://127.0.0.1:8080/apt"),
        (["file:/srv/apt"], "file:/srv/apt"),
        (["http://127.0.0.1:65535/apt"], "http://127.0.0.1:65535/apt"),
        (["file:/"], None),
        (["file:"], None),
        (["http://127.0.0.1:99999/apt"], None),
        (["http://127.0.0.1:0/apt"], None),
        (["https://example.org/apt|reboot"], None),
        (["https://example.org/apt$(reboot)"], None),
        (["https://example.org/a pt"], None),
        (["ftp://example.org/apt"], None),
        (["https://example.org/apt", "https://example.org/other"], None),
        ([], None),
    ],
)
def test_the_committed_address_is_one_address_and_nothing_else(
    tmp_path: Path, uris: list[str], address: str | None
) -> None:
    sources = tmp_path / apt_repository.SOURCES
    sources.parent.mkdir()
    sources.write_text("".join(f"Types: deb\nURIs: {uri}\n\n" for uri in uris))
    if address is not None:
        assert apt_repository.address(tmp_path) == address
    else:
        with pytest.raises(apt_repository.Refused, match=f"^{apt_repository.SOURCES} names "):
            apt_repository.address(tmp_path)


def test_the_committed_apt_source_is_the_table_s_at_its_address() -> None:
    """The keyring's apt source, which the release publishes as the tree commits it."""
    assert apt_repository.apt_source_fault() is None
    assert apt_repository.address() == "https://feet-to-inches.example.org/apt"


def test_an_apt_source_not_the_table_s_is_named_with_what_it_should_read(
    made: Made, tmp_path: Path
) -> None:
    sources = made.tree / apt_repository.SOURCES
    good = sources.read_text()
    sources.write_text(good.replace("riscv64", "riscv64 mipsel"))
    fault = apt_repository.apt_source_fault(made.tree, made.rows)
    assert fault is not None and fault.endswith(f"it should read:\n{good}")


def test_a_suite_is_valid_for_a_stated_time_from_the_changelog_s(made: Made) -> None:
    """Not from the clock, which apt-ftparchive's own ValidTime counts from:
    the same bytes whenever it is made, and a replayed old copy refused."""
    from email.utils import parsedate_to_datetime

    apt_repository.make(debs(made), made.apt, made.facts, made.rows)
    for suite in apt_repository.suites(made.rows):
        release = (made.apt / "dists" / suite.codename / "Release").read_text()
        fields = dict(line.split(": ", 1) for line in release.splitlines() if ": " in line)
        date, until = (parsedate_to_datetime(fields[name]) for name in ("Date", "Valid-Until"))
        assert date.timestamp() == made.facts.epoch
        assert (until - date).total_seconds() == apt_repository.VALID_FOR == 365 * 86400
        assert release.index("Date: ") < release.index("Valid-Until: ") < release.index("SHA256:")
