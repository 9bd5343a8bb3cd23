"""check-release names each fault of a release folder that its own checks
find: a file missing, one version not everywhere, what a .deb holds, the
.zip, SHA256SUMS, its signature and the source tarball; each on a small
release made in tmp_path from a small tree (small_release.py), then
damaged one way. The .msi's are in test_check_release_msi.py. Then
check-release's whole run, on a whole small release, signed, with its
repository: it passes, and each damage to a signature, the repository or a
file fails it, naming the fault, as does each judge's refusal; and, in the
dist stage, with the Windows files, each fault of their signatures."""

from __future__ import annotations

import argparse
import gzip
import hashlib
import io
import os
import shutil
import subprocess
import tarfile
import zipfile
from collections.abc import Callable
from pathlib import Path

import pytest

from releng.check import licenses, release, sbom
from releng.lib import authenticode, platforms, project, signing, steps
from releng.make import apt_repository
from releng.make import release as maker
from releng.tests.harness import CertificateMaker, Key, KeyMaker, environment
from releng.tests.small_release import (
    CHANGELOG,
    DOC,
    EPOCH,
    ROWS,
    TEXTS,
    VERSION,
    WINDOWS,
    Made,
    fault,
    make,
    windows_files,
    write_tree,
)
from releng.tests.test_check_apt_repository import (
    NOT_THE_SAME,
    architectures_changed,
    detached_by_another,
    in_release,
    index_changed,
    remade,
    resigned,
    signed_other_text,
)


@pytest.fixture
def made(tmp_path: Path, table: Path) -> Made:
    return make(tmp_path, table)


def test_the_fixture_s_facts_are_its_tree_s(made: Made) -> None:
    facts = made.facts
    assert (facts.version, facts.changelog_version, facts.epoch) == (VERSION, VERSION, EPOCH)


# --- Every file that the rest reads -------------------------------------


@pytest.mark.needs("dpkg-deb")
@pytest.mark.parametrize(
    "missing",
    [
        f"feet-to-inches_{VERSION}_arm64.deb",
        f"feet_to_inches-{VERSION}-{WINDOWS}.zip",
        f"feet_to_inches-{VERSION}-{WINDOWS}.msi",
        f"feet_to_inches-{VERSION}.tar.gz",
    ],
)
def test_a_missing_file_is_named(
    made: Made, missing: str, capfd: pytest.CaptureFixture[str]
) -> None:
    made.deb("amd64")
    made.deb("arm64")
    for name in (f"feet_to_inches-{VERSION}-{WINDOWS}.{kind}" for kind in ("zip", "msi")):
        (made.dist / name).write_bytes(b"")
    (made.dist / f"feet_to_inches-{VERSION}.tar.gz").write_bytes(b"")
    release.present(made.release)
    assert capfd.readouterr().out.count(str(made.dist)) == 5  # as ls -l lists them
    (made.dist / missing).unlink()
    assert fault(lambda: release.present(made.release)) == f"{made.dist / missing} is missing"


# --- One version everywhere ----------------------------------------------


def _changelog_at(version: str) -> dict[str, str]:
    return {"debian/changelog": CHANGELOG.replace(f"({VERSION})", f"({version})")}


@pytest.mark.needs("dpkg-deb")
@pytest.mark.parametrize(
    "texts, deb_version, said",
    [
        ({}, VERSION, None),
        (_changelog_at("2.0.0"), VERSION, f"debian/changelog is not at {VERSION}"),
        (
            {"man/feet_to_inches.1": ".Dd December 20, 2026\n.Os feet_to_inches 2.0.0\n"},
            VERSION,
            f"the man page is not at {VERSION}",
        ),
        # Only the newest entry counts, and the whole version.
        (
            {"NEWS.md": f"# News\n\n## 2.0.0 (2026-01-01)\n\n## {VERSION} (2026-12-20)\n"},
            VERSION,
            f"NEWS.md's newest entry is not {VERSION}",
        ),
        ({"NEWS.md": f"# News\n\n## {VERSION}.1 (2026-12-20)\n"}, VERSION, "NEWS.md's newest"),
        ({}, "2.0.0", f"feet-to-inches_{VERSION}_arm64.deb is not at {VERSION}"),
    ],
    ids=["agree", "changelog", "man page", "NEWS.md order", "NEWS.md version", "deb control"],
)
def test_one_version_everywhere(
    made: Made, texts: dict[str, str], deb_version: str, said: str | None
) -> None:
    made.deb("amd64")
    made.deb("arm64", version=deb_version)
    write_tree(made.tree, texts)
    if said is None:
        release.versions(made.release)
    else:
        assert said in fault(lambda: release.versions(made.release))


@pytest.mark.needs("dpkg-deb")
def test_a_missing_dbgsym_is_named_before_lintian_runs(made: Made) -> None:
    made.deb("amd64")
    made.deb("arm64")
    made.deb("amd64", dbgsym=True)
    said = fault(lambda: release.lintian(made.release))
    assert said == f"{made.dist / f'feet-to-inches-dbgsym_{VERSION}_arm64.deb'} is missing"


# --- What each .deb holds ------------------------------------------------


