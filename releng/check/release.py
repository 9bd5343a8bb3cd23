"""Checks a whole release folder, DIST, as users take it, before it is published.

What a maker decides, the maker or the user's own tool judges: the source
tarball, made again by git archive of the commit as the release makes it
(releng/make/source-archive.sh), compared uncompressed, byte for byte;
SHA256SUMS by sha256sum -c; SHA256SUMS.asc by gpgv and by sqv, with the
project's key (or CHECK_RELEASE_KEY's); the .debs unpacked by dpkg-deb, and
with their -dbgsym and the keyring package by Debian 13's lintian
(packaging/debian-qa lint); the .exe, in the .zip and in the .msi, and the
.msi Authenticode-signed and good to osslsigncode verify by the certificate
CHECK_RELEASE_AUTHENTICODE_CERT names, unsigned without it; the keyring
package and the apt repository the release's (releng/check/apt_repository.py);
the RPMs and their repository (releng/check/rpm.py);
the .msi, what make-msi makes of the .zip's files (and check-msi's install
under Wine, what Windows Installer makes of it); the bill of materials, what
sbom makes of the other files (releng/check/sbom.py); and the licenses, what
embedded-licenses writes of the packages they name (check-licenses).
--unsigned: no signature, repository or keyring package, and unsigned RPMs.

Read here on its own is what no maker sees wrong in what it was given: one
version everywhere (CMakeLists.txt, debian/changelog, the man page, NEWS.md,
each .deb), as a file new-version missed builds as well; what each .deb
holds, its texts the tree's, as dh installs whatever debian/ names, and its
program hardened (packaging/check-hardening); the .zip (windows check-zip);
and the .exe as Windows needs it (packaging/windows/check-exe); and that
SHA256SUMS lists exactly the release's files, as sha256sum -c checks only
those it lists. Which files there are follows from packaging/platforms. The
first fault ends it, named, with status 1.

The promises it keeps, each shown by tests/test_check_release.py's whole
run on a small release: a whole release, signed, passes, saying all good;
a release signed by another key, or by one that gpgv takes and sqv (Debian
13's apt) refuses, such as a key bound by SHA-1, fails; so does one whose
repository is not its .debs' or not signed by the key (an InRelease of
another text, a Release.gpg by another key, a Packages of another version
or SHA-256, another Architectures line), whose keyring package holds
another key, or with one file damaged; so does one whose Windows files'
Authenticode signatures osslsigncode refuses by the certificate given, or
that are signed with none given, or not signed with one (the dist stage's
part of that run); and a tool's refusal (lintian's tags, check-hardening,
check-exe, check-licenses, sbom) is the release's, never ignored.

DIST is build/dist of this tree by default. Run it in a clone of the
release's commit, whose files the release's are compared with."""

from __future__ import annotations

import argparse
import filecmp
import gzip
import hashlib
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
import zlib
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

from releng.check import licenses, sbom
from releng.check import rpm as rpms
from releng.check import apt_repository as apt
from releng.lib import ROOT, authenticode, needs, platforms, project, signing, steps
from releng.make import release as maker
from releng.windows import check_zip as zip_check
from releng.windows import make_msi, msitools

if TYPE_CHECKING:
    from debian.debfile import DebFile

# What each .deb holds, in its order, but folders; each text from the tree
# that it must be (compressed by dh, where its name ends .gz).
DEB_FILES = (
    ("./usr/bin/{program}", None),
    ("./usr/share/doc/{package}/NEWS.md.gz", "NEWS.md"),
    ("./usr/share/doc/{package}/README.md.gz", "README.md"),
    ("./usr/share/doc/{package}/changelog.gz", None),
    ("./usr/share/doc/{package}/copyright", "debian/copyright"),
    ("./usr/share/man/man1/{program}.1.gz", "man/{program}.1"),
)
# The fields of each .deb's control that are shown, in this order.
DEB_FIELDS = ("Package", "Version", "Architecture", "Depends", "Installed-Size")

