from __future__ import annotations

import shutil
from pathlib import Path

import pytest

from releng.lib import ROOT
from releng.tests.harness import git

# What a clone must check out byte for byte: a script, which CR LF stops at
# its first line; a text that Windows reads as it stands, with CR LF; a
# binary file holding CR LF.
COMMITTED = {
    "release": b"#!/bin/sh\nexec true\n",
    "README.txt": b"For Windows\r\n",
    "key.pgp": b"\x99\x01\r\n\x00\x04",
}


@pytest.fixture
def origin(tmp_path: Path) -> Path:
    """A repository of those files and the tree's .gitattributes, the
    Windows text named in it as the tree's header says, committed with no
    conversion."""
    where = tmp_path / "origin"
    where.mkdir()
    git(where, "init", "-q")
    for name, data in COMMITTED.items():
        (where / name).write_bytes(data)
    shutil.copy(ROOT / ".gitattributes", where)
    with open(where / ".gitattributes", "a", encoding="utf-8") as attributes:
        attributes.write("README.txt -text\n")
    git(where, "-c", "core.autocrlf=false", "add", "-A")
    git(where, "commit", "-q", "-m", "files")
    return where


@pytest.mark.parametrize("setting", ["core.autocrlf=true", "core.autocrlf=input", "core.eol=crlf"])
def test_a_clone_holds_the_committed_bytes_whatever_its_line_end_settings(
    origin: Path, tmp_path: Path, setting: str
) -> None:
    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", "-c", setting, str(origin), str(clone))
    assert {name: (clone / name).read_bytes() for name in COMMITTED} == COMMITTED


def test_without_the_attributes_such_a_clone_breaks_the_script(
    origin: Path, tmp_path: Path
) -> None:
    git(origin, "rm", "-q", ".gitattributes")
    git(origin, "commit", "-q", "-m", "no attributes")
    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", "-c", "core.autocrlf=true", str(origin), str(clone))
    assert (clone / "release").read_bytes() == b"#!/bin/sh\r\nexec true\r\n"


def test_every_tracked_file_is_covered_and_none_but_a_kept_one_has_cr_lf() -> None:
    # Each line: i/EOL w/EOL attr/ATTRIBUTES, a tab, the path.
    for line in git(ROOT, "ls-files", "--eol").decode().splitlines():
        facts, path = line.split("\t", 1)
        index, _, attributes = facts.split(maxsplit=2)
        assert attributes.strip() != "attr/", f"{path}: no line-end attribute"
        if index in ("i/crlf", "i/mixed"):
            assert "-text" in attributes, f"{path}: committed with CR LF, but not kept so"