@pytest.mark.needs("dpkg-deb")
def test_a_good_deb_shows_its_fields_and_gives_its_program(
    made: Made, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    program = release.deb(made.release, made.deb("amd64"), "amd64", tmp_path / "unpacked")
    assert program == tmp_path / "unpacked/amd64/usr/bin/feet_to_inches"
    assert program.read_bytes() == b"\x7fELF, as a program" and program.stat().st_mode & 0o111
    assert capsys.readouterr().out.splitlines()[1:] == [
        "Package: feet-to-inches",
        f"Version: {VERSION}",
        "Architecture: amd64",
        "Depends: libc6 (>= 2.34)",
        "Installed-Size: 36",
    ]


HOLDS = "does not hold what it should"


@pytest.mark.needs("dpkg-deb")
@pytest.mark.parametrize(
    "changes, said",
    [
        ({"usr/bin/other": b"\x7fELF"}, HOLDS),
        ({"usr/share/man/man1/feet_to_inches.1.gz": None}, HOLDS),
        ({f"{DOC}/changelog.gz": None}, HOLDS),
        ({f"{DOC}/README.md": b"# feet_to_inches\n"}, HOLDS),
        (
            {f"{DOC}/README.md.gz": gzip.compress(b"# another\n")},
            f"/{DOC}/README.md.gz is not README.md",
        ),
        ({f"{DOC}/NEWS.md.gz": b"# News, not compressed\n"}, f"/{DOC}/NEWS.md.gz is not NEWS.md"),
        ({f"{DOC}/copyright": b"Format: other\n"}, f"/{DOC}/copyright is not debian/copyright"),
        (
            {"usr/share/man/man1/feet_to_inches.1.gz": gzip.compress(b".Os feet_to_inches 2.0\n")},
            "/usr/share/man/man1/feet_to_inches.1.gz is not man/feet_to_inches.1",
        ),
    ],
    ids=[
        "extra file",
        "no man page",
        "no changelog",
        "README not compressed",
        "other README",
        "NEWS not gzip",
        "other copyright",
        "other man page",
    ],
)
def test_each_fault_of_a_deb_s_contents_is_named(
    made: Made, tmp_path: Path, changes: dict[str, bytes | None], said: str
) -> None:
    deb = made.deb("amd64", changes=changes)
    assert said in fault(lambda: release.deb(made.release, deb, "amd64", tmp_path / "unpacked"))


def _ar(members: list[tuple[str, bytes]]) -> bytes:
    """An ar archive of MEMBERS, as a .deb is one."""
    out = b"!<arch>\n"
    for name, data in members:
        out += f"{name:<16}{0:<12}{0:<6}{0:<6}{100644:<8}{len(data):<10}`\n".encode()
        out += data + b"\n" * (len(data) % 2)
    return out


@pytest.mark.needs("dpkg-deb")
def test_a_deb_whose_files_are_in_another_order_is_named(made: Made, tmp_path: Path) -> None:
    deb = made.deb("amd64")
    control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(deb)], capture_output=True)
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True)
    # The same members, folders first, but the files the other way round.
    with tarfile.open(fileobj=io.BytesIO(data.stdout)) as tar:
        members = [(m, tar.extractfile(m)) for m in tar.getmembers()]
        held = io.BytesIO()
        with tarfile.open(fileobj=held, mode="w", format=tarfile.GNU_FORMAT) as reordered:
            files = [(m, f) for m, f in members if not m.isdir()]
            for member, file in [(m, f) for m, f in members if m.isdir()] + files[::-1]:
                reordered.addfile(member, file)
    parts = [("debian-binary", b"2.0\n"), ("control.tar.gz", gzip.compress(control.stdout))]
    deb.write_bytes(_ar(parts + [("data.tar.gz", gzip.compress(held.getvalue()))]))
    said = fault(lambda: release.deb(made.release, deb, "amd64", tmp_path / "unpacked"))
    assert HOLDS in said


@pytest.mark.needs("dpkg-deb")
def test_a_deb_that_holds_another_architecture_is_named(made: Made, tmp_path: Path) -> None:
    deb = made.deb("amd64", holds="arm64")
    arch = release.field(deb, "Architecture")
    said = fault(lambda: release.deb(made.release, deb, arch, tmp_path / "unpacked"))
    assert said == f"{deb} holds a package for arm64"