# Each file the .msi installs into its folder, and where the .zip has it.
MSI_FILES = (
    ("feet_to_inches.exe", "bin/feet_to_inches.exe"),
    ("README.txt", "README.txt"),
    ("LICENSE.txt", "LICENSE.txt"),
    ("THIRD-PARTY-LICENSES.txt", "THIRD-PARTY-LICENSES.txt"),
)


class Fault(Exception):
    """What is wrong with the release, as check-release says it."""


class ToolFailed(Exception):
    """One of the tree's own checks failed, having said why; its status is the release's."""

    def __init__(self, status: int) -> None:
        super().__init__(f"status {status}")
        self.status = status


def say(line: str) -> None:
    print(f"check-release: {line}")


@dataclass(frozen=True)
class Release:
    """A release folder, and the facts and platforms of the tree it is checked against."""

    dist: Path
    facts: project.Facts
    rows: list[platforms.Platform]
    signed: bool = True  # with SHA256SUMS.asc, the apt repository and its keyring package

    def path(self, name: str) -> Path:
        return self.dist / name

    @property
    def debs(self) -> list[Path]:
        return [
            self.path(self.facts.deb(row.name)) for row in platforms.with_files("deb", self.rows)
        ]

    @property
    def windows(self) -> list[platforms.Platform]:
        """The platforms with an installer, each with its .zip beside it."""
        return [row for row in platforms.with_files("msi", self.rows) if "zip" in row.files]

    def tree(self, name: str) -> bytes:
        return (self.facts.root / name).read_bytes()


def differences(old: list[str], new: list[str]) -> list[str]:
    """diff's lines from the lines OLD to the lines NEW."""
    with tempfile.TemporaryDirectory() as folder:
        paths = [Path(folder) / "old", Path(folder) / "new"]
        for path, lines in zip(paths, (old, new)):
            path.write_text("".join(f"{line}\n" for line in lines), encoding="utf-8")
        shown = subprocess.run(["diff", *map(str, paths)], stdout=subprocess.PIPE, text=True)
    return shown.stdout.splitlines()


def present(release: Release) -> None:
    """Every file that the rest reads first, then each shown as ls -l shows it."""
    facts = release.facts
    windows = [facts.windows(row.name, kind) for row in release.windows for kind in ("zip", "msi")]
    wanted = release.debs + [release.path(name) for name in windows]
    wanted.append(release.path(facts.source_tarball))
    for path in wanted:
        if not path.is_file():
            raise Fault(f"{path} is missing")
    subprocess.run(["ls", "-l", *map(str, wanted)], check=True)


def dpkg_deb(action: str, path: Path, *words: str | Path) -> str:
    """What dpkg-deb ACTION writes of the .deb; a Fault with its reason if it cannot read it."""
    done = subprocess.run(["dpkg-deb", action, path, *words], capture_output=True, text=True)
    if done.returncode != 0:
        said = done.stderr.strip().splitlines() or [f"dpkg-deb exited {done.returncode}"]
        raise Fault(f"{path} cannot be read: {said[0]}")
    return done.stdout


@contextmanager
def opened(path: Path) -> Iterator[DebFile]:
    """The .deb, open, for check/apt_repository.py's reading of the keyring
    package; a Fault naming it if it cannot be read."""
    from debian.debfile import DebError, DebFile  # python3-debian, which needs does without

    try:
        with DebFile(str(path)) as package:
            yield package
    except (DebError, OSError, tarfile.TarError, EOFError, ValueError) as error:
        raise Fault(f"{path} cannot be read: {error}") from error


def field(path: Path, name: str) -> str:
    return dpkg_deb("--field", path, name).strip()


def versions(release: Release) -> None:
    """CMakeLists.txt's version in the changelog, the man page, NEWS.md and each .deb."""
    facts = release.facts
    version = facts.version
    say(f"one version everywhere: {version}")
    if facts.changelog_version != version:
        raise Fault(f"debian/changelog is not at {version}")
    page = release.tree(f"man/{facts.program}.1").decode("utf-8").splitlines()
    if f".Os {facts.program} {version}" not in page:
        raise Fault(f"the man page is not at {version}")
    news = release.tree("NEWS.md").decode("utf-8").splitlines()
    newest = next((line for line in news if line.startswith("## ")), "")
    if not newest.startswith(f"## {version} "):
        raise Fault(f"NEWS.md's newest entry is not {version}")
    for deb in release.debs:
        if field(deb, "Version") != version:
            raise Fault(f"{deb} is not at {version}")


