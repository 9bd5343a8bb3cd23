"""check-release's checks of the RPMs and of their dnf and zypper repository.

Each RPM is read by rpm itself: its name, version, release and architecture,
that it requires nothing but rpm's own features; its files, their modes,
owners and times, as RPM_FILES has them; its program, README, licenses and
man page, byte for byte those of its architecture's static tarball; its
header's signature good to rpmkeys --checksig by the release's key alone, in
an rpm database of its own; and rpmlint, with packaging/rpm/rpmlint.toml,
finding nothing. A signed release's repository, in rpm/, is what rpm
repository makes again of the RPMs, byte for byte, and its repomd.xml.asc a
good signature by the key to gpgv and to sqv. An unsigned release's RPMs
are unsigned, and it has no repository.
"""

from __future__ import annotations

import gzip
import subprocess
import tarfile
import tempfile
from pathlib import Path
from typing import TYPE_CHECKING

from releng.lib import platforms, signing
from releng.make import release as maker
from releng.make import rpm

if TYPE_CHECKING:
    from releng.check.release import Release

# Each file an RPM holds, with its mode and the static tarball's member it
# is (gzipped, where its name ends .gz); every one root's, at the
# changelog's time, and the two folders of the docs and licenses beside.
RPM_FILES = (
    ("/usr/bin/{program}", "-rwxr-xr-x", "{program}"),
    ("/usr/share/doc/{package}-{version}", "drwxr-xr-x", None),
    ("/usr/share/doc/{package}-{version}/README.md", "-rw-r--r--", "README.md"),
    ("/usr/share/licenses/{package}-{version}", "drwxr-xr-x", None),
    ("/usr/share/licenses/{package}-{version}/LICENSE", "-rw-r--r--", "LICENSE"),
    (
        "/usr/share/licenses/{package}-{version}/THIRD-PARTY-LICENSES",
        "-rw-r--r--",
        "THIRD-PARTY-LICENSES",
    ),
    ("/usr/share/man/man1/{program}.1.gz", "-rw-r--r--", "man/{program}.1"),
)
HEADER = "%{NAME} %{VERSION} %{RELEASE} %{ARCH}\n"
LISTING = "[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILEMTIMES} %{FILENAMES}\n]"


class Fault(Exception):
    """What is wrong, said as check-release says it."""


def _rpm(*words: str | Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        ["rpm", *map(str, words)], stdin=subprocess.DEVNULL, capture_output=True, text=True
    )


def query(path: Path, form: str) -> str:
    done = _rpm("-qp", "--nosignature", "--qf", form, path)
    if done.returncode != 0:
        raise Fault(f"rpm cannot read {path}: {done.stderr.strip()}")
    return done.stdout


def keyed(db: Path, key: Path) -> Path:
    """An rpm database in DB that trusts KEY alone, and the home whose
    .rpmmacros points rpm, and rpmlint's rpm -K, at it."""
    db.mkdir(parents=True)
    armoured = db / rpm.KEY
    armoured.write_text(rpm.armoured(key.read_bytes()), encoding="ascii")
    imported = subprocess.run(
        ["rpmkeys", "--dbpath", str(db), "--import", str(armoured)], capture_output=True, text=True
    )
    if imported.returncode != 0:
        raise Fault(f"rpmkeys cannot import {key}: {imported.stderr.strip()}")
    (db / ".rpmmacros").write_text(f"%_dbpath {db}\n", encoding="utf-8")
    return db


def tarball_members(path: Path, top: str) -> dict[str, bytes]:
    with tarfile.open(path) as archive:
        return {
            member.name.removeprefix(f"{top}/"): data.read()
            for member in archive
            if member.isfile() and (data := archive.extractfile(member)) is not None
        }