@pytest.mark.needs("dpkg-deb")
def test_a_deb_cut_short_is_named(made: Made, tmp_path: Path) -> None:
    deb = made.deb("amd64")
    deb.write_bytes(deb.read_bytes()[: deb.stat().st_size // 2])
    said = fault(lambda: release.deb(made.release, deb, "amd64", tmp_path / "unpacked"))
    assert said.startswith(f"{deb} cannot be read: ")


# --- The .zip --------------------------------------------------------------


@pytest.mark.parametrize(
    "drop, said",
    [
        (None, None),
        ("THIRD-PARTY-LICENSES.txt", "the .zip holds"),
        ("README.txt", "the .zip holds"),
    ],
)
def test_a_zip_missing_a_file_is_named(
    made: Made, drop: str | None, said: str | None, capsys: pytest.CaptureFixture[str]
) -> None:
    files = windows_files(made.tree)
    if drop:
        del files[drop]
    made.zip(files)
    row = made.release.windows[0]
    if said is None:
        release.check_zip(made.release, row)
        return
    with pytest.raises(release.ToolFailed):
        release.check_zip(made.release, row)
    assert capsys.readouterr().err.startswith(f"check-zip: {said}")


def test_the_zip_is_checked_against_its_tree(
    made: Made, capsys: pytest.CaptureFixture[str]
) -> None:
    made.zip()
    write_tree(made.tree, {"LICENSE": "MIT License, changed\n"})
    with pytest.raises(release.ToolFailed):
        release.check_zip(made.release, made.release.windows[0])
    assert "LICENSE.txt in the .zip" in capsys.readouterr().err


# --- SHA256SUMS ------------------------------------------------------------


@pytest.fixture
def summed(made: Made) -> Made:
    """Every release file of the platforms, each its name's bytes, and SHA256SUMS."""
    made.dist.mkdir()
    lines = []
    for name in made.facts.release_files(made.rows):
        (made.dist / name).write_bytes(name.encode())
        lines.append(f"{hashlib.sha256(name.encode()).hexdigest()}  {name}\n")
    (made.dist / "SHA256SUMS").write_text("".join(lines), encoding="utf-8")
    return made


def _lines(made: Made, change: Callable[[list[str]], list[str]]) -> None:
    sums = made.dist / "SHA256SUMS"
    sums.write_text("".join(change(sums.read_text().splitlines(True))), encoding="utf-8")


DEB = f"feet-to-inches_{VERSION}_arm64.deb"
SOURCE = f"feet_to_inches-{VERSION}.tar.gz"  # the first line of SHA256SUMS
NOT_LISTED = "SHA256SUMS (<) does not list the release's files (>)"
NOT_MATCHING = "a file does not match its sum in SHA256SUMS"


@pytest.mark.parametrize(
    "change, said, shown",
    [
        # The source, two .debs and their dbgsyms, the keyring package, two static
        # tarballs, the .msi, the .zip and the bill of materials.
        (lambda made: None, None, "11 files, each matching its sum"),
        (lambda made: _lines(made, lambda lines: lines[1:]), NOT_LISTED, f"> {SOURCE}"),
        (
            lambda made: _lines(made, lambda lines: lines + [f"{'0' * 64}  x.buildinfo\n"]),
            NOT_LISTED,
            "< x.buildinfo",
        ),
        # Not sha256sum's form: one blank where it writes two.
        (
            lambda made: _lines(made, lambda lines: [lines[0].replace("  ", " ")] + lines[1:]),
            NOT_LISTED,
            f"< {hashlib.sha256(SOURCE.encode()).hexdigest()} {SOURCE}",
        ),
        (lambda made: (made.dist / DEB).write_bytes(b"damaged"), NOT_MATCHING, f"{DEB}: FAILED"),
        (lambda made: (made.dist / DEB).unlink(), NOT_MATCHING, f"{DEB}: FAILED open or read"),
    ],
    ids=["good", "a file not listed", "another listed", "not of its form", "damaged", "missing"],
)
def test_sha256sums_lists_every_file_each_with_its_sum(
    summed: Made,
    change: Callable[[Made], object],
    said: str | None,
    shown: str,
    capsys: pytest.CaptureFixture[str],
) -> None:
    change(summed)
    if said is None:
        release.sums(summed.release)
    else:
        assert fault(lambda: release.sums(summed.release)) == said
    assert shown in capsys.readouterr().out.splitlines()


def test_no_sha256sums_is_named(summed: Made) -> None:
    (summed.dist / "SHA256SUMS").unlink()
    assert fault(lambda: release.sums(summed.release)).endswith(
        "SHA256SUMS cannot be read: No such file or directory"
    )


# --- SHA256SUMS.asc --------------------------------------------------------


@pytest.fixture
def signed(summed: Made, tmp_path: Path, throwaway_key: KeyMaker) -> tuple[Made, Key]:
    """The summed release, its SHA256SUMS signed as the release signs it, by a throwaway key."""
    key = throwaway_key()
    for folder in ("logs", "scratch"):
        (tmp_path / folder).mkdir()
    runner = steps.Runner(tmp_path / "logs", tmp_path / "scratch", lambda _: None)
    signing.sign(runner, signing.Settings(key.home, key.fingerprint), summed.dist / "SHA256SUMS")
    return summed, key


REFUSED = "gpgv and sqv refuse SHA256SUMS.asc as a signature of SHA256SUMS by {key}"


def a_line_less(made: Made, key: Key) -> Path:
    """SHA256SUMS without its last line, as someone who took a file out of the release would."""
    _lines(made, lambda lines: lines[:-1])
    return key.public


def unsigned(made: Made, key: Key) -> Path:
    (made.dist / "SHA256SUMS.asc").unlink()
    return key.public


@pytest.mark.needs("gpg", "gpg-agent", "gpgconf", "gpgv", "sqv")
@pytest.mark.parametrize(
    "change, said",
    [
        (lambda made, key: key.public, None),
        (a_line_less, REFUSED),
        (lambda made, key: made.tree / "another.pgp", "the public key {key} is missing"),
        (
            unsigned,
            "{dist}/SHA256SUMS.asc is missing: the release is not signed; an unsigned local"
            " build (packaging/release --unsigned) is checked with --unsigned",
        ),
    ],
    ids=["good", "SHA256SUMS changed", "no such key", "unsigned"],
)
def test_the_signature_of_sha256sums_is_checked_by_gpgv_and_sqv(
    signed: tuple[Made, Key],
    change: Callable[[Made, Key], Path],
    said: str | None,
    capsys: pytest.CaptureFixture[str],
) -> None:
    made, key = signed
    checked_by = change(made, key)
    if said is None:
        release.signature(made.release, checked_by)
        shown = capsys.readouterr().out.splitlines()
        assert '  gpgv: Good signature from "Throwaway <throwaway@example.org>"' in shown
        assert shown[-2:] == ["sqv accepts it:", f"  {key.fingerprint}"]
    else:
        assert fault(lambda: release.signature(made.release, checked_by)) == said.format(
            key=checked_by, dist=made.dist
        )


def test_an_unsigned_local_build_s_signature_is_not_looked_for(
    summed: Made, capsys: pytest.CaptureFixture[str]
) -> None:
    release.signature(summed.release, None)
    assert capsys.readouterr().out == (
        "check-release: SHA256SUMS.asc is not checked: an unsigned local build (--unsigned)\n"
    )


# --- The source tarball ----------------------------------------------------

TOP = f"feet_to_inches-{VERSION}"
# Before the changelog's time, as a commit is.
COMMITTED = EPOCH - 3600


def git(tree: Path, *args: str) -> None:
    when = f"@{COMMITTED} +0000"
    env = {**environment(), "GIT_AUTHOR_DATE": when, "GIT_COMMITTER_DATE": when}
    identity = ["-c", "user.name=test", "-c", "user.email=test@localhost"]
    subprocess.run(
        ["git", "-C", str(tree), *identity, *args], env=env, check=True, stdout=subprocess.DEVNULL
    )


@pytest.fixture
def archived(made: Made) -> Path:
    """The tree as a clone of its own, with a program in it, and its source
    tarball as the release makes it."""
    (made.tree / "packaging" / "release").write_text("#!/bin/sh\n")
    (made.tree / "packaging" / "release").chmod(0o755)
    git(made.tree, "init", "-q")
    git(made.tree, "add", "-A")
    git(made.tree, "-c", "commit.gpgsign=false", "commit", "-q", "-m", "tree")
    made.dist.mkdir()
    tarball = made.dist / made.facts.source_tarball
    git(
        made.tree,
        "-c",
        "tar.umask=022",
        "archive",
        "--format=tar.gz",
        f"--prefix={TOP}/",
        "-o",
        str(tarball),
        "HEAD",
    )
    return tarball


Change = Callable[[list[tarfile.TarInfo]], "dict[str, bytes] | None"]


def retar(tarball: Path, change: Change) -> None:
    """The tarball again, its entries changed, and the bytes of those the
    change names; one it adds is empty."""
    with tarfile.open(tarball) as archive:
        members = archive.getmembers()
        # By the entry, which a change may rename.
        data: dict[int, bytes] = {}
        for member in members:
            extracted = archive.extractfile(member)
            if extracted is not None:
                data[id(member)] = extracted.read()
    replaced = change(members) or {}
    with tarfile.open(tarball, "w:gz") as archive:
        for member in members:
            body = replaced.get(member.name, data.get(id(member), b""))
            member.size = len(body) if member.isfile() else 0
            archive.addfile(member, io.BytesIO(body) if member.isfile() else None)


def _entry(name: str, **changes: object) -> Change:
    def change(members: list[tarfile.TarInfo]) -> None:
        (member,) = [
            m for m in members if m.name == f"{TOP}/{name}" or m.name == TOP and name == ""
        ]
        for key, value in changes.items():
            setattr(member, key, value)

    return change


def _drop(name: str) -> Change:
    def change(members: list[tarfile.TarInfo]) -> None:
        members[:] = [m for m in members if m.name != f"{TOP}/{name}"]

    return change


def _add(name: str) -> Change:
    def change(members: list[tarfile.TarInfo]) -> None:
        added = tarfile.TarInfo(f"{TOP}/{name}")
        added.mode, added.mtime = 0o644, COMMITTED
        members.append(added)

    return change


def _other_top(members: list[tarfile.TarInfo]) -> None:
    for member in members:
        member.name = member.name.replace(TOP, "feet_to_inches", 1)


NOT_GIT_S = "the tarball (<) is not what git archive writes of the commit (>)"
# The time of each entry, the commit's, as the listing of them shows it.
COMMIT_TIME = "2026-12-20 05:00:00 UTC"


def _bytes(name: str, data: bytes) -> Change:
    def change(members: list[tarfile.TarInfo]) -> dict[str, bytes]:
        return {f"{TOP}/{name}": data}

    return change


def another_commit(made: Made, tarball: Path) -> None:
    """The tarball as it is, but HEAD a commit after it of the same tree and time."""
    git(made.tree, "-c", "commit.gpgsign=false", "commit", "-q", "--allow-empty", "-m", "again")


def retarred(change: Change) -> Callable[[Made, Path], None]:
    return lambda made, tarball: retar(tarball, change)


@pytest.mark.needs("git")
@pytest.mark.parametrize(
    "damage, shown",
    [
        # The texts, the apt source, the .wxs and the program.
        (None, f"git archive's {TOP}.tar.gz of {{tree}}'s HEAD, byte for byte"),
        (retarred(_drop("NEWS.md")), f"> {TOP}/NEWS.md 644 0:0 {COMMIT_TIME} "),
        (retarred(_add("build/left-over")), f"< {TOP}/build/left-over 644 0:0 {COMMIT_TIME} "),
        (retarred(_other_top), f"< feet_to_inches/NEWS.md 644 0:0 {COMMIT_TIME} "),
        (retarred(_entry("NEWS.md", mode=0o600)), f"< {TOP}/NEWS.md 600 0:0 {COMMIT_TIME} "),
        (
            retarred(_entry("packaging/release", mode=0o644)),
            f"< {TOP}/packaging/release 644 0:0 {COMMIT_TIME} ",
        ),
        (retarred(_entry("man", mode=0o700)), f"< {TOP}/man 700 0:0 {COMMIT_TIME} -"),
        (
            retarred(_entry("README.md", mtime=EPOCH)),
            f"< {TOP}/README.md 644 0:0 2026-12-20 06:00:00 UTC ",
        ),
        (retarred(_entry("", uid=1000, gid=1000)), f"< {TOP} 755 1000:1000 {COMMIT_TIME} -"),
        (
            retarred(_bytes("NEWS.md", TEXTS["NEWS.md"].replace("Faster", "Slower").encode())),
            f"< {TOP}/NEWS.md 644 0:0 {COMMIT_TIME} ",
        ),
        (another_commit, "> commit "),
    ],
    ids=[
        "good",
        "file missing",
        "file more",
        "other folder",
        "mode",
        "not executable",
        "folder mode",
        "time",
        "owner",
        "other bytes",
        "another commit's",
    ],
)
def test_the_source_tarball_is_what_git_archive_writes_of_the_commit(
    made: Made,
    archived: Path,
    tmp_path: Path,
    damage: Callable[[Made, Path], None] | None,
    shown: str,
    capsys: pytest.CaptureFixture[str],
) -> None:
    (tmp_path / "work").mkdir()
    if damage is None:
        release.source(made.release, tmp_path / "work")
    else:
        damage(made, archived)
        assert fault(lambda: release.source(made.release, tmp_path / "work")) == NOT_GIT_S
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if line.startswith(shown.format(tree=made.tree))], lines


@pytest.mark.needs("git")
def test_a_source_tarball_cut_short_is_named(made: Made, archived: Path, tmp_path: Path) -> None:
    archived.write_bytes(archived.read_bytes()[: archived.stat().st_size // 2])
    (tmp_path / "work").mkdir()
    said = fault(lambda: release.source(made.release, tmp_path / "work"))
    assert said.startswith("the tarball cannot be read: ")


@pytest.mark.needs("git")
def test_a_tree_that_is_not_a_clone_is_named(made: Made, tmp_path: Path) -> None:
    made.dist.mkdir()
    (made.dist / made.facts.source_tarball).write_bytes(b"")
    (tmp_path / "work").mkdir()
    said = fault(lambda: release.source(made.release, tmp_path / "work"))
    assert said == f"git archive of {made.tree}'s HEAD failed: run it in a clone of the commit"


# --- The whole run, as a release engineer runs it --------------------------

# The Linux platforms alone: the Windows files need make-msi's tools, which
# the dist stage has (test_check_release_msi.py).
LINUX_ROWS = "".join(line + "\n" for line in ROWS.splitlines() if "-linux-" in line)
# The tree's own checks that judge real programs, or run in a testbed:
# stand-ins here (standins/judge.sh), each passing unless $REFUSING names it.
JUDGES = ("packaging/debian-qa", "packaging/check-hardening", "packaging/windows/check-exe")
STANDINS = Path(__file__).parent / "standins"


def _new_key(folder: Path, *more: str) -> Key:
    """A throwaway key, made as the harness makes them, with MORE of gpg's options."""
    home = folder / "home"
    home.mkdir(parents=True, mode=0o700)
    env = signing.environment(home, home)
    with signing.agent_ended(env):
        subprocess.run(
            ["gpg", "--batch", "--no-options", "--passphrase", "", *more]
            + [
                "--quick-generate-key",
                "Throwaway <throwaway@example.org>",
                "ed25519",
                "sign",
                "1d",
            ],
            env=env,
            check=True,
            capture_output=True,
        )
    listed = subprocess.run(
        ["gpg", "--batch", "--no-options", "--with-colons", "--list-keys"],
        env=env,
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    # The primary key's, which gpg lists first.
    fingerprint = next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr"))
    return Key(home, fingerprint, signing.export(home, fingerprint, folder / "public.pgp"))


def _built(base: Path, key: Key, windows: Callable[[Made], None] | None = None) -> Path:
    """In BASE: a small tree, committed, and its whole signed release, made
    as the release makes each file but the programs (stand-ins, which the
    judges pass), and a top of the tree with the judges' stand-ins; with
    the Windows files that WINDOWS makes, if given."""
    base.mkdir()
    table = base / "platforms"
    table.write_text("# name triplet qemu static debian files gcc\n", encoding="utf-8")
    made = make(base, table, LINUX_ROWS if windows is None else ROWS)
    git(made.tree, "init", "-q")
    git(made.tree, "add", "-A")
    git(made.tree, "-c", "commit.gpgsign=false", "commit", "-q", "-m", "tree")
    facts = made.facts
    for row in platforms.with_files("deb", made.rows):
        made.deb(row.name)
        made.deb(row.name, dbgsym=True)
        (made.dist / facts.static_tarball(row.name)).write_bytes(b"a static tarball")
    if windows is not None:
        windows(made)
    made.keyring(key.public.read_bytes())
    (made.dist / facts.sbom).write_bytes(b"the bill of materials")
    for folder in ("logs", "scratch"):
        (base / folder).mkdir()
    runner = steps.Runner(base / "logs", base / "scratch", lambda _: None, shown=0)
    tarball = made.dist / facts.source_tarball
    runner.run("source", maker.source_archive(made.tree, f"{TOP}/", tarball))
    debs = [made.dist / name for name in apt_repository.wanted_debs(facts, made.rows)]
    apt_repository.make(debs, made.apt, facts, made.rows)
    lines = [
        f"{hashlib.sha256((made.dist / name).read_bytes()).hexdigest()}  {name}\n"
        for name in facts.release_files(made.rows)
    ]
    (made.dist / "SHA256SUMS").write_text("".join(lines), encoding="utf-8")
    repository = list(apt_repository.releases(made.apt))
    signing.sign(
        runner, signing.Settings(key.home, key.fingerprint), made.dist / "SHA256SUMS", repository
    )
    for judge in JUDGES:
        (base / "top" / judge).parent.mkdir(parents=True, exist_ok=True)
        (base / "top" / judge).symlink_to(STANDINS / "judge.sh")
    return base


@pytest.fixture(scope="module")
def built(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Key]:
    """One whole release for the module's tests, which each damage a copy."""
    base = tmp_path_factory.mktemp("whole")
    key = _new_key(base / "key")
    return _built(base / "built", key), key


@pytest.fixture(scope="module")
def built_by_sha1(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Key]:
    """One whole release, signed by a key bound by SHA-1 self-signatures."""
    base = tmp_path_factory.mktemp("sha1")
    key = _new_key(base / "key", "--cert-digest-algo", "SHA1")
    return _built(base / "built", key), key


def _whole(
    built: tuple[Path, Key],
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    certificate: Path | None = None,
) -> tuple[Made, Key]:
    """A copy of the built release, which check-release checks against its
    tree, by its key and CERTIFICATE if given, with the judges' stand-ins
    and the bill's and the licenses' checks as they judge."""
    base, key = built
    shutil.copytree(base, tmp_path / "whole", symlinks=True)
    top = tmp_path / "whole"
    rows = platforms.read(top / "platforms")
    made = Made(top / "tree", top / "dist", rows)
    read_facts, read_rows = project.read, platforms.read
    monkeypatch.setattr(project, "read", lambda root=None: read_facts(root or made.tree))
    monkeypatch.setattr(
        platforms, "read", lambda path=None: rows if path is None else read_rows(path)
    )
    monkeypatch.setattr(release, "ROOT", top / "top")

    def refusing(name: str) -> bool:
        return name in os.environ.get("REFUSING", "").split()

    def bill(dist: Path, facts: project.Facts, *_: object) -> list[str]:
        return [f"{dist / facts.sbom} is not what sbom makes of them"] if refusing("sbom") else []

    monkeypatch.setattr(sbom, "faults", bill)
    monkeypatch.setattr(licenses, "main", lambda args: 3 if refusing("check-licenses") else 0)
    monkeypatch.setenv(signing.CHECK_KEY, str(key.public))
    if certificate is None:
        monkeypatch.delenv(authenticode.CHECK_CERT, raising=False)
    else:
        monkeypatch.setenv(authenticode.CHECK_CERT, str(certificate))
    monkeypatch.delenv("REFUSING", raising=False)
    return made, key


@pytest.fixture
def whole(
    built: tuple[Path, Key], tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> tuple[Made, Key]:
    return _whole(built, tmp_path, monkeypatch)


def run_whole(made: Made, capfd: pytest.CaptureFixture[str]) -> tuple[int, list[str], list[str]]:
    """check-release's status, and what it wrote and said, each a list of lines."""
    status = release.main(argparse.Namespace(dist=made.dist, unsigned=False))
    out, err = capfd.readouterr()
    return status, out.splitlines(), err.splitlines()


def resign_sums(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
    """SHA256SUMS.asc of SHA256SUMS, by another key."""
    other = throwaway_key()
    runner = steps.Runner(tmp_path, tmp_path / "resigning", lambda _: None, shown=0)
    (made.dist / "SHA256SUMS.asc").unlink()
    signing.sign(runner, signing.Settings(other.home, other.fingerprint), made.dist / "SHA256SUMS")


def by_sha1(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
    """SHA256SUMS.asc by the key, as the release never signs, with SHA-1, which gpgv still takes."""
    from releng.tests.test_signing import by_sha1 as signed_by_sha1

    signed_by_sha1(key, made.dist / "SHA256SUMS", made.dist / "SHA256SUMS.asc")


def another_keyring(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
    shutil.rmtree(made.dist.parent / "stage" / made.facts.keyring)
    made.keyring(throwaway_key().public.read_bytes())


def refusing(judge: str) -> Callable[..., None]:
    def told(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
        os.environ["REFUSING"] = judge  # the fixture's monkeypatch puts it back

    return told


def damaged(name: Callable[[project.Facts], str]) -> Callable[..., None]:
    def damage(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
        path = made.dist / name(made.facts)
        path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])

    return damage


def commit_after(made: Made, key: Key, tmp_path: Path, throwaway_key: KeyMaker) -> None:
    another_commit(made, made.dist / made.facts.source_tarball)


SUMS_REFUSED = "{both} SHA256SUMS.asc as a signature of SHA256SUMS by {key}"
NOT_REMADE = "{apt} is not what apt-repository makes of the release's .debs"
STATIC = f"feet_to_inches-{VERSION}-linux-arm64.tar.gz"


@pytest.mark.needs("dpkg-deb", "apt-ftparchive", "git", "gpg", "gpg-agent", "gpgv", "sqv")
@pytest.mark.parametrize(
    "damage, status, said, shown",
    [
        (None, 0, None, "check-release: all good"),
        (
            resign_sums,
            1,
            SUMS_REFUSED.format(both="gpgv and sqv refuse", key="{key}"),
            "gpgv: Can't check signature: No public key",
        ),
        (
            by_sha1,
            1,
            SUMS_REFUSED.format(both="sqv refuses", key="{key}"),
            "because: SHA1 is not considered secure since 2013-02-01",
        ),
        (
            lambda made, *_: (made.dist / "SHA256SUMS.asc").unlink(),
            1,
            "{dist}/SHA256SUMS.asc is missing: the release is not signed",
            None,
        ),
        (
            in_release,
            1,
            "gpgv and sqv: bookworm's InRelease is not signed by {key}",
            "gpgv: BAD signature from",
        ),
        (signed_other_text, 1, "bookworm's InRelease does not sign its Release", None),
        (
            detached_by_another,
            1,
            "gpgv and sqv: bookworm's Release.gpg is not signed by {key}",
            "which is needed to verify signature.",
        ),
        (
            lambda made, *_: shutil.rmtree(made.apt),
            1,
            "{apt} is missing: a signed release publishes its apt repository",
            None,
        ),
        (
            remade(index_changed("Version")),
            1,
            NOT_REMADE,
            f"dists/trixie/main/binary-amd64/Packages {NOT_THE_SAME}",
        ),
        (
            remade(index_changed("SHA256")),
            1,
            NOT_REMADE,
            f"dists/trixie/main/binary-amd64/Packages {NOT_THE_SAME}",
        ),
        (resigned(architectures_changed), 1, NOT_REMADE, "  +Architectures: amd64"),
        (
            another_keyring,
            1,
            "{dist}/feet-to-inches-archive-keyring_" + VERSION + "_all.deb's"
            " usr/share/keyrings/feet-to-inches-archive-keyring.pgp is not the key {key}",
            None,
        ),
        (
            damaged(lambda facts: facts.deb("amd64")),
            1,
            "{dist}/" + f"feet-to-inches_{VERSION}_amd64.deb cannot be read: ",
            None,
        ),
        (
            damaged(lambda facts: STATIC),
            1,
            "a file does not match its sum in SHA256SUMS",
            f"{STATIC}: FAILED",
        ),
        (commit_after, 1, NOT_GIT_S, "> commit "),
        (refusing("debian-qa"), 1, "lintian has tags for the .debs", None),
        (refusing("check-hardening"), 3, None, "check-hardening: refused, as the test told it"),
        (
            refusing("sbom"),
            1,
            f"{{dist}}/feet_to_inches-{VERSION}.cdx.json is not what sbom makes of them",
            None,
        ),
        (refusing("check-licenses"), 3, None, None),
    ],
    ids=[
        "good",
        "SHA256SUMS.asc by another key",
        "SHA256SUMS.asc by SHA-1",
        "no SHA256SUMS.asc",
        "InRelease changed",
        "InRelease of another text",
        "Release.gpg by another key",
        "no repository",
        "Packages of another version",
        "Packages of another SHA-256",
        "another Architectures",
        "the keyring of another key",
        "a .deb cut short",
        "a file cut short",
        "another commit's tarball",
        "lintian's tags",
        "a program not hardened",
        "another bill",
        "other licenses",
    ],
)
def test_check_release_passes_a_whole_release_and_fails_each_damage_naming_it(
    whole: tuple[Made, Key],
    tmp_path: Path,
    throwaway_key: KeyMaker,
    capfd: pytest.CaptureFixture[str],
    damage: Callable[..., None] | None,
    status: int,
    said: str | None,
    shown: str | None,
) -> None:
    made, key = whole
    if damage is not None:
        damage(made, key, tmp_path, throwaway_key)
    ended, out, err = run_whole(made, capfd)
    assert ended == status, err
    if said is not None:
        words = said.format(dist=made.dist, apt=made.apt, key=key.public)
        assert [line for line in err if line.startswith(f"check-release: {words}")], err
    if status != 0:
        assert "check-release: all good" not in out
    if shown is not None:
        # Where a tool judges, its own words.
        assert [line for line in out + err if shown in line], out + err


@pytest.mark.needs("dpkg-deb", "apt-ftparchive", "git", "gpg", "gpg-agent", "gpgv", "sqv")
def test_check_release_fails_a_release_by_a_key_that_sqv_refuses_as_debian_13_s_apt_does(
    built_by_sha1: tuple[Path, Key],
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    capfd: pytest.CaptureFixture[str],
) -> None:
    made, key = _whole(built_by_sha1, tmp_path, monkeypatch)
    ended, out, err = run_whole(made, capfd)
    assert ended == 1
    refused = SUMS_REFUSED.format(both="sqv refuses", key=key.public)
    assert err == [f"check-release: {refused}"]
    assert "gpgv accepts it:" in out
    # sqv's own words, as Debian 13's apt says them.
    assert [
        line
        for line in out
        if line.endswith("because: SHA1 is not considered secure since 2023-02-01T00:00:00Z")
    ], out


# --- The whole run with the Windows files, which the dist stage has the tools for.


@pytest.fixture(scope="module")
def signer(tmp_path_factory: pytest.TempPathFactory) -> authenticode.Throwaway:
    folder = tmp_path_factory.mktemp("signer") / "made"
    return authenticode.make_certificate(folder, "/CN=Throwaway", "rsa:2048")


@pytest.fixture(scope="module")
def built_with_windows(
    tmp_path_factory: pytest.TempPathFactory, signer: authenticode.Throwaway
) -> tuple[Path, Key]:
    """One whole release with its Windows files, the .exe and the .msi
    Authenticode-signed by SIGNER."""
    from releng.tests.test_check_release_msi import windows_release

    base = tmp_path_factory.mktemp("windows")
    folder = base / "program"
    folder.mkdir()
    (folder / "program.c").write_text("int main(void) { return 0; }\n", encoding="utf-8")
    compile = ["x86_64-w64-mingw32-gcc", "-s", "program.c", "-o", "p.exe"]
    subprocess.run(compile, cwd=folder, check=True)
    program = (folder / "p.exe").read_bytes()
    key = _new_key(base / "key")
    return _built(base / "built", key, lambda made: windows_release(made, program, signer)), key


def _unsigned_msi(made: Made) -> None:
    """The .msi made again of the .zip's files, by make-msi, but not signed."""
    with zipfile.ZipFile(made.dist / made.facts.windows(WINDOWS, "zip")) as archive:
        files = {name.split("/", 1)[1]: archive.read(name) for name in archive.namelist()}
    shutil.rmtree(made.dist.parent / "msi-files")
    made.msi(files)


@pytest.mark.stage("dist")
@pytest.mark.needs(
    "dpkg-deb", "apt-ftparchive", "git", "gpg", "gpg-agent", "gpgv", "sqv", "osslsigncode"
)
@pytest.mark.needs("openssl", "cryptography", "x86_64-w64-mingw32-gcc", "wixl", "msiinfo")
@pytest.mark.parametrize(
    "damage, certificate, status, said, shown",
    [
        (None, "signer", 0, None, "  Signature verification: ok"),
        (
            None,
            "other",
            1,
            "osslsigncode verify refuses the signature of the .zip's .exe by {other}",
            None,
        ),
        (
            None,
            None,
            1,
            "the .zip's .exe is Authenticode-signed, but there is no certificate to verify it",
            None,
        ),
        (
            _unsigned_msi,
            "signer",
            1,
            f"the .msi is not Authenticode-signed, though {authenticode.CHECK_CERT} is set",
            None,
        ),
        (
            lambda made: os.environ.update(REFUSING="check-exe"),
            "signer",
            3,
            None,
            "check-exe: refused, as the test told it",
        ),
    ],
    ids=["good", "by another certificate", "no certificate", "the .msi unsigned", "check-exe"],
)
def test_check_release_passes_whole_windows_files_and_fails_each_signature_s_fault(
    built_with_windows: tuple[Path, Key],
    signer: authenticode.Throwaway,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    throwaway_certificate: CertificateMaker,
    capfd: pytest.CaptureFixture[str],
    damage: Callable[[Made], object] | None,
    certificate: str | None,
    status: int,
    said: str | None,
    shown: str | None,
) -> None:
    other = throwaway_certificate().certificate
    given = {"signer": signer.certificate, "other": other, None: None}[certificate]
    made, _ = _whole(built_with_windows, tmp_path, monkeypatch, given)
    if damage is not None:
        damage(made)
    ended, out, err = run_whole(made, capfd)
    assert ended == status, err
    if said is not None:
        words = f"check-release: {said.format(other=other)}"
        assert [line for line in err if line.startswith(words)], err
    if status == 0:
        assert out[-1] == "check-release: all good"
    if shown is not None:
        assert shown in out + err, out + err