def lintian(release: Release) -> list[str]:
    """Debian 13's lintian on the .debs and their -dbgsym; their
    architectures, as their control files say.

    One run for them all, as each run takes seconds to start; lintian names
    the package but not the architecture, so a tag is then looked for
    architecture by architecture. A dbgsym goes with its package: alone,
    lintian cannot follow its doc folder, a link to the package's."""
    arches = [field(deb, "Architecture") for deb in release.debs]
    say(f"the .debs, for {' '.join(arches)}")
    dbgsyms = [release.path(release.facts.deb(arch, dbgsym=True)) for arch in arches]
    for dbgsym in dbgsyms:
        if not dbgsym.is_file():
            raise Fault(f"{dbgsym} is missing")
    keyring = [release.path(release.facts.keyring)] if release.signed else []
    for path in keyring:
        if not path.is_file():
            raise Fault(f"{path} is missing: a signed release publishes its keyring package")
    lint = [str(ROOT / "packaging" / "debian-qa"), "lint"]
    if subprocess.run([*lint, *map(str, release.debs + dbgsyms + keyring)]).returncode != 0:
        for deb, dbgsym, arch in zip(release.debs, dbgsyms, arches):
            if subprocess.run([*lint, str(deb), str(dbgsym)]).returncode != 0:
                print(f"check-release: lintian has tags for {arch}", file=sys.stderr)
        if keyring and subprocess.run([*lint, *map(str, keyring)]).returncode != 0:
            print("check-release: lintian has tags for the keyring package", file=sys.stderr)
        raise Fault("lintian has tags for the .debs")
    return arches


def deb_files(facts: project.Facts) -> list[tuple[str, str | None]]:
    """DEB_FILES, with the project's names."""
    names = {"program": facts.program, "package": facts.package}
    return [
        (path.format(**names), None if source is None else source.format(**names))
        for path, source in DEB_FILES
    ]


def deb(release: Release, path: Path, arch: str, unpacked: Path) -> Path:
    """Checks what the .deb of ARCH holds, unpacked by dpkg-deb under UNPACKED; its program."""
    facts = release.facts
    if path.name != facts.deb(arch):
        raise Fault(f"{path} holds a package for {arch}")
    say(str(path))
    print(dpkg_deb("--field", path, *DEB_FIELDS), end="")
    tree = unpacked / arch
    tree.mkdir(parents=True)
    dpkg_deb("--extract", path, tree)
    wanted = deb_files(facts)
    # Its files in the order the package holds them, as tar -tv lists them.
    listed = dpkg_deb("--contents", path).splitlines()
    held = [line.split()[-1] for line in listed if not line.startswith("d")]
    if held != [name for name, _ in wanted]:
        print("\n".join(held))
        raise Fault(f"{path} does not hold what it should")
    for name, source in wanted:
        if source is None:
            continue
        data = (tree / name).read_bytes()
        try:
            text: bytes | None = gzip.decompress(data) if name.endswith(".gz") else data
        except (OSError, EOFError):
            text = None
        if text != release.tree(source):
            raise Fault(f"{path}: {name[1:]} is not {source}")
    return tree / wanted[0][0]


def debs(release: Release, arches: list[str], unpacked: Path) -> None:
    programs = [deb(release, path, arch, unpacked) for path, arch in zip(release.debs, arches)]
    say("each holds the program, the man page, README.md, NEWS.md, the changelog and the copyright")
    tool("packaging/check-hardening", *map(str, programs))


def tool(*command: str) -> None:
    """Runs one of the tree's own checks, which says why if it fails."""
    status = subprocess.run([str(ROOT / command[0]), *command[1:]]).returncode
    if status != 0:
        raise ToolFailed(status)


def zip_top(facts: project.Facts, platform: str) -> str:
    """The one folder of the platform's .zip."""
    return facts.windows(platform, "zip").removesuffix(".zip")


