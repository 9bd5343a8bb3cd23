from __future__ import annotations

import shutil
from datetime import datetime, timezone
from pathlib import Path

import pytest

from releng import new_version
from releng.lib import ROOT

FILES = ("CMakeLists.txt", "debian/changelog", "debian/control", "man/feet_to_inches.1", "NEWS.md")


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    for name in FILES:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(ROOT / name, tmp_path / name)
    return tmp_path


def contents(tree: Path) -> dict[str, str]:
    return {name: (tree / name).read_text() for name in FILES}


@pytest.mark.stage("release")
@pytest.mark.needs("dch")
def test_a_new_version_is_set_in_every_file_that_holds_it(tree: Path) -> None:
    before = contents(tree)
    facts = new_version.set_version("1.1.0", tree)
    day = datetime.fromtimestamp(facts.epoch, timezone.utc)
    assert (facts.version, facts.changelog_version) == ("1.1.0", "1.1.0")
    after = contents(tree)
    assert after["debian/changelog"].endswith(before["debian/changelog"])
    assert after["debian/changelog"].startswith("feet-to-inches (1.1.0) unstable; urgency=medium\n")
    page = after["man/feet_to_inches.1"].splitlines()
    assert f".Dd {day:%B} {day.day}, {day.year}" in page and ".Os feet_to_inches 1.1.0" in page
    assert after["NEWS.md"].startswith(
        f"# feet_to_inches news\n\n## 1.1.0 ({day:%Y-%m-%d})\n\n## 1.0.0"
    )
    assert "    VERSION 1.1.0\n" in after["CMakeLists.txt"]


@pytest.mark.parametrize(
    "wanted, said",
    [("1.1", "no version of the form X.Y.Z"), ("1.0.0", "not after 1.0.0"), ("0.9.9", "not after")],
)
def test_a_version_that_is_no_step_forward_is_refused(tree: Path, wanted: str, said: str) -> None:
    before = contents(tree)
    with pytest.raises(new_version.VersionError, match=said):
        new_version.set_version(wanted, tree)
    assert contents(tree) == before


def test_a_file_without_its_line_leaves_every_file_as_it_was(tree: Path) -> None:
    (tree / "NEWS.md").write_text("no title here\n")
    before = contents(tree)
    with pytest.raises(new_version.VersionError, match="NEWS.md: not one line matches"):
        new_version.set_version("1.1.0", tree)
    assert contents(tree) == before
