"""check-release's checks of the keyring package and the apt repository, on a
small release whose repository is made and signed as the release makes it."""

from __future__ import annotations

import dataclasses
import gzip
import lzma
import shutil
from collections.abc import Callable
from pathlib import Path

import pytest

from releng.check import apt_repository as check
from releng.check.debs_repository import change_field
from releng.lib import signing, steps
from releng.make import apt_repository
from releng.tests.harness import Key, KeyMaker
from releng.tests.small_release import ADDRESS, VERSION, Made, make

pytestmark = pytest.mark.needs("dpkg-deb", "apt-ftparchive", "gpg", "gpg-agent", "gpgv", "sqv")

POOL = "pool/main/f/feet-to-inches"
AMD64 = f"feet-to-inches_{VERSION}_amd64.deb"


@pytest.fixture
def made(tmp_path: Path, table: Path) -> Made:
    return make(tmp_path, table)


def sign(made: Made, key: Key, scratch: Path) -> None:
    """Each suite's Release signed by KEY, as the release signs it."""
    for folder in ("logs", "scratch"):
        shutil.rmtree(scratch / folder, ignore_errors=True)
        (scratch / folder).mkdir(parents=True)
    runner = steps.Runner(scratch / "logs", scratch / "scratch", lambda _: None)
    settings = signing.Settings(key.home, key.fingerprint)
    signing.sign_repository(runner, settings, list(apt_repository.releases(made.apt)))


@pytest.fixture
def published(made: Made, tmp_path: Path, throwaway_key: KeyMaker) -> tuple[Made, Key]:
    """The release's .debs, its keyring package of a throwaway key, and the
    repository of them, signed by that key."""
    key = throwaway_key()
    debs = [made.deb("amd64"), made.deb("arm64"), made.keyring(key.public.read_bytes())]
    apt_repository.make(debs, made.apt, made.facts, made.rows)
    sign(made, key, tmp_path / "signing")
    return made, key


