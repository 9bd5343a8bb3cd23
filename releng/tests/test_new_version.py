from __future__ import annotations

import re
import shutil
from datetime import datetime, timezone
from pathlib import Path

import pytest

from releng import new_version
from releng.lib import ROOT, project

FILES = ("CMakeLists.txt", "debian/changelog", "debian/control", "man/feet_to_inches.1", "NEWS.md")


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    for name in FILES:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(ROOT / name, tmp_path / name)
    return tmp_path


def contents(tree: Path) -> dict[str, str]:
    return {name: (tree / name).read_text() for name in FILES}


def next_minor(tree: Path) -> str:
    """The version after the tree's own, as its next minor release would be."""
    major, minor, _ = project.read(tree).version.split(".")
    return f"{major}.{int(minor) + 1}.0"


@pytest.mark.stage("release")
@pytest.mark.needs("dch")
def test_a_new_version_is_set_in_every_file_that_holds_it(tree: Path) -> None:
    before = contents(tree)
    current = project.read(tree).version
    wanted = next_minor(tree)
    facts = new_version.set_version(wanted, tree)
    day = datetime.fromtimestamp(facts.epoch, timezone.utc)
    assert (facts.version, facts.changelog_version) == (wanted, wanted)
    now = contents(tree)
    assert now["debian/changelog"].endswith(before["debian/changelog"])
    assert now["debian/changelog"].startswith(
        f"feet-to-inches ({wanted}) unstable; urgency=medium\n"
    )
    page = now["man/feet_to_inches.1"].splitlines()
    assert f".Dd {day:%B} {day.day}, {day.year}" in page and f".Os feet_to_inches {wanted}" in page
    assert now["NEWS.md"].startswith(
        f"# feet_to_inches news\n\n## {wanted} ({day:%Y-%m-%d})\n\n## {current}"
    )
    assert f"    VERSION {wanted}\n" in now["CMakeLists.txt"]


@pytest.mark.parametrize(
    "wanted, said",
    [
        ("{major}.{minor}", "no version of the form X.Y.Z"),
        ("{current}", "{current} is not after {current}"),
        ("0.0.0", "0.0.0 is not after {current}"),
    ],
)
def test_a_version_that_is_no_step_forward_is_refused(tree: Path, wanted: str, said: str) -> None:
    current = project.read(tree).version
    major, minor, _ = current.split(".")
    words = {"current": current, "major": major, "minor": minor}
    before = contents(tree)
    with pytest.raises(new_version.VersionError, match=re.escape(said.format(**words))):
        new_version.set_version(wanted.format(**words), tree)
    assert contents(tree) == before


def test_a_file_without_its_line_leaves_every_file_as_it_was(tree: Path) -> None:
    (tree / "NEWS.md").write_text("no title here\n")
    before = contents(tree)
    with pytest.raises(new_version.VersionError, match="NEWS.md: not one line matches"):
        new_version.set_version(next_minor(tree), tree)
    assert contents(tree) == before
