"""check-release's checks of a signed release's apt repository and its keyring package.

The keyring package holds the public key that the release is checked
against and an apt source, a conffile, that names the repository, its
suites and that key; the repository, in apt/, holds the release's .debs
and, for each suite, indexes that list each of them with its sum, a Release
that lists the indexes, dated at the changelog's time, and InRelease and
Release.gpg, good signatures of that Release by the key to gpgv and to sqv.
"""

from __future__ import annotations

import gzip
import lzma
import re
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING

from releng.lib import files, signing
from releng.make import apt_repository

if TYPE_CHECKING:
    from releng.check.release import Release

SOURCES = "etc/apt/sources.list.d/feet-to-inches.sources"
KEYRING = "usr/share/keyrings/feet-to-inches-archive-keyring.pgp"


class Fault(Exception):
    """What is wrong, said as check-release says it."""


def readme_address(readme: Path) -> str | None:
    """The repository's address in the README's apt source, which users write by hand."""
    found = re.findall(r"^URIs: (\S+)$", readme.read_text(encoding="utf-8"), re.MULTILINE)
    return found[0] if len(set(found)) == 1 else None


def keyring(release: Release, key: Path) -> None:
    """The keyring package: its files, its conffile, its key and its apt source."""
    from releng.check.release import opened, say

    facts = release.facts
    path = release.path(facts.keyring)
    say(f"{path.name} holds the key that signed the release and an apt source that trusts it")
    doc = f"usr/share/doc/{facts.keyring_package}"
    overrides = f"usr/share/lintian/overrides/{facts.keyring_package}"
    wanted = sorted([SOURCES, KEYRING, f"{doc}/changelog.gz", f"{doc}/copyright", overrides])
    with opened(path) as package:
        control = dict(package.debcontrol())
        conffiles = (package.control.get_content("conffiles") or b"").decode().split()
        data = package.data.tgz()
        held = {
            member.name.removeprefix("./"): data.extractfile(member)
            for member in data.getmembers()
            if not member.isdir()
        }
        if sorted(held) != wanted:
            print("\n".join(sorted(held)))
            raise Fault(f"{path} does not hold what it should")
        texts = {name: file.read() for name, file in held.items() if file is not None}
    expected = (facts.keyring_package, facts.changelog_version, "all")
    if (control.get("Package"), control.get("Version"), control.get("Architecture")) != expected:
        raise Fault(f"{path} is not the package {' '.join(expected)}")
    if conffiles != [f"/{SOURCES}"]:
        raise Fault(f"{path}'s conffiles are {conffiles}, not its apt source alone")
    if texts[KEYRING] != key.read_bytes():
        raise Fault(f"{path}'s {KEYRING} is not the key {key}")
    try:
        given = apt_repository.address(facts.root)
    except apt_repository.Refused as refused:
        raise Fault(str(refused)) from refused
    text = texts[SOURCES].decode("utf-8", "replace")
    if text != apt_repository.apt_source(given, release.rows):
        print(text, end="")
        raise Fault(
            f"{path}'s {SOURCES} is not the apt source of {given}, the address of the"
            f" tree's {apt_repository.SOURCES}, each suite with its architectures"
        )
    suites = " and ".join(suite.codename for suite in apt_repository.suites(release.rows))
    print(f"its apt source: {given}, {suites}, each of its architectures, trusting only {KEYRING}")


def verdicts(said: list[signing.Verdict], what: str, key: Path) -> None:
    for verdict in said:
        print(f"{verdict.checker} {'accepts' if verdict.good else 'refuses'} {what}")
    refused = [verdict for verdict in said if not verdict.good]
    if refused:
        for verdict in refused:
            print("\n".join(f"  {line}" for line in verdict.said.splitlines()))
        raise Fault(f"{' and '.join(v.checker for v in refused)}: {what} is not signed by {key}")


def index(release: Release, suite: apt_repository.Suite, arch: str) -> None:
    """One Packages index and its compressed copies: each .deb of ARCH and the keyring, once."""
    from debian import deb822  # python3-debian, which needs does without

    facts = release.facts
    folder = release.path("apt") / "dists" / suite.codename / apt_repository.COMPONENT
    packages = folder / f"binary-{arch}" / "Packages"
    data = packages.read_bytes()
    unpackers: list[tuple[str, Callable[[bytes], bytes]]] = [
        ("Packages.gz", gzip.decompress),
        ("Packages.xz", lzma.decompress),
    ]
    for packed, unpack in unpackers:
        try:
            same = unpack(packages.with_name(packed).read_bytes()) == data
        except (OSError, EOFError, lzma.LZMAError):
            same = False
        if not same:
            raise Fault(f"{packed} of {suite.codename}/{arch} is not its Packages")
    listed = {
        paragraph.get("Filename", ""): paragraph
        for paragraph in deb822.Packages.iter_paragraphs(
            data.decode("utf-8", "replace"), use_apt_pkg=False
        )
    }
    names = [facts.deb(arch), facts.keyring]
    wanted = {str(apt_repository.pool(facts) / name): name for name in names}
    if sorted(listed) != sorted(wanted):
        print("\n".join(sorted(listed)))
        raise Fault(f"the Packages of {suite.codename}/{arch} does not list {' and '.join(names)}")
    for filename, name in wanted.items():
        paragraph = listed[filename]
        if paragraph.get("SHA256") != files.sha256(release.path(name)) or paragraph.get(
            "Version"
        ) != (facts.changelog_version):
            raise Fault(f"the Packages of {suite.codename}/{arch} does not tell {name} as it is")


def check(release: Release, key: Path) -> None:
    """The repository in apt/, whole, each suite signed, each index as its .debs are."""
    from debian import deb822  # python3-debian, which needs does without

    from releng.check.release import say

    facts = release.facts
    out = release.path("apt")
    say(f"{out} is the apt repository of the release's .debs, signed")
    if not out.is_dir():
        raise Fault(f"{out} is missing: a signed release publishes its apt repository")
    found = apt_repository.faults(out, release.dist, facts, release.rows)
    if found:
        print("\n".join(found))
        raise Fault(f"{out} is not whole")
    for suite in apt_repository.suites(release.rows):
        folder = out / "dists" / suite.codename
        for name in apt_repository.SIGNED:
            if not (folder / name).is_file():
                raise Fault(f"{folder / name} is missing")
        said, text = signing.verify_clearsigned(folder / "InRelease", key)
        verdicts(said, f"{suite.codename}'s InRelease", key)
        if text is None or text + b"\n" != (folder / "Release").read_bytes():
            raise Fault(f"{suite.codename}'s InRelease does not sign its Release")
        verdicts(
            signing.verify(folder / "Release.gpg", folder / "Release", key),
            f"{suite.codename}'s Release.gpg",
            key,
        )
        top = deb822.Release((folder / "Release").read_text(encoding="utf-8"))
        wanted = {
            "Suite": suite.codename,
            "Codename": suite.codename,
            "Date": apt_repository.date(facts.epoch),
            "Architectures": " ".join(suite.architectures),
            "Components": apt_repository.COMPONENT,
        }
        wrong = [name for name, value in wanted.items() if top.get(name) != value]
        if wrong:
            raise Fault(f"{suite.codename}'s Release has another {', '.join(wrong)}")
        for arch in suite.architectures:
            index(release, suite, arch)
        print(f"{suite.codename}: {' '.join(suite.architectures)}, dated {wanted['Date']}")
