"""check-reproducible's testbeds: from the release's cache, or, asked, made
afresh in its scratch folder, so that a tarball replaced in the cache cannot
be in both builds and pass unseen. A stand-in reprotest reports the folder
the builds were given."""

from __future__ import annotations

import argparse
import os
import tempfile
from pathlib import Path

import pytest

from releng.check import reproducible
from releng.tests.harness import git

STANDINS = Path(__file__).parent / "standins"


@pytest.mark.parametrize("own", [False, True])
def test_testbeds_made_afresh_only_when_asked(
    own: bool, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "README").write_text("a tree to clone\n")
    git(tree, "init", "-q")
    git(tree, "add", "README")
    git(tree, "commit", "-q", "-m", "a tree")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    shared = tmp_path / "cache"
    seen = tmp_path / "seen"
    monkeypatch.setattr(reproducible, "ROOT", tree)
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    monkeypatch.setenv("PATH", f"{STANDINS}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("DEBIAN_QA_CACHE", str(shared))
    monkeypatch.setenv("STANDIN_SEEN", str(seen))
    args = argparse.Namespace(keep=None, unsigned=True, own_testbeds=own)

    assert reproducible.main(args) == 1
    given = Path(seen.read_text().strip())
    if own:
        assert given.parent.parent == scratch and given.name == "testbeds"
    else:
        assert given == shared
    assert list(scratch.iterdir()) == [], "the scratch folder is left behind"