def check_zip(release: Release, row: platforms.Platform) -> None:
    """What the .zip holds, against this tree, as windows check-zip checks it and says so."""
    say(
        "the .zip holds the .exe, the Windows README, the license and the runtime's licenses,"
        " with CR LF"
    )
    facts = release.facts
    try:
        with zipfile.ZipFile(release.path(facts.windows(row.name, "zip"))) as archive:
            print("\n".join(zip_check.names(archive)))
            zip_check.check(archive, zip_top(facts, row.name), facts.version, facts.root)
    except (zip_check.ZipError, zipfile.BadZipFile, OSError) as error:
        print(f"check-zip: {error}", file=sys.stderr)
        raise ToolFailed(1) from error


def check_msi(release: Release, row: platforms.Platform, work: Path) -> None:
    """The .msi is what make-msi makes of the .zip's files, byte for byte, with
    the .msi's signature attached where it has one. Its summary, tables, codes
    and times are make-msi's to decide, and what Windows Installer makes of
    them is check-msi's to judge, installing it under Wine; msidiff shows what
    differs."""
    facts = release.facts
    say("the .msi: what make-msi makes of the .zip's files")
    path = release.path(facts.windows(row.name, "msi"))
    top = zip_top(facts, row.name)
    (work / "msi").mkdir(parents=True, exist_ok=True)
    sources = {name: work / "msi" / name for name, _ in MSI_FILES}
    remade = work / "remade.msi"
    try:
        with zipfile.ZipFile(release.path(facts.windows(row.name, "zip"))) as archive:
            for name, in_zip in MSI_FILES:
                sources[name].write_bytes(archive.read(f"{top}/{in_zip}"))
        make_msi.make(facts.version, sources, remade, facts.epoch)
        if authenticode.signed(path):
            authenticode.attach(path, remade, work / "attached.msi")
            remade = work / "attached.msi"
    except (KeyError, zipfile.BadZipFile, make_msi.MakeError, authenticode.SignError) as error:
        raise Fault(f"the .msi cannot be made again of the .zip's files: {error}") from error
    if not filecmp.cmp(remade, path, shallow=False):
        shown = subprocess.run(["msidiff", str(remade), str(path)], capture_output=True, text=True)
        print(shown.stdout + shown.stderr, end="")
        raise Fault(f"{path} is not what make-msi makes of the .zip's files")
    print("the .msi is what make-msi makes of the .zip's files, byte for byte")


def check_exe(release: Release, row: platforms.Platform, work: Path) -> None:
    """The .exe of the .zip, which is the .msi's too, as Windows needs it."""
    facts = release.facts
    top = zip_top(facts, row.name)
    exe = work / top / "bin" / f"{facts.program}.exe"
    exe.parent.mkdir(parents=True)
    with zipfile.ZipFile(release.path(facts.windows(row.name, "zip"))) as archive:
        exe.write_bytes(archive.read(f"{top}/bin/{facts.program}.exe"))
    tool("packaging/windows/check-exe", str(exe), facts.version)


# What is shown of osslsigncode verify's account of a good signature.
VERIFIED = ("Subject:", "Signing time:", "Timestamp time:", "Signature verification:")