def remade(change: Callable[[Made], None], epoch: int | None = None) -> Callable[..., None]:
    """CHANGE to the indexes, then each Release made again of them and signed
    again, as someone who publishes them would: a fault only the indexes' own
    checks find."""

    def again(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
        change(made)
        facts = made.facts if epoch is None else dataclasses.replace(made.facts, epoch=epoch)
        for suite in apt_repository.suites(made.rows):
            text = apt_repository.release_file(made.apt, suite, facts.epoch)
            (made.apt / "dists" / suite.codename / "Release").write_text(text)
        sign(made, key, tmp_path / "signing")

    return again


def resigned(change: Callable[[Made], None]) -> Callable[..., None]:
    """CHANGE to the Release files, then each signed again."""

    def again(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
        change(made)
        sign(made, key, tmp_path / "signing")

    return again


def flip(path: Path, old: bytes, new: bytes) -> None:
    path.write_bytes(path.read_bytes().replace(old, new, 1))


def in_release(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
    flip(made.apt / "dists/bookworm/InRelease", b"Codename: bookworm", b"Codename: bookwork")


def another_key(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
    sign(made, throwaway_key(), tmp_path / "signing")


def no_detached(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
    (made.apt / "dists/bookworm/Release.gpg").unlink()


def packages(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
    flip(made.apt / "dists/trixie/main/binary-amd64/Packages", b"Version:", b"Version: 9")


def swapped(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
    shutil.copy(made.dist / f"feet-to-inches_{VERSION}_arm64.deb", made.apt / POOL / AMD64)


def stray(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
    (made.apt / POOL / "x.deb").write_bytes(b"x")


def _gz_not_its_index(made: Made) -> None:
    path = made.apt / "dists/bookworm/main/binary-arm64/Packages.gz"
    path.write_bytes(gzip.compress(b"Package: other\n"))


def _keyring_left_out(made: Made) -> None:
    for path in (made.apt / "dists").glob("*/main/binary-*/Packages*"):
        arch = path.parent.name.removeprefix("binary-")
        index = apt_repository.stanzas(
            apt_repository._ftparchive(made.apt, "--arch", arch, "packages", "pool")
        )
        kept = "\n".join(s for s in index if "archive-keyring" not in s).encode()
        packed = {"Packages": kept, "Packages.gz": gzip.compress(kept, mtime=0)}
        path.write_bytes(packed.get(path.name, lzma.compress(kept)))


def index_changed(field: str) -> Callable[[Made], None]:
    """The amd64 index of trixie giving a .deb another FIELD (SHA256,
    Version), and its copies."""

    def change(made: Made) -> None:
        folder = made.apt / "dists/trixie/main/binary-amd64"
        changed = change_field((folder / "Packages").read_bytes(), field)
        (folder / "Packages").write_bytes(changed)
        (folder / "Packages.gz").write_bytes(gzip.compress(changed, 9, mtime=0))
        (folder / "Packages.xz").write_bytes(lzma.compress(changed))

    return change


def architectures_changed(made: Made) -> None:
    release = made.apt / "dists/trixie/Release"
    flip(release, b"Architectures: amd64 arm64", b"Architectures: amd64")


def signed_other_text(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
    """An InRelease, good to the key, of a Release that is not the one beside it."""
    release = made.apt / "dists/bookworm/Release"
    good = release.read_bytes()
    release.write_bytes(good.replace(b"Label: ", b"Label: x", 1))
    sign(made, key, tmp_path / "signing")
    release.write_bytes(good)


def detached_by_another(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
    inrelease = made.apt / "dists/bookworm/InRelease"
    good = inrelease.read_bytes()
    sign(made, throwaway_key(), tmp_path / "signing")
    inrelease.write_bytes(good)


NOT_MADE = "{apt} is not what apt-repository makes of the release's .debs"
NOT_THE_SAME = "is not what apt-repository makes of the release's .debs"
REFUSED = "gpgv and sqv: bookworm's InRelease is not signed by {key}"


@pytest.mark.parametrize(
    "change, said, shown",
    [
        (None, None, "trixie: amd64 arm64, dated Sun, 20 Dec 2026 06:00:00 UTC"),
        (in_release, REFUSED, "gpgv refuses bookworm's InRelease"),
        (another_key, REFUSED, "sqv refuses bookworm's InRelease"),
        (no_detached, "{apt}/dists/bookworm/Release.gpg is missing", None),
        (
            signed_other_text,
            "bookworm's InRelease does not sign its Release",
            "sqv accepts bookworm's InRelease",
        ),
        (
            detached_by_another,
            "gpgv and sqv: bookworm's Release.gpg is not signed by {key}",
            "gpgv refuses bookworm's Release.gpg",
        ),
        (packages, NOT_MADE, f"dists/trixie/main/binary-amd64/Packages {NOT_THE_SAME}"),
        (swapped, NOT_MADE, f"{POOL}/{AMD64} {NOT_THE_SAME}"),
        (stray, NOT_MADE, f"not of the repository: {POOL}/x.deb"),
        # Each Release made again and signed: only making it again tells.
        (remade(lambda made: None, epoch=0), NOT_MADE, "  +Date: Thu, 01 Jan 1970 00:00:00 UTC"),
        (
            remade(_gz_not_its_index),
            NOT_MADE,
            f"dists/bookworm/main/binary-arm64/Packages.gz {NOT_THE_SAME}",
        ),
        (
            remade(_keyring_left_out),
            NOT_MADE,
            f"  -Filename: {POOL}/feet-to-inches-archive-keyring_{VERSION}_all.deb",
        ),
        (resigned(architectures_changed), NOT_MADE, "  +Architectures: amd64"),
        (
            remade(index_changed("SHA256")),
            NOT_MADE,
            f"dists/trixie/main/binary-amd64/Packages {NOT_THE_SAME}",
        ),
        (
            remade(index_changed("Version")),
            NOT_MADE,
            f"dists/trixie/main/binary-amd64/Packages {NOT_THE_SAME}",
        ),
    ],
    ids=[
        "good",
        "InRelease changed",
        "another key",
        "no Release.gpg",
        "InRelease of another text",
        "Release.gpg by another key",
        "Packages changed",
        "a .deb swapped",
        "a stray file",
        "another date",
        "Packages.gz not its Packages",
        "an index without the keyring",
        "another Architectures",
        "a wrong sum",
        "a wrong version",
    ],
)
def test_the_repository_is_the_release_s_signed_by_its_key(
    published: tuple[Made, Key],
    tmp_path: Path,
    throwaway_key: KeyMaker,
    change: Callable[..., None] | None,
    said: str | None,
    shown: str | None,
    capsys: pytest.CaptureFixture[str],
) -> None:
    made, key = published
    if change is not None:
        change(made, key, tmp_path, throwaway_key)
    if said is None:
        check.check(made.release, key.public)
    else:
        with pytest.raises(check.Fault) as raised:
            check.check(made.release, key.public)
        assert str(raised.value) == said.format(apt=made.apt, key=key.public)
    if shown is not None:
        assert shown in capsys.readouterr().out.splitlines()


NOT_ITS_SOURCE = (
    "{deb}'s etc/apt/sources.list.d/feet-to-inches.sources is not the apt source of {address},"
    " the address of the tree's debian/feet-to-inches.sources, each suite with its architectures"
)


def without_architectures(text: str) -> str:
    return "".join(line for line in text.splitlines(True) if not line.startswith("Architectures:"))


def both_suites_in_one(text: str) -> str:
    first = text.split("\n\n")[0]
    return first.replace("Suites: bookworm", "Suites: bookworm trixie")


@pytest.mark.parametrize(
    "change, said",
    [
        ({}, None),
        (
            {"other_key": True},
            "{deb}'s usr/share/keyrings/feet-to-inches-archive-keyring.pgp is not the key {key}",
        ),
        ({"sources": without_architectures}, NOT_ITS_SOURCE),
        # apt on Debian 13 would ask bookworm's suite for riscv64, and --audit say so.
        ({"sources": both_suites_in_one}, NOT_ITS_SOURCE),
        ({"sources": lambda text: text.replace("example", "other")}, NOT_ITS_SOURCE),
        (
            {"sources": lambda text: text.replace("/apt\n", "/apt\nTrusted: yes\n", 1)},
            NOT_ITS_SOURCE,
        ),
        ({"conffiles": ""}, "{deb}'s conffiles are [], not its apt source alone"),
    ],
    ids=[
        "good",
        "another key",
        "no architectures",
        "both suites in one paragraph",
        "another address",
        "trusted whatever signs it",
        "no conffile",
    ],
)
def test_the_keyring_package_holds_the_key_and_an_apt_source_that_trusts_it(
    made: Made,
    throwaway_key: KeyMaker,
    change: dict[str, object],
    said: str | None,
    capsys: pytest.CaptureFixture[str],
) -> None:
    key = throwaway_key()
    held = throwaway_key().public if change.pop("other_key", False) else key.public
    good = apt_repository.apt_source(ADDRESS, made.rows)
    edit = change.pop("sources", None)
    sources = edit(good) if callable(edit) else None
    conffiles = change.pop("conffiles", None)
    deb = made.keyring(
        held.read_bytes(), sources, conffiles if conffiles is None else str(conffiles)
    )
    if said is None:
        check.keyring(made.release, key.public)
        assert (
            "its apt source: https://example.org/apt, bookworm and trixie, each of its"
            " architectures, trusting only usr/share/keyrings/feet-to-inches-archive-keyring.pgp"
        ) in capsys.readouterr().out.splitlines()
        return
    with pytest.raises(check.Fault) as raised:
        check.keyring(made.release, key.public)
    assert str(raised.value) == said.format(deb=deb, key=key.public, address=ADDRESS)


def test_the_readme_gives_users_one_address_of_the_repository() -> None:
    from releng.lib import ROOT

    assert check.readme_address(ROOT / "README.md") == apt_repository.address()
