"""The release's own handling of what went wrong before: a failed release
and the last good one, and the clone's git settings."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

from releng.lib import ROOT, project, steps
from releng.make import release


FACTS = project.Facts(ROOT, "feet-to-inches", "1.0.0", "1.0.0", 0)


@pytest.fixture
def stage(tmp_path: Path) -> Path:
    """A stand-in release's files: each whole as its kind needs, but tiny."""
    from releng.tests.test_files import deb, tar_gz, zip_file

    stage = tmp_path / "stage"
    stage.mkdir()
    for name in FACTS.release_files():
        if name.endswith(".tar.gz"):
            tar_gz(stage / name)
        elif name.endswith(".zip"):
            zip_file(stage / name)
        elif name.endswith(".deb"):
            deb(stage / name)
        elif name.endswith(".json"):
            (stage / name).write_text("{}\n")
        else:
            (stage / name).write_bytes(b"msi")
        shutil.rmtree(stage / "tree", ignore_errors=True)  # what deb() builds from
    return stage


@pytest.mark.needs("dpkg-deb", "olefile")
def test_a_release_that_is_not_whole_leaves_the_last_good_one(stage: Path, tmp_path: Path) -> None:
    dist = tmp_path / "dist"
    dist.mkdir()
    (dist / "SHA256SUMS").write_text("the last good release\n")
    (stage / FACTS.static_tarball("arm64")).unlink()
    with pytest.raises(release.Refused) as refused:
        release.publish(stage, FACTS, dist)
    assert f"missing: {FACTS.static_tarball('arm64')}" in refused.value.lines
    assert sorted(path.name for path in tmp_path.iterdir()) == ["dist", "stage"]
    assert (dist / "SHA256SUMS").read_text() == "the last good release\n"


def git(repo: Path, *words: str) -> None:
    subprocess.run(["git", "-C", repo, *words], check=True, capture_output=True)


@pytest.mark.needs("git")
def test_the_source_tarball_is_the_commit_s_bytes_whatever_the_clone_s_settings(
    tmp_path: Path,
) -> None:
    import tarfile

    clone = tmp_path / "clone"
    clone.mkdir()
    git(clone, "init", "-q")
    (clone / "run.sh").write_bytes(b"#!/bin/sh\necho made\n")
    git(clone, "add", "run.sh")
    git(clone, "-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-qm", "one")
    # What made the tarball differ, and a later step fail on bash\r.
    git(clone, "config", "core.autocrlf", "true")
    (clone / ".git" / "info" / "attributes").write_text("* text eol=crlf\n")
    runner = steps.Runner(tmp_path, tmp_path / "scratch", lambda _: None)
    tarball = tmp_path / "source.tar.gz"
    runner.run("source", release.source_archive(clone, "top/", tarball))
    with tarfile.open(tarball) as archive:
        member = archive.extractfile("top/run.sh")
        assert member is not None and member.read() == b"#!/bin/sh\necho made\n"