def check_signatures(
    release: Release, row: platforms.Platform, work: Path, certificate: Path | None
) -> None:
    """The .exe, of the .zip and of the .msi, and the .msi: each
    Authenticode-signed, and good to osslsigncode verify with CERTIFICATE as
    the one authority; each unsigned where none is given."""
    facts = release.facts
    program = f"{facts.program}.exe"
    installer = release.path(facts.windows(row.name, "msi"))
    signed = {
        "the .zip's .exe": work / "signed" / "zip" / program,
        "the .msi's .exe": work / "signed" / "msi" / program,
        "the .msi": installer,
    }
    for path in signed["the .zip's .exe"], signed["the .msi's .exe"]:
        path.parent.mkdir(parents=True)
    with zipfile.ZipFile(release.path(facts.windows(row.name, "zip"))) as archive:
        signed["the .zip's .exe"].write_bytes(
            archive.read(f"{zip_top(facts, row.name)}/bin/{program}")
        )
    try:
        held = msitools.files(installer, work / "signed" / "msi-files")
        signed["the .msi's .exe"].write_bytes(held[f"{facts.program}/{program}"])
    except (msitools.MsiError, OSError, KeyError) as error:
        raise Fault(f"{installer} cannot be read: {error}") from error
    if certificate is None:
        say(f"the Windows files are unsigned, as no {authenticode.CHECK_CERT} is given")
        for what, path in signed.items():
            if authenticode.signed(path):
                raise Fault(
                    f"{what} is Authenticode-signed, but there is no certificate to verify it"
                    f" with: set {authenticode.CHECK_CERT}"
                )
        return
    say(f"the .exe and the .msi are Authenticode-signed: osslsigncode verify, by {certificate}")
    if not certificate.is_file():
        raise Fault(f"the certificate {certificate} is missing")
    for what, path in signed.items():
        if not authenticode.signed(path):
            raise Fault(
                f"{what} is not Authenticode-signed, though {authenticode.CHECK_CERT} is set"
            )
        verdict = authenticode.verify(path, certificate)
        lines = [line.strip() for line in verdict.said.splitlines()]
        shown = lines if not verdict.good else [line for line in lines if line.startswith(VERIFIED)]
        print(f"{what}:")
        print("\n".join(f"  {line}" for line in dict.fromkeys(shown)))
        if not verdict.good:
            raise Fault(f"osslsigncode verify refuses the signature of {what} by {certificate}")


def signature(release: Release, key: Path | None) -> None:
    """SHA256SUMS.asc, by KEY, to gpgv and to sqv; None: an unsigned local build."""
    if key is None:
        say(f"{signing.SIGNATURE} is not checked: an unsigned local build (--unsigned)")
        return
    say(f"{signing.SIGNATURE} is a good signature of SHA256SUMS by {key}, to gpgv and to sqv")
    path = release.path(signing.SIGNATURE)
    if not path.is_file():
        raise Fault(
            f"{path} is missing: the release is not signed; an unsigned local build"
            " (packaging/release --unsigned) is checked with --unsigned"
        )
    if not key.is_file():
        raise Fault(f"the public key {key} is missing")
    verdicts = signing.verify(path, release.path("SHA256SUMS"), key)
    for verdict in verdicts:
        print(f"{verdict.checker} {'accepts' if verdict.good else 'refuses'} it:")
        print("\n".join(f"  {line}" for line in verdict.said.splitlines()))
    refused = [verdict.checker for verdict in verdicts if not verdict.good]
    if refused:
        raise Fault(
            f"{' and '.join(refused)} {'refuse' if len(refused) > 1 else 'refuses'}"
            f" {signing.SIGNATURE} as a signature of SHA256SUMS by {key}"
        )


def sums(release: Release) -> None:
    say("SHA256SUMS lists every file to publish, and nothing else")
    path = release.path("SHA256SUMS")
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except OSError as error:
        raise Fault(f"{path} cannot be read: {error.strerror}") from error
    # A line not of sha256sum's form is all name.
    listed = [line[66:] if re.fullmatch(r"[0-9a-f]{64}  .*", line) else line for line in lines]
    wanted = release.facts.release_files(release.rows, release.signed)
    difference = differences(sorted(listed), sorted(wanted))
    if difference:
        print("\n".join(difference))
        raise Fault("SHA256SUMS (<) does not list the release's files (>)")
    checked = subprocess.run(
        ["sha256sum", "--check", "--quiet", "--strict", "SHA256SUMS"],
        cwd=release.dist,
        stdout=subprocess.PIPE,
        text=True,
    )
    print(checked.stdout, end="")
    if checked.returncode != 0:
        raise Fault("a file does not match its sum in SHA256SUMS")
    print(f"{len(wanted)} files, each matching its sum")


def entries(tarball: Path) -> list[str]:
    """The commit a tarball of git archive's names, then each entry: its
    name, mode, owner, time and bytes' SHA-256, sorted."""
    lines = []
    with tarfile.open(tarball) as archive:
        for member in archive:
            data = archive.extractfile(member) if member.isfile() else None
            digest = "-" if data is None else hashlib.sha256(data.read()).hexdigest()
            when = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(member.mtime))
            lines.append(f"{member.name} {member.mode:o} {member.uid}:{member.gid} {when} {digest}")
        commit = (archive.pax_headers or {}).get("comment", "none")
    return [f"commit {commit}", *sorted(lines)]


