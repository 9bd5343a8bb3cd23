"""check-release's checks of a signed release's apt repository and its keyring package.

The keyring package holds the public key that the release is checked
against and an apt source, a conffile, that names the repository, its
suites and that key; the repository, in apt/, is what apt-repository makes
again of the release's .debs, byte for byte, with InRelease and Release.gpg
for each suite, good signatures of its Release by the key to gpgv and to sqv
(and apt's own update of it, in check-debs). What is read here on its own
is the keyring package, which a Debian build makes, not apt-repository.

The promises it keeps, each a case of tests/test_check_apt_repository.py:
the keyring package holds the key and an apt source that trusts it alone;
the repository is the release's, signed by its key: a file changed, missing
or stray, an index that is not its .debs' (another version or SHA-256),
another Architectures line or date, an InRelease changed, by another key or
of another text than its Release, a Release.gpg missing or by another key,
each refused, with gpgv's and sqv's words where they judge.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import TYPE_CHECKING

from releng.lib import signing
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


def check(release: Release, key: Path) -> None:
    """The repository in apt/: what apt-repository makes again of the
    release's .debs, byte for byte, each suite's Release signed by KEY."""
    from releng.check.release import say

    out = release.path("apt")
    say(f"{out} is the apt repository of the release's .debs, signed")
    if not out.is_dir():
        raise Fault(f"{out} is missing: a signed release publishes its apt repository")
    found = apt_repository.faults(out, release.dist, release.facts, release.rows)
    if found:
        print("\n".join(found))
        raise Fault(f"{out} is not what apt-repository makes of the release's .debs")
    print("but for its signatures, what apt-repository makes again of the .debs, byte for byte")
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
        date = apt_repository.date(release.facts.epoch)
        print(f"{suite.codename}: {' '.join(suite.architectures)}, dated {date}")
