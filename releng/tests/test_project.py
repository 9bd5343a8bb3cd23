from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

from releng.lib import ROOT, platforms, project

CHANGELOG = """\
feet-to-inches (2.1.0) unstable; urgency=medium

  * Newer.

 -- A Developer <a@example.org>  Mon, 21 Dec 2026 07:30:00 +0100

feet-to-inches (1.0.0) unstable; urgency=medium

  * Older.

 -- A Developer <a@example.org>  Sun, 20 Dec 2026 06:00:00 +0000
"""


def tree(at: Path, cmake: str, changelog: str = CHANGELOG) -> Path:
    (at / "debian").mkdir(parents=True)
    (at / "CMakeLists.txt").write_text(cmake, encoding="utf-8")
    (at / "debian" / "changelog").write_text(changelog, encoding="utf-8")
    return at


def test_reads_the_newest_entry_and_the_project_version(tmp_path: Path) -> None:
    facts = project.read(tree(tmp_path, "project(feet_to_inches\n    VERSION 2.1.0\n)\n"))
    assert (facts.package, facts.version, facts.changelog_version) == (
        "feet-to-inches",
        "2.1.0",
        "2.1.0",
    )
    assert facts.epoch == 1797834600  # 06:30 UTC: the entry's zone is taken into account


@pytest.mark.needs("dpkg-parsechangelog")
def test_the_time_is_dpkg_s() -> None:
    said = subprocess.run(
        ["dpkg-parsechangelog", "-l", str(ROOT / "debian" / "changelog"), "-S", "Timestamp"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert project.read().epoch == int(said)


@pytest.mark.parametrize(
    "cmake",
    [
        "project(feet_to_inches LANGUAGES CXX)\n",
        "cmake_minimum_required(VERSION 3.25)\nproject(feet_to_inches)\n",
        "# project(feet_to_inches VERSION 1.0)\n",
    ],
)
def test_refuses_a_project_without_a_version(tmp_path: Path, cmake: str) -> None:
    with pytest.raises(project.FactError, match="gives no VERSION"):
        project.read(tree(tmp_path, cmake))


def test_names_every_release_file_from_the_table(tmp_path: Path) -> None:
    facts = project.read(tree(tmp_path, "project(x VERSION 2.1.0)\n"))
    rows = [
        platforms.Platform(
            "arm64", "aarch64-linux-gnu", "aarch64", "pie", (12,), frozenset({"deb", "static"}), 12
        ),
        platforms.Platform(
            "loong64", "loongarch64-linux-gnu", "loongarch64", "pie", (), frozenset({"static"}), 13
        ),
        platforms.Platform(
            "windows-x64", "x86_64-w64-mingw32", None, None, (), frozenset({"msi", "zip"}), 12
        ),
    ]
    assert facts.release_files(rows) == [
        "feet_to_inches-2.1.0.tar.gz",
        "feet-to-inches_2.1.0_arm64.deb",
        "feet-to-inches-dbgsym_2.1.0_arm64.deb",
        "feet-to-inches-archive-keyring_2.1.0_all.deb",
        "feet_to_inches-2.1.0-linux-arm64.tar.gz",
        "feet_to_inches-2.1.0-linux-loong64.tar.gz",
        "feet_to_inches-2.1.0-windows-x64.msi",
        "feet_to_inches-2.1.0-windows-x64.zip",
        "feet_to_inches-2.1.0.cdx.json",
    ]


@pytest.mark.parametrize(
    "given, wanted",
    [
        ({"SOURCE_DATE_EPOCH": "1700000000"}, 1700000000),
        ({"SOURCE_DATE_EPOCH": "0"}, 0),
        # Unset or empty: the changelog's newest entry's, as dpkg-buildpackage takes it.
        ({}, "changelog"),
        ({"SOURCE_DATE_EPOCH": ""}, "changelog"),
        ({"SOURCE_DATE_EPOCH": "1700000000.5"}, None),
        ({"SOURCE_DATE_EPOCH": "-1"}, None),
        ({"SOURCE_DATE_EPOCH": " 1700000000"}, None),
        ({"SOURCE_DATE_EPOCH": "@1700000000"}, None),
        ({"SOURCE_DATE_EPOCH": "yesterday"}, None),
        ({"SOURCE_DATE_EPOCH": "١٢"}, None),
    ],
)
def test_takes_the_time_of_every_file(given: dict[str, str], wanted: int | str | None) -> None:
    if wanted is None:
        with pytest.raises(project.FactError) as refused:
            project.source_date_epoch(given)
        value = given["SOURCE_DATE_EPOCH"]
        assert str(refused.value) == f"SOURCE_DATE_EPOCH={value} is no number of seconds"
    else:
        assert project.source_date_epoch(given) == (
            project.read().epoch if wanted == "changelog" else wanted
        )


def test_says_to_set_source_date_epoch_without_a_changelog(tmp_path: Path) -> None:
    with pytest.raises(project.FactError, match="; set SOURCE_DATE_EPOCH$"):
        project.source_date_epoch({}, tmp_path)