def one(release: Release, row: platforms.Platform, work: Path, db: Path | None) -> None:
    facts = release.facts
    path = release.path(facts.rpm(row))
    header = query(path, HEADER)
    if header != f"{facts.package} {facts.version} 1 {row.rpm_arch}\n":
        raise Fault(f"{path} is {header.strip()}, not {row.name}'s RPM of {facts.version}")
    needed = query(path, "[%{REQUIRENAME}\n]").split()
    if not all(name.startswith("rpmlib(") for name in needed):
        raise Fault(f"{path} requires what the static program does not: {needed}")
    names = {"program": facts.program, "package": facts.package, "version": facts.version}
    wanted = [
        f"{mode} root:root {facts.epoch} {name.format(**names)}" for name, mode, _ in RPM_FILES
    ]
    listed = query(path, LISTING).splitlines()
    if listed != wanted:
        from releng.check.release import differences

        print("\n".join(differences(listed, wanted)))
        raise Fault(f"{path} (<) does not hold what it should (>)")
    top = facts.static_tarball(row.name).removesuffix(".tar.gz")
    members = tarball_members(release.path(facts.static_tarball(row.name)), top)
    unpacked = work / row.name
    unpacked.mkdir(parents=True)
    payload = subprocess.run(["rpm2cpio", str(path)], capture_output=True, check=True).stdout
    subprocess.run(["cpio", "-idm", "--quiet"], input=payload, cwd=unpacked, check=True)
    for name, _, member in RPM_FILES:
        if member is None:
            continue
        data = (unpacked / name.format(**names).lstrip("/")).read_bytes()
        if name.endswith(".gz"):
            data = gzip.decompress(data)
        if data != members.get(member.format(**names)):
            raise Fault(f"{path}: {name.format(**names)} is not {top}'s {member.format(**names)}")
    checked = _rpm("--dbpath", db or work / "no-keys", "--checksig", path)
    if db is None:
        if "signatures" in checked.stdout.lower():
            raise Fault(f"{path} is signed, in a release checked as unsigned")
        return
    print(checked.stdout.strip())
    if checked.returncode != 0 or "signatures OK" not in checked.stdout:
        raise Fault(f"rpmkeys --checksig refuses {path}'s signature by the release's key")


def lint(release: Release, db: Path | None) -> None:
    paths = [str(release.path(release.facts.rpm(row))) for row in rows(release)]
    settings = release.facts.root / rpm.LINT_SETTINGS
    with tempfile.TemporaryDirectory(prefix="rpmlint.") as home:
        env = {"HOME": str(db or home), "PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"}
        done = subprocess.run(
            ["rpmlint", "-c", str(settings), *paths], env=env, capture_output=True, text=True
        )
    found = [line for line in done.stdout.splitlines() if ": E: " in line or ": W: " in line]
    # Unsigned, each RPM has no signature, as asked.
    found = [line for line in found if db is not None or not line.endswith("E: no-signature")]
    if found:
        print("\n".join(found))
        raise Fault(f"rpmlint, with {rpm.LINT_SETTINGS}, finds what it names above")
    print(f"rpmlint finds nothing in {len(paths)} RPMs")


def rows(release: Release) -> list[platforms.Platform]:
    return platforms.with_files("rpm", release.rows)


def repository(release: Release, key: Path) -> None:
    out = release.path(maker.RPM_REPOSITORY)
    found = rpm.faults(out, release.dist, release.facts, release.rows, key)
    if found:
        print("\n".join(found))
        raise Fault(f"{out} is not what rpm repository makes of the release's RPMs")
    verdicts = signing.verify(out / rpm.SIGNED, out / rpm.SIGNED.with_suffix(""), key)
    for verdict in verdicts:
        print(f"{verdict.checker} {'accepts' if verdict.good else 'refuses'} repomd.xml.asc")
    if not all(verdict.good for verdict in verdicts):
        raise Fault(f"{out / rpm.SIGNED} is not a good signature by {key}")


def check(release: Release, key: Path | None, work: Path) -> None:
    from releng.check.release import say

    if not rows(release):
        return
    say(f"the RPMs, for {' '.join(row.rpm_arch for row in rows(release))}")
    db = None if key is None else keyed(work / "rpmdb", key)
    for row in rows(release):
        if not release.path(release.facts.rpm(row)).is_file():
            raise Fault(f"{release.path(release.facts.rpm(row))} is missing")
        one(release, row, work / "rpms", db)
    lint(release, db)
    out = release.path(maker.RPM_REPOSITORY)
    if key is None:
        if out.exists():
            raise Fault(f"{out} is there, in a release checked as unsigned")
        return
    say("the dnf and zypper repository is what rpm repository makes, its repomd.xml signed")
    repository(release, key)