def source(release: Release, work: Path) -> None:
    """The source tarball, against the one git archive makes again of HEAD,
    as the release makes it. Uncompressed: gzip's bytes may differ from one
    zlib to another, the tar's do not."""
    say("the source tarball is what git archive writes of the commit")
    facts = release.facts
    top = facts.source_tarball.removesuffix(".tar.gz")
    path, again = release.path(facts.source_tarball), work / facts.source_tarball
    made = maker.source_archive(facts.root, f"{top}/", again)
    env = steps.clean_env(work, made.env)
    if subprocess.run([str(word) for word in made.words], env=env).returncode != 0:
        raise Fault(f"git archive of {facts.root}'s HEAD failed: run it in a clone of the commit")
    try:
        same = gzip.decompress(path.read_bytes()) == gzip.decompress(again.read_bytes())
        difference = [] if same else differences(entries(path), entries(again))
    except (OSError, EOFError, zlib.error, tarfile.TarError) as error:
        raise Fault(f"the tarball cannot be read: {error}") from error
    if not same:
        print("\n".join(difference))
        raise Fault("the tarball (<) is not what git archive writes of the commit (>)")
    print(f"git archive's {facts.source_tarball} of {facts.root}'s HEAD, byte for byte")


def bill_of_materials(release: Release, work: Path) -> None:
    """The bill of materials, as sbom makes it of the other files (releng/check/sbom.py)."""
    say(f"{release.facts.sbom} is what sbom makes of the release's other files")
    found = sbom.faults(release.dist, release.facts, release.rows, work, release.signed)
    if found:
        print("\n".join(found[1:]))
        raise Fault(found[0])
    print("byte for byte: each file with its sum, each program with the packages its licenses name")


def default_dist() -> Path:
    """build/dist of this tree, as a path from here where it is below here."""
    dist = ROOT / "build" / "dist"
    try:
        return dist.relative_to(Path.cwd())
    except ValueError:
        return dist


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "dist",
        metavar="DIST",
        type=Path,
        nargs="?",
        help="the folder of the release's files (default: build/dist of this tree)",
    )
    parser.add_argument(
        "--unsigned",
        action="store_true",
        help=f"an unsigned local build (packaging/release --unsigned): no {signing.SIGNATURE}",
    )


def main(args: argparse.Namespace) -> int:
    dist: Path = args.dist or default_dist()
    release = Release(dist, project.read(), platforms.read(), signed=not args.unsigned)
    key = None if args.unsigned else signing.public_key(os.environ)
    given = os.environ.get(authenticode.CHECK_CERT)
    certificate = Path(given) if given else None
    lacking = [] if args.unsigned else needs.missing_tools(signing.CHECKERS)
    lacking += needs.missing_tools(authenticode.TOOLS) if certificate else []
    if lacking:
        said = ", ".join(f"{tool}, from Debian's {package}" for tool, package in lacking)
        print(
            f"check-release: it checks the signature with what this machine lacks: {said}",
            file=sys.stderr,
        )
        return 1
    try:
        with tempfile.TemporaryDirectory() as scratch:
            work = Path(scratch)
            present(release)
            versions(release)
            arches = lintian(release)
            debs(release, arches, work / "debs")
            for row in release.windows:
                check_zip(release, row)
                check_msi(release, row, work / row.name)
                check_exe(release, row, work / row.name)
                check_signatures(release, row, work / row.name, certificate)
            signature(release, key)
            if key is not None:
                apt.keyring(release, key)
                apt.check(release, key)
            rpms.check(release, key, work / "rpm")
            sums(release)
            source(release, work)
            bill_of_materials(release, work)
    except (Fault, apt.Fault, rpms.Fault) as fault:
        print(f"check-release: {fault}", file=sys.stderr)
        return 1
    except ToolFailed as failed:
        return failed.status
    status = licenses.main(argparse.Namespace(dist=dist, files=[]))
    if status == 0:
        say("all good")
    return status
