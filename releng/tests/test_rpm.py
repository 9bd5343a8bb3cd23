"""The RPMs that rpm build makes of the static tarballs, their signatures,
and the repository that rpm repository makes of them; the committed .repo file."""

from __future__ import annotations

import os
import subprocess
import tarfile
from pathlib import Path

import pytest

from releng.lib import ROOT, platforms, project, signing, steps
from releng.make import rpm

pytestmark = pytest.mark.needs("rpmbuild", "rpmsign", "rpmkeys", "createrepo_c", "cc", "gpg")


@pytest.fixture(scope="module")
def facts() -> project.Facts:
    return project.read()


def tarball(dist: Path, facts: project.Facts, arch: str) -> bytes:
    """A static tarball as linux-static lays it out, with a small static program."""
    top = dist / f"top-{arch}" / f"{facts.program}-{facts.version}-linux-{arch}"
    (top / "man").mkdir(parents=True)
    source = dist / "main.c"
    source.write_text("int main(void) { return 0; }\n")
    subprocess.run(["cc", "-static", "-o", top / facts.program, source], check=True)
    for name, text in (("man/feet_to_inches.1", ".Dd\n"), ("README.md", "# r\n")) + (
        ("LICENSE", "MIT\n"),
        ("THIRD-PARTY-LICENSES", "glibc\n"),
    ):
        (top / name).write_text(text)
    with tarfile.open(dist / facts.static_tarball(arch), "w:gz") as tar:
        tar.add(top, top.name)
    return (top / facts.program).read_bytes()


def run(command: steps.Command) -> subprocess.CompletedProcess[str]:
    env = {**os.environ, **command.env}
    return subprocess.run(list(map(str, command.words)), env=env, capture_output=True, text=True)


def query(path: Path, form: str) -> str:
    return subprocess.run(
        ["rpm", "-qp", "--nosignature", "--qf", form, path],
        check=True,
        capture_output=True,
        text=True,
    ).stdout


@pytest.fixture
def built(tmp_path: Path, facts: project.Facts) -> tuple[list[Path], bytes]:
    program = tarball(tmp_path, facts, "amd64")
    tarball(tmp_path, facts, "armhf")
    rows = [platforms.find(name) for name in ("amd64", "armhf")]
    return rpm.build(tmp_path, facts, rows), program


def test_an_rpm_holds_the_tarballs_program_and_needs_nothing(
    built: tuple[list[Path], bytes], facts: project.Facts, tmp_path: Path
) -> None:
    (amd64, armhf), program = built
    assert (amd64.name, armhf.name) == (
        f"feet-to-inches-{facts.version}-1.x86_64.rpm",
        f"feet-to-inches-{facts.version}-1.armv7hl.rpm",
    )
    assert query(armhf, "%{ARCH}") == "armv7hl"
    files = query(amd64, "[%{FILEMODES:perms} %{FILEUSERNAME} %{FILEMTIMES} %{FILENAMES}\n]")
    at = facts.epoch
    doc, licenses = f"{facts.package}-{facts.version}", f"{facts.package}-{facts.version}"
    assert files.splitlines() == [
        f"-rwxr-xr-x root {at} /usr/bin/feet_to_inches",
        f"drwxr-xr-x root {at} /usr/share/doc/{doc}",
        f"-rw-r--r-- root {at} /usr/share/doc/{doc}/README.md",
        f"drwxr-xr-x root {at} /usr/share/licenses/{licenses}",
        f"-rw-r--r-- root {at} /usr/share/licenses/{licenses}/LICENSE",
        f"-rw-r--r-- root {at} /usr/share/licenses/{licenses}/THIRD-PARTY-LICENSES",
        f"-rw-r--r-- root {at} /usr/share/man/man1/feet_to_inches.1.gz",
    ]
    # No loader, library or shell: what rpmbuild adds of its own alone.
    needed = query(amd64, "[%{REQUIRENAME}\n]").split()
    assert needed and all(name.startswith("rpmlib(") for name in needed)
    unpacked = tmp_path / "unpacked"
    unpacked.mkdir()
    cpio = subprocess.run(["rpm2cpio", amd64], check=True, capture_output=True).stdout
    subprocess.run(["cpio", "-idm", "--quiet"], input=cpio, cwd=unpacked, check=True)
    assert (unpacked / "usr/bin/feet_to_inches").read_bytes() == program


def test_two_builds_give_the_same_bytes(
    built: tuple[list[Path], bytes], facts: project.Facts, tmp_path: Path
) -> None:
    first = {path.name: path.read_bytes() for path in built[0]}
    for path in built[0]:
        path.unlink()
    again = rpm.build(tmp_path, facts, [platforms.find(name) for name in ("amd64", "armhf")])
    assert {path.name: path.read_bytes() for path in again} == first


