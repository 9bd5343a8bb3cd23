"""The dist stage's own steps: the clone that commits CI's key at HEAD's
time and by HEAD's author, and the README's check of each download, which
fails on a damaged file or sums, naming the README's command."""

from __future__ import annotations

import hashlib
import subprocess
from collections.abc import Callable
from pathlib import Path

import pytest

from releng.ci import Failed, dist
from releng.lib import ROOT, signing, steps
from releng.tests.harness import Key, KeyMaker


def git(where: Path, *words: str) -> str:
    return subprocess.run(
        ["git", "-C", str(where), *words], capture_output=True, text=True, check=True
    ).stdout


@pytest.mark.needs("git")
def test_the_clone_commits_the_key_alone_at_head_s_time_by_head_s_author(tmp_path: Path) -> None:
    key = tmp_path / "throwaway.pgp"
    key.write_bytes(b"not the project's key")
    clone = dist.committed_with(key, tmp_path / "clone")
    who = "--format=%an %ae %at %cn %ce %ct"
    head = git(ROOT, "log", "-1", who).split()
    assert git(clone, "log", "-1", who).split() == head
    assert git(clone, "log", "-1", "--format=%ai").endswith("+0000\n")
    assert git(clone, "rev-parse", "HEAD~1") == git(ROOT, "rev-parse", "HEAD")
    changed = git(clone, "diff", "--name-only", "HEAD~1", "HEAD").split()
    assert changed == [signing.PUBLIC_KEY.relative_to(ROOT).as_posix()]
    assert (clone / changed[0]).read_bytes() == key.read_bytes()
    assert git(clone, "status", "--porcelain") == ""


def sums_of(dist_folder: Path, key: Key, tmp_path: Path) -> None:
    """SHA256SUMS of the folder's files, signed by KEY as the release signs it."""
    names = sorted(path.name for path in dist_folder.iterdir())
    lines = [f"{hashlib.sha256((dist_folder / n).read_bytes()).hexdigest()}  {n}\n" for n in names]
    (dist_folder / "SHA256SUMS").write_text("".join(lines))
    (tmp_path / "logs").mkdir()
    (tmp_path / "scratch").mkdir()
    runner = steps.Runner(tmp_path / "logs", tmp_path / "scratch", lambda _: None, shown=0)
    signing.sign(runner, signing.Settings(key.home, key.fingerprint), dist_folder / "SHA256SUMS")


@pytest.mark.needs("gpg", "gpg-agent", "gpgv", "sqv", "sha256sum")
@pytest.mark.parametrize(
    "damage, said",
    [
        (lambda folder: None, None),
        (
            lambda folder: (folder / "b.deb").write_bytes(b"b, changed"),
            f"'{dist.README_SUM_CHECK}' fails b.deb as the README checks it",
        ),
        (
            lambda folder: (folder / "SHA256SUMS").write_text(
                (folder / "SHA256SUMS").read_text() + "\n"
            ),
            f"'{dist.README_SIGNATURE_CHECKS[0]}' fails a.tar.gz",
        ),
    ],
    ids=["whole", "a-file", "the-sums"],
)
def test_each_download_is_checked_as_the_readme_says(
    tmp_path: Path,
    throwaway_key: KeyMaker,
    damage: Callable[[Path], object],
    said: str | None,
) -> None:
    key = throwaway_key()
    folder = tmp_path / "dist"
    folder.mkdir()
    (folder / "a.tar.gz").write_bytes(b"a")
    (folder / "b.deb").write_bytes(b"b")
    sums_of(folder, key, tmp_path)
    damage(folder)
    if said is None:
        dist.sums_as_the_readme_checks(folder, key.public)
        return
    with pytest.raises(Failed) as failed:
        dist.sums_as_the_readme_checks(folder, key.public)
    assert str(failed.value).startswith(said), failed.value
