"""packaging/linux-static as packaging/release runs it: in the tree as the
source tarball holds it, with no .git, where it takes debian/changelog's time
for every entry when SOURCE_DATE_EPOCH is not set; and on a full disk, where
it fails saying why and leaves nothing in DIST. Each builds amd64 alone."""

from __future__ import annotations

import os
import shutil
import subprocess
import tarfile
from collections.abc import Iterator
from pathlib import Path

import pytest

from releng.lib import ROOT, project

# The builds, and root for the small tmpfs that stands for a full disk.
pytestmark = [
    pytest.mark.stage("dist"),
    pytest.mark.needs("root", "git", "cmake", "dpkg-parsechangelog"),
]
# Only a build that hangs takes this long; none is judged by its time.
HANG = 900


@pytest.fixture(scope="module")
def tree(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The tracked files as they are now, as the source tarball would hold them."""
    tree = tmp_path_factory.mktemp("tree")
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True, capture_output=True)
    for name in filter(None, listed.stdout.decode().split("\0")):
        source, target = ROOT / name, tree / name
        if not os.path.lexists(source):
            continue  # deleted, but not yet committed
        target.parent.mkdir(parents=True, exist_ok=True)
        if source.is_symlink():
            target.symlink_to(os.readlink(source))
        else:
            shutil.copy2(source, target)
    assert not (tree / ".git").exists()
    return tree


def linux_static(tree: Path, dist: Path, env: dict[str, str] | None = None) -> tuple[int, str]:
    """Its status, and its stdout and stderr together."""
    done = subprocess.run(
        [tree / "packaging" / "linux-static", dist, "amd64"],
        cwd=tree,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=HANG,
    )
    return done.returncode, done.stdout


def test_without_git_or_source_date_epoch_each_entry_has_the_changelog_s_time(
    tree: Path, tmp_path: Path
) -> None:
    env = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
    status, said = linux_static(tree, tmp_path / "dist", env)
    assert status == 0, said
    facts = project.read()
    with tarfile.open(tmp_path / "dist" / facts.static_tarball("amd64")) as tarball:
        times = {member.mtime for member in tarball.getmembers()}
    assert times == {facts.epoch}


@pytest.fixture
def full_disk(tmp_path: Path) -> Iterator[Path]:
    """A folder on a file system too small for the tarball."""
    full = tmp_path / "full"
    full.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", full], check=True)
    try:
        yield full
    finally:
        subprocess.run(["umount", full], check=True)


def test_on_a_full_disk_it_says_why_and_leaves_nothing(tree: Path, full_disk: Path) -> None:
    status, said = linux_static(tree, full_disk)
    assert status == 1, said
    assert "No space left on device" in said
    assert (
        f"linux-static: cannot write {full_disk}/{project.read().static_tarball('amd64')}" in said
    )
    assert not list(full_disk.iterdir())