@pytest.fixture
def keys(tmp_path: Path) -> tuple[signing.Settings, Path, Path]:
    """A key to sign with, its public key, and another's public key."""
    found = []
    for name in "ours", "other":
        home = tmp_path / name
        home.mkdir(mode=0o700)
        fingerprint = signing.make_key(home, f"{name} <{name}@localhost>")
        found.append((signing.Settings(home, fingerprint), tmp_path / f"{name}.pgp"))
        signing.export(home, fingerprint, found[-1][1])
    return found[0][0], found[0][1], found[1][1]


def checksig(tmp_path: Path, key: Path, path: Path) -> subprocess.CompletedProcess[str]:
    db = tmp_path / f"db-{key.stem}"
    if not db.exists():
        db.mkdir()
        armoured = tmp_path / f"{key.stem}.asc"
        armoured.write_text(rpm.armoured(key.read_bytes()))
        subprocess.run(["rpmkeys", "--dbpath", db, "--import", armoured], check=True)
    return subprocess.run(
        ["rpmkeys", "--dbpath", db, "--checksig", path], capture_output=True, text=True
    )


def test_signed_by_the_key_the_same_bytes_again_and_refused_by_another(
    built: tuple[list[Path], bytes],
    keys: tuple[signing.Settings, Path, Path],
    facts: project.Facts,
    tmp_path: Path,
) -> None:
    chosen, ours, other = keys
    at = rpm.signing_time(chosen, signing.environment(chosen.home, tmp_path), facts.epoch)
    assert at > facts.epoch  # the key was made now: the signature is not older
    amd64 = built[0][0]
    copy = tmp_path / "copy.rpm"
    copy.write_bytes(amd64.read_bytes())
    with signing.agent_ended(signing.environment(chosen.home, tmp_path)):
        for path in amd64, copy:
            assert run(rpm.sign_rpms(chosen, [path], at)).returncode == 0
    assert amd64.read_bytes() == copy.read_bytes()
    good = checksig(tmp_path, ours, amd64)
    assert good.returncode == 0, good.stdout
    assert "signatures OK" in good.stdout
    refused = checksig(tmp_path, other, amd64)
    assert refused.returncode != 0
    assert "SIGNATURES NOT OK" in refused.stdout


def test_the_repository_is_made_again_the_same_and_each_change_named(
    built: tuple[list[Path], bytes], facts: project.Facts, tmp_path: Path
) -> None:
    rows = [platforms.find(name) for name in ("amd64", "armhf")]
    key = tmp_path / "key.pgp"
    key.write_bytes(b"\x99\x00\x01a")
    out = tmp_path / "rpm"
    rpm.make(built[0], out, facts, key)
    assert sorted(path.name for path in (out / "Packages").iterdir()) == sorted(
        path.name for path in built[0]
    )
    assert (out / "feet-to-inches.repo").read_bytes() == (ROOT / rpm.REPO_FILE).read_bytes()
    assert (out / rpm.KEY).read_text().startswith("-----BEGIN PGP PUBLIC KEY BLOCK-----\n")
    repomd = (out / "repodata/repomd.xml").read_text()
    assert f"<revision>{facts.epoch}</revision>" in repomd
    (out / rpm.SIGNED).write_text("a signature")
    assert rpm.faults(out, tmp_path, facts, rows, key) == []

    primary = next((out / "repodata").glob("*-primary.xml.gz"))
    primary.write_bytes(primary.read_bytes() + b"\0")
    (out / "Packages" / "stray.rpm").write_bytes(b"")
    assert rpm.faults(out, tmp_path, facts, rows, key) == [
        f"repodata/{primary.name} is not what the repository's tools make of the release's RPMs",
        "not of the repository: Packages/stray.rpm",
    ]


@pytest.mark.parametrize(
    "change, said",
    [
        ("baseurl=https://feet-to-inches.example.org/rpm", "baseurl=ftp://host/rpm"),
        ("repo_gpgcheck=1", "repo_gpgcheck=0"),
        ("gpgcheck=1", "gpgcheck=0"),
    ],
)
def test_the_repo_file_must_name_an_address_and_check_every_signature(
    tmp_path: Path, change: str, said: str
) -> None:
    (tmp_path / rpm.REPO_FILE).parent.mkdir(parents=True)
    text = (ROOT / rpm.REPO_FILE).read_text().replace(change, said)
    (tmp_path / rpm.REPO_FILE).write_text(text)
    with pytest.raises(rpm.Refused, match="baseurl|must say"):
        rpm.address(tmp_path)
    assert rpm.address(ROOT) == "https://feet-to-inches.example.org/rpm"
