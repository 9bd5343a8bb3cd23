from __future__ import annotations

import io
import os
import subprocess
import tarfile
import zipfile
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from releng.lib import files


@pytest.fixture
def strict_umask() -> Iterator[None]:
    before = os.umask(0o077)
    yield
    os.umask(before)


def test_a_file_is_written_whole_with_a_release_s_mode(tmp_path: Path, strict_umask: None) -> None:
    target = tmp_path / "SHA256SUMS"
    files.write_whole(target, lambda part: part.write_text("sums\n"))
    assert target.read_text() == "sums\n"
    assert target.stat().st_mode & 0o777 == 0o644
    assert sorted(path.name for path in tmp_path.iterdir()) == ["SHA256SUMS"]


def test_a_failed_write_leaves_the_old_file_and_no_part(tmp_path: Path) -> None:
    target = tmp_path / "SHA256SUMS"
    target.write_text("old\n")

    def half(part: Path) -> None:
        part.write_text("ne")
        raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="No space left"):
        files.write_whole(target, half)
    assert target.read_text() == "old\n"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["SHA256SUMS"]


def tar_gz(path: Path) -> None:
    with tarfile.open(path, "w:gz") as archive:
        payload = os.urandom(64 << 10)  # random, so that gzip cannot shrink it to nothing
        member = tarfile.TarInfo("feet_to_inches-1.0.0/bin/feet_to_inches")
        member.size = len(payload)
        archive.addfile(member, io.BytesIO(payload))


def zip_file(path: Path) -> None:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("feet_to_inches-1.0.0/bin/feet_to_inches.exe", os.urandom(64 << 10))


def deb(path: Path) -> None:
    tree = path.parent / "tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "usr" / "bin").mkdir(parents=True)
    (tree / "usr" / "bin" / "feet_to_inches").write_bytes(os.urandom(64 << 10))
    (tree / "DEBIAN" / "control").write_text(
        "Package: feet-to-inches\nVersion: 1.0.0\nArchitecture: amd64\n"
        "Maintainer: A <a@example.org>\nDescription: test\n"
    )
    subprocess.run(
        ["dpkg-deb", "--root-owner-group", "--build", tree, path], check=True, capture_output=True
    )


def truncated(path: Path) -> None:
    data = path.read_bytes()
    path.write_bytes(data[: len(data) * 2 // 3])


def flipped(path: Path) -> None:
    data = bytearray(path.read_bytes())
    data[len(data) * 2 // 3] ^= 0x01
    path.write_bytes(bytes(data))


MAKERS = [
    pytest.param("feet_to_inches-1.0.0-linux-amd64.tar.gz", tar_gz, id="tar.gz"),
    pytest.param("feet_to_inches-1.0.0-windows-x64.zip", zip_file, id="zip"),
    pytest.param(
        "feet-to-inches_1.0.0_amd64.deb", deb, id="deb", marks=pytest.mark.needs("dpkg-deb")
    ),
]


@pytest.mark.parametrize("name, make", MAKERS)
def test_a_whole_file_passes(tmp_path: Path, name: str, make: Callable[[Path], None]) -> None:
    make(tmp_path / name)
    files.check_whole(tmp_path / name)


@pytest.mark.parametrize("damage", [truncated, flipped])
@pytest.mark.parametrize("name, make", MAKERS)
def test_a_damaged_file_is_told(
    tmp_path: Path, name: str, make: Callable[[Path], None], damage: Callable[[Path], None]
) -> None:
    make(tmp_path / name)
    damage(tmp_path / name)
    with pytest.raises(files.Damaged, match=f"^{tmp_path / name}: "):
        files.check_whole(tmp_path / name)


def test_a_json_document_is_whole_only_to_its_end(tmp_path: Path) -> None:
    # JSON has no checksum: a changed byte inside a string reads as well as
    # the right one, and only a document cut short is told.
    path = tmp_path / "feet_to_inches-1.0.0.cdx.json"
    path.write_text('{"components": [{"name": "feet_to_inches-1.0.0.tar.gz"}]}\n')
    files.check_whole(path)
    truncated(path)
    with pytest.raises(files.Damaged, match=f"^{path}: "):
        files.check_whole(path)


def test_a_file_of_no_known_kind_is_refused(tmp_path: Path) -> None:
    (tmp_path / "notes.txt").write_text("x")
    with pytest.raises(files.Damaged, match="no check for this kind of file"):
        files.check_whole(tmp_path / "notes.txt")


@pytest.mark.parametrize(
    "mode, owner, said",
    [
        (0o600, None, None),
        (0o640, None, "has mode 640: others could read the secret; chmod 600 it"),
        (0o604, None, "has mode 604: others could read the secret; chmod 600 it"),
        pytest.param(
            0o600,
            65534,
            "is owned by uid 65534, not the release's user, who could read the secret",
            marks=pytest.mark.needs("root"),
        ),
    ],
    ids=["the user's alone", "its group's", "others'", "another user's"],
)
def test_a_secret_is_refused_unless_the_user_owns_it_and_no_one_else_may_read_it(
    tmp_path: Path, mode: int, owner: int | None, said: str | None
) -> None:
    secret = tmp_path / "secret"
    secret.write_text("secret\n")
    secret.chmod(mode)
    if owner is not None:
        os.chown(secret, owner, owner)
    assert files.private(secret, "the secret", 0o600) == said


@pytest.mark.parametrize(
    "modes, owner, said",
    [
        ((0o755, 0o700), None, None),
        ((0o1777, 0o700), None, None),
        ((0o777, 0o700), None, "{top} has mode 777: others may write it, with no sticky bit"),
        ((0o755, 0o770), None, "{inner} has mode 770: others may write it, with no sticky bit"),
        pytest.param(
            (0o755, 0o700),
            65534,
            "{inner} is owned by uid 65534, not the release's user or root",
            marks=pytest.mark.needs("root"),
        ),
    ],
    ids=["the user's", "sticky above", "open above", "open to its group", "another user's"],
)
def test_a_folder_is_refused_where_another_user_could_replace_what_is_in_it(
    tmp_path: Path, modes: tuple[int, int], owner: int | None, said: str | None
) -> None:
    top, inner = tmp_path / "top", tmp_path / "top" / "inner"
    inner.mkdir(parents=True)
    top.chmod(modes[0])
    inner.chmod(modes[1])
    if owner is not None:
        os.chown(inner, owner, owner)
    found = files.kept_from_others(inner)
    assert (found or "").startswith((said or "").format(top=top, inner=inner)), found
    assert (found is None) == (said is None)
