"""Build every release file into build/dist, whole or not at all.

Every release file of the commit checked out, the same bytes wherever,
whenever and by whomever it runs, listed with their SHA-256 sums in
build/dist/SHA256SUMS, as sha256sum -c reads it. Which files there are
follows from packaging/platforms (releng.lib.project names them); Debian's
.buildinfo and .changes lie beside the .debs, outside SHA256SUMS, as they
record the build.

Every file but the source tarball is built from that tarball, unpacked in a
scratch folder in $TMPDIR, at the time of debian/changelog's newest entry;
each step's output is in build/dist-logs/STEP.log. Before building anything
it refuses, naming all of it, what RELEASING.md's "What it refuses, and
why" lists. A step that fails, or an interrupt, ends the release with a
status that is not 0; build/dist then holds the last whole release, as it
did, or nothing. It writes nothing outside the clone but in $TMPDIR and in
packaging/debian-qa's testbed cache.

SHA256SUMS is signed into SHA256SUMS.asc, and the apt repository in
build/dist/apt (releng/make/apt_repository.py) is signed, by the key that
the settings RELEASE_GNUPGHOME and RELEASE_KEY name (releng/lib/signing.py),
which must be the tree's packaging/keys/feet-to-inches.pgp, the keyring
package's. --unsigned, an unsigned local build, needs no key and publishes
no SHA256SUMS.asc, repository or keyring package. The Windows files are
Authenticode-signed when RELEASE_AUTHENTICODE_PKCS12 and
RELEASE_AUTHENTICODE_PASSWORD_FILE name a certificate
(releng/lib/authenticode.py), --unsigned or not; without them they are
unsigned, which it says at its end.

The promises it keeps:
- whole or not at all: build/dist is the last whole release or the new one,
  never part of either; a file missing, damaged or of no release, or an apt
  repository that is not its .debs', publishes nothing; nothing of an older
  release stays beside a new one;
- signed by the committed key alone, as users' gpgv and sqv accept it: a key
  they would refuse is refused before the build, by a test signature, and
  every signature is checked so before it is published;
- what it builds from and into is the release user's alone: a TMPDIR or
  build/ that others could write in, or a lock that is not its own, is
  refused, and what it writes has a release's modes whatever the umask;
- one release at a time in a clone (releng/lib/lock.py);
- what stops it is said before anything is built, all at once, status 1.

  releng/__main__.py release [--unsigned]   (packaging/release)
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from releng.check import apt_repository as check_apt_repository
from releng.debian import stages, testbeds
from releng.lib import ROOT, authenticode, files, lock, needs, platforms, project, signing, steps
from releng.make import apt_repository, rpm

# dpkg-buildflags maps the build's path out of the files only when it is
# made of these; elsewhere the path stays in the debug information, and the
# same source gives other bytes.
PLAIN_PATH = re.compile(r"[-+:.0-9a-zA-Z~/_]+")
TOOLS = (
    "git",
    "dpkg-buildpackage",
    "dpkg-checkbuilddeps",
    "cmake",
    "ninja",
    "g++",
    "strip-nondeterminism",
    "x86_64-w64-mingw32-g++-posix",
    "x86_64-w64-mingw32-windres",
    "wixl",
    "msibuild",
    "faketime",
    "apt-ftparchive",
    *rpm.TOOLS,
)
MODULES = ("olefile", "debian")
# The room a release takes at its peak, measured on a release of ten .debs
# (early 2027), with a margin: in TMPDIR, 11.2 GiB, the nine cross builds' chroots
# unpacked side by side; in build/, 6 MiB, the release and its logs, and the
# new one beside the old while it is published; in the testbed cache, 9.2
# GiB, every testbed, made once and reused, or the largest (1.3 GiB) remade
# when what it is made from changes.
TMPDIR_ROOM = 13 << 30
RPM_REPOSITORY = "rpm"  # the dnf and zypper repository's folder, beside the apt one
BUILD_ROOM = 64 << 20
CACHE_ROOM = 10 << 30
TESTBED_ROOM = 2 << 30


class Refused(RuntimeError):
    """What the release will not do, said before anything is built."""

    def __init__(self, lines: list[str]) -> None:
        super().__init__("\n".join(lines))
        self.lines = lines


def say(text: str) -> None:
    """Each line as the release's own, but those of a list, indented, as they are."""
    for line in text.splitlines() or [""]:
        print(line if line.startswith("  ") else f"release: {line}", file=sys.stderr, flush=True)


@dataclass
class Release:
    clone: Path
    facts: project.Facts
    native: str
    scratch: Path
    runner: steps.Runner
    keyring: bool = False  # signed: it builds the keyring package and the apt repository
    chosen: signing.Settings | None = None  # the key that signs the RPMs and their repository
    certificate: authenticode.Settings | None = None  # what signs the Windows files

    @property
    def stage(self) -> Path:
        return self.scratch / "files"

    @property
    def tarball(self) -> Path:
        return self.stage / self.facts.source_tarball

    def tree(self, name: str) -> Path:
        """Where the source tarball is unpacked for one step."""
        return self.scratch / name / f"{project.PROGRAM}-{self.facts.version}"

    @property
    def signed(self) -> dict[str, str]:
        """What a step that makes Windows files is given to sign them."""
        return {} if self.certificate is None else self.certificate.environment

    def unpack(self, name: str) -> steps.Command:
        (self.scratch / name).mkdir()
        return steps.Command(["tar", "-xzf", self.tarball, "-C", self.scratch / name])

    # --- The steps, in the order they run. ---

    def source(self) -> None:
        prefix = f"{project.PROGRAM}-{self.facts.version}/"
        self.runner.run(
            "source",
            source_archive(self.clone, prefix, self.tarball),
            ["tar", "-tzf", self.tarball],
        )

    def windows(self) -> None:
        tree = self.tree("tree")
        zip_name = self.facts.windows("windows-x64", "zip")
        self.runner.run(
            "windows",
            self.unpack("tree"),
            steps.Command(
                ["cmake", "--workflow", "--preset", "windows"], cwd=tree, env=self.signed
            ),
            ["cp", tree / "build" / "windows" / zip_name, self.stage],
        )

    def msi(self) -> None:
        tree = self.tree("tree")
        msi_name = self.facts.windows("windows-x64", "msi")
        self.runner.run(
            "msi",
            steps.Command(
                ["cmake", "--build", "build/windows", "--target", "msi"], cwd=tree, env=self.signed
            ),
            ["cp", tree / "build" / "windows" / msi_name, self.stage],
        )

    def windows_and_static(self) -> None:
        """The steps that share the tree "tree"."""
        self.windows()
        self.msi()
        self.linux_static()
        self.rpms()

    def rpms(self) -> None:
        """An RPM of each static tarball, signed in a signed release."""
        command: list[str | Path] = ["/usr/bin/python3", "releng/__main__.py", "rpm", "build"]
        command.append(self.stage)
        sign = []
        if self.chosen is not None:
            made = [self.stage / name for name in rpm.wanted_rpms(self.facts, platforms.read())]
            sign = [rpm.sign_rpms(self.chosen, made, self.signing_time())]
        with self.agent_ended():
            self.runner.run("rpm", steps.Command(command, cwd=self.tree("tree")), *sign)

    def agent_ended(self) -> contextlib.AbstractContextManager[None]:
        """Where the RPMs and their repository are signed: an agent that gpg
        starts for the key's home is ended after."""
        if self.chosen is None:
            return contextlib.nullcontext()
        env = signing.environment(self.chosen.home, self.scratch, self.runner.env)
        return signing.agent_ended(env)

    def signing_time(self) -> int:
        assert self.chosen is not None
        env = signing.environment(self.chosen.home, self.scratch, self.runner.env)
        return rpm.signing_time(self.chosen, env, self.facts.epoch)

    def linux_static(self) -> None:
        tree = self.tree("tree")
        archs = [row.name for row in platforms.with_files("static")]
        try:
            self.runner.run(
                "linux-static",
                steps.Command(["packaging/linux-static", self.stage, *archs], cwd=tree),
            )
        finally:
            for log in (tree / "build").glob("static-*.log"):
                shutil.copy(log, self.runner.logs)

    def native_deb(self) -> None:
        name = f"deb-{self.native}"
        tree = self.tree(name)
        env = {"DEB_BUILD_OPTIONS": f"parallel={steps.usable_processors()}"}
        # The keyring package, of architecture all, only where there is a repository.
        which = "-b" if self.keyring else "-B"
        self.runner.run(
            name,
            self.unpack(name),
            steps.Command(["dpkg-buildpackage", which, "-us", "-uc"], cwd=tree, env=env),
        )
        # Every compile and link line with Debian's hardening flags, as the
        # cross builds' are checked by debian-qa; on a copy of the build's
        # log, which blhc's own output is not written into.
        build_log = self.scratch / f"{name}.build"
        shutil.copyfile(self.runner.logs / f"{name}.log", build_log)
        self.runner.run(
            f"{name}-blhc", steps.Command(["packaging/debian-qa", "blhc", build_log], cwd=tree)
        )
        # What dpkg-buildpackage made beside the tree; publish() names any
        # that is not a release file, or one that is missing.
        for made in tree.parent.iterdir():
            if made != tree:
                shutil.move(made, self.stage)

    def cross_debs(self) -> None:
        tree = self.tree("deb-cross")
        archs = [row.name for row in platforms.with_files("deb") if row.name != self.native]
        try:
            self.runner.run(
                "deb-cross",
                self.unpack("deb-cross"),
                steps.Command(["packaging/debian-qa", "cross", self.stage, *archs], cwd=tree),
            )
        except steps.StepFailed:
            # Only when they failed: the chroot's set-up has dpkg's warnings, no fault of the build.
            for arch in archs:
                build = tree / "build" / "debian-qa" / "cross" / arch
                for log in build.glob("*.build"):
                    shutil.copy(log, self.runner.logs)
            raise

    def sbom(self) -> None:
        tree = self.tree("sbom")
        unsigned = [] if self.keyring else ["--unsigned"]
        self.runner.run(
            "sbom",
            self.unpack("sbom"),
            steps.Command(["packaging/sbom", *unsigned, self.stage], cwd=tree),
        )

    def apt_repository(self) -> None:
        """The repository of the .debs, in the tree the bill of materials was made in."""
        command: list[str | Path] = ["packaging/apt-repository", self.stage, self.stage / "apt"]
        self.runner.run("apt-repository", steps.Command(command, cwd=self.tree("sbom")))

    def rpm_repository(self) -> None:
        """The dnf and zypper repository of the signed RPMs, its index signed."""
        assert self.chosen is not None
        out = self.stage / RPM_REPOSITORY
        command: list[str | Path] = ["/usr/bin/python3", "releng/__main__.py", "rpm", "repository"]
        command += [self.stage, out]
        with self.agent_ended():
            self.runner.run(
                "rpm-repository",
                steps.Command(command, cwd=self.tree("sbom")),
                rpm.sign_repository(self.chosen, out, self.signing_time()),
            )


def source_archive(clone: Path, prefix: str, tarball: Path) -> steps.Command:
    """The source tarball: the commit's bytes, whatever the clone's settings.
    No autocrlf, eol, attributes file or config of the caller's reaches it,
    and the clone's own info/attributes is set aside by a bare copy."""
    bare = tarball.with_name(f".{tarball.name}.git")
    return steps.Command(
        ["sh", "-e", ROOT / "releng" / "make" / "source-archive.sh", clone, bare, prefix, tarball],
        env={"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null"},
    )


def refusals(clone: Path, tmpdir: Path) -> list[str]:
    """Everything that stops a release before it starts, all at once."""
    refused: list[str] = []
    top = subprocess.run(
        ["git", "-C", clone, "rev-parse", "--show-toplevel"], capture_output=True, text=True
    )
    if top.returncode != 0 or Path(top.stdout.strip()).resolve() != clone.resolve():
        where = f" (it is inside {top.stdout.strip()})" if top.returncode == 0 else ""
        refused.append(
            f"{clone} is not the top of a git clone{where}; a release is made from a clone of its tag"
        )
    else:
        changed = subprocess.run(
            ["git", "-C", clone, "status", "--porcelain=v1", "--untracked-files=no"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.splitlines()
        if changed:
            refused.append("these tracked files have changes that the release would not hold:")
            refused += [f"  {line[3:]}" for line in changed]
            refused.append("commit them or stash them (git stash), then run it again")
    if not PLAIN_PATH.fullmatch(str(tmpdir)):
        refused.append(
            f"TMPDIR={tmpdir} holds characters other than [-+:.0-9a-zA-Z~/_], which"
            " dpkg-buildflags cannot map out of the builds: the files would hold the path;"
            " set TMPDIR to a folder whose path has none"
        )
    if not tmpdir.is_dir():
        refused.append(f"TMPDIR={tmpdir} is not a folder; set it to one, the scratch's place")
    else:
        closed = stages.closed_to_others(tmpdir)
        refused += [closed] if closed is not None else []
        # Else another user could swap the scratch folder for one of their own,
        # whose files the release would sign.
        open_ = files.kept_from_others(tmpdir.resolve())
        refused += [f"TMPDIR={tmpdir} is not the release's alone: {open_}"] if open_ else []
    refused += room(clone / "build", tmpdir)
    if os.geteuid() != 0:
        refused.append(
            "it runs as root: its Debian builds unpack testbeds in user namespaces"
            " whose scratch folders another user's subordinate ids cannot enter"
        )
    return refused


def keyring_refusals(clone: Path, chosen: signing.Settings | None, tmpdir: Path) -> list[str]:
    """What stops a signed release's keyring package, which holds the
    clone's committed key and apt source, from being what it signs with and
    publishes: another key, or an apt source that is not the table's."""
    refused: list[str] = []
    if chosen is not None and all(map(shutil.which, signing.TOOLS + signing.CHECKERS)):
        public = clone / signing.PUBLIC_KEY.relative_to(ROOT)
        env = signing.environment(chosen.home, tmpdir, os.environ)
        wrong = signing.not_committed(chosen, public, env)
        refused += [wrong] if wrong else signing.trial(chosen, public, tmpdir, os.environ)
    try:
        fault = apt_repository.apt_source_fault(
            clone, platforms.read(clone / "packaging" / "platforms")
        )
        told = check_apt_repository.readme_address(clone / "README.md")
        if fault is None and told != apt_repository.address(clone):
            fault = (
                f"README.md tells users to add the repository at {told}, but"
                f" {apt_repository.SOURCES} names {apt_repository.address(clone)}"
            )
    except (apt_repository.Refused, OSError, platforms.TableError) as error:
        fault = str(error)
    return refused + ([fault] if fault else [])


def room(build: Path, tmpdir: Path) -> list[str]:
    """A line for each filesystem that has less free than the release's
    folders on it need together."""
    needed = [(tmpdir, "TMPDIR", TMPDIR_ROOM), (build, "build/", BUILD_ROOM)]
    try:
        cache = testbeds.Settings.of(dict(os.environ), native()).cache
    except testbeds.Failed:
        pass  # debian-qa says why, among what the machine lacks
    else:
        held = sum(path.stat().st_size for path in cache.glob("*.tar"))
        needed.append((cache, "the testbed cache", max(TESTBED_ROOM, CACHE_ROOM - held)))
    disks: dict[int, list[tuple[Path, str, int]]] = {}
    for folder, what, size in needed:
        there = folder.absolute()
        while not there.exists():
            there = there.parent
        disks.setdefault(there.stat().st_dev, []).append((there, what, size))
    lines = []
    for on in disks.values():
        free, need = steps.free_space(on[0][0]), sum(size for _, _, size in on)
        if free < need:
            parts = ", ".join(f"{amount(size)} for {what}" for _, what, size in on)
            lines.append(
                f"{on[0][0]} has {amount(free)} free, and the release needs {amount(need)}"
                f" on its disk ({parts}): free some, or set TMPDIR or DEBIAN_QA_CACHE to a"
                " folder on a disk with room"
            )
    return lines


def amount(size: int) -> str:
    return f"{size / (1 << 30):.1f} GiB" if size >= 1 << 30 else f"{size >> 20} MiB"


def lacks(clone: Path, signed: bool = True, certificate: bool = False) -> list[str]:
    """What the machine lacks, each said as its checker says it."""
    lines: list[str] = []
    packages: list[str] = []
    tools = TOOLS + (signing.TOOLS + signing.CHECKERS + rpm.SIGNED_TOOLS if signed else ())
    tools += authenticode.TOOLS if certificate else ()
    modules = MODULES + (authenticode.MODULES if certificate else ())
    for tool, package in needs.missing_tools(tools) + needs.missing_modules(modules):
        lines.append(f"{tool}, from Debian's {package}")
        packages += [package] if package not in packages else []
    for row in platforms.with_files("static"):
        compiler = f"{row.triplet}-g++"
        if row.name != native() and platforms.builds_here(row) and not shutil.which(compiler):
            lines.append(f"{compiler}, from Debian's g++-{row.triplet.replace('_', '-')}")
    unmet = subprocess.run(["dpkg-checkbuilddeps"], cwd=clone, capture_output=True, text=True)
    if unmet.returncode != 0 and shutil.which("dpkg-checkbuilddeps"):
        detail = unmet.stderr.strip().split("Unmet build dependencies: ")[-1]
        lines.append(f"the build dependencies of debian/control: {detail}")
    for stage in ("all", "cross"):
        said = subprocess.run(
            ["packaging/debian-qa", "needs", stage], cwd=clone, capture_output=True, text=True
        ).stdout.splitlines()
        lines += [line for line in said if line.strip() and line not in lines]
    lines += unreachable()
    if packages:
        lines.append(
            f"the tools come with: apt-get install --no-install-recommends {' '.join(packages)}"
        )
    return lines


def unreachable() -> list[str]:
    """Debian's archives, which the Debian builds bring their testbeds up to
    date from: found unreachable now, not after the steps before them."""
    archives = {
        os.environ.get("DEBIAN_MIRROR") or "http://deb.debian.org/debian": "",
        os.environ.get("DEBIAN_SECURITY_MIRROR")
        or "http://deb.debian.org/debian-security": "-security",
    }
    codenames = {row.deb_release for row in platforms.with_files("deb")}
    lines = []
    for archive, suffix in archives.items():
        for codename in sorted(codenames):
            url = f"{archive.rstrip('/')}/dists/{codename}{suffix}/InRelease"
            try:
                urllib.request.urlopen(urllib.request.Request(url, method="HEAD"), timeout=60)
            except (urllib.error.URLError, OSError) as error:
                lines.append(
                    f"Debian's archive at {archive}, which the Debian builds use: {url}: {error}"
                )
    return lines


def native() -> str:
    return needs.native_architecture()


def publish(
    stage: Path,
    facts: project.Facts,
    dist: Path,
    sign: Callable[[Path, list[Path]], Path] | None = None,
    key: Path = signing.PUBLIC_KEY,
) -> list[str]:
    """Checks that `stage` holds every release file and nothing else but
    Debian's .buildinfo and .changes, each whole, and, signed, the apt
    repository in apt/; then puts them in place of `dist` at once,
    SHA256SUMS among them, signed by `sign` with the repository's Release
    files, unless the build is unsigned, each signature one that users'
    gpgv and sqv accept by `key`."""
    rows = platforms.read()
    wanted = facts.release_files(rows, signed=sign is not None)
    faults: list[str] = []
    for name in wanted:
        if not (stage / name).is_file():
            faults.append(f"missing: {name}")
            continue
        try:
            files.check_whole(stage / name)
        except files.Damaged as damage:
            faults.append(f"damaged: {name} ({damage})")
    found = sorted(path.name for path in stage.iterdir())
    apt = "apt" if sign is not None else None
    folders = (apt, RPM_REPOSITORY) if sign is not None else ()
    faults += [
        f"not a release file: {name}"
        for name in found
        if name not in wanted
        and name not in folders
        and not name.endswith((".buildinfo", ".changes"))
    ]
    if apt is not None:
        if (stage / apt).is_dir():
            faults += [
                f"{apt}: {fault}"
                for fault in apt_repository.faults(stage / apt, stage, facts, rows)
            ]
        else:
            faults.append(f"missing: the apt repository, {apt}/")
        if (stage / RPM_REPOSITORY).is_dir():
            faults += [
                f"{RPM_REPOSITORY}: {fault}"
                for fault in rpm.faults(
                    stage / RPM_REPOSITORY, stage, facts, rows, signing.PUBLIC_KEY
                )
            ]
        else:
            faults.append(f"missing: the dnf and zypper repository, {RPM_REPOSITORY}/")
    if faults:
        raise Refused(faults + ["the release's files are not whole; nothing was published"])

    # Built beside DIST, with a release's modes whatever the umask, it takes
    # the old one's place only once it is whole.
    new, old = dist.with_name(f".{dist.name}.new"), dist.with_name(f".{dist.name}.old")
    for leftover in new, old:
        shutil.rmtree(leftover, ignore_errors=True)
    try:
        shutil.copytree(stage, new, copy_function=shutil.copyfile)
        with open(new / "SHA256SUMS", "w", encoding="utf-8") as sums:
            subprocess.run(["sha256sum", "--", *wanted], cwd=new, stdout=sums, check=True)
        subprocess.run(["chmod", "-R", "u=rwX,go=rX", new], check=True)
        if sign is not None:
            releases = list(apt_repository.releases(new / "apt"))
            sign(new / "SHA256SUMS", releases)
            refused = signing.users_refuse(signing.made(new / "SHA256SUMS", releases), key)
            if refused:
                raise Refused(
                    refused + ["users would refuse its signatures; nothing was published"]
                )
    except BaseException:
        shutil.rmtree(new, ignore_errors=True)
        raise
    if dist.exists():
        os.replace(dist, old)
    os.replace(new, dist)
    shutil.rmtree(old, ignore_errors=True)
    if sign is None:
        return [
            f"published {len(wanted)} files and SHA256SUMS in {dist}, unsigned as asked"
            f" (--unsigned): no {signing.SIGNATURE}, no apt or RPM repository, no keyring"
            " package, and the RPMs unsigned"
        ]
    suites = " and ".join(suite.codename for suite in apt_repository.suites(rows))
    return [
        f"published {len(wanted)} files, SHA256SUMS and {signing.SIGNATURE} in {dist},"
        f" the apt repository of {suites} in {dist / 'apt'} and the dnf and zypper"
        f" repository in {dist / RPM_REPOSITORY}, signed"
    ]


def arguments(parser: argparse.ArgumentParser) -> None:
    """What it builds is the commit checked out."""
    parser.add_argument(
        "--unsigned",
        action="store_true",
        help=f"an unsigned local build: no key is needed, and no {signing.SIGNATURE} is published",
    )


def main(args: argparse.Namespace, clone: Path = ROOT) -> int:
    # What it writes, build/ and its logs and lock among them, has the
    # release's modes, whatever the caller's umask.
    os.umask(0o022)
    build = clone / "build"
    build.mkdir(exist_ok=True)
    open_ = files.kept_from_others(build)
    if open_ is not None:
        say(f"{build} is not the release's alone: {open_}; another user could replace build/dist")
        return 1
    tmpdir = Path(os.environ.get("TMPDIR") or tempfile.gettempdir())
    the_lock = lock.Lock(build / "dist.lock", tmpdir)
    cleared: list[str] = []
    try:
        the_lock.take(cleared)
    except lock.Held as holder:
        say(f"another release is running in this clone: {holder}")
        say(f"wait for it to end, or end it; {the_lock.path} is its lock")
        return 1
    except lock.Untrusted as untrusted:
        say(str(untrusted))
        return 1
    for line in cleared:
        say(line)
    # Every temporary file of the release's, from the first, is in its
    # scratch folder, which the lock records: the next release clears what
    # a killed one left.
    scratch = the_lock.scratch() if tmpdir.is_dir() else None
    tempfile.tempdir = None if scratch is None else str(scratch)
    try:
        return _release(clone, tmpdir, the_lock, scratch, args.unsigned)
    finally:
        tempfile.tempdir = None
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)
        the_lock.release()


def _release(
    clone: Path, tmpdir: Path, the_lock: lock.Lock, scratch: Path | None, unsigned: bool
) -> int:
    refused = refusals(clone, tmpdir)
    chosen: signing.Settings | None = None
    if not unsigned:
        chosen, wrong = signing.settings(os.environ, tmpdir)
        if chosen is not None:
            # Its agent and gpg's locks, should the release be killed while gpg runs.
            the_lock.leaves("gnupg", str(chosen.home))
        refused += wrong + keyring_refusals(clone, chosen, scratch or tmpdir)
    certificate, wrong = authenticode.settings(os.environ)
    refused += wrong
    arch, builders = native(), [row.name for row in platforms.with_files("deb")]
    if arch not in builders:
        refused.append(f"it builds on a machine of one of: {' '.join(builders)}")
    if refused or scratch is None:
        for line in refused:
            say(line)
        return 1
    facts = project.read(clone)
    missing = lacks(clone, signed=not unsigned, certificate=certificate is not None)
    if missing:
        say("this machine lacks what the release needs, so nothing was built:")
        for line in missing:
            say(line if line.startswith("the tools come with") else f"  {line}")
        return 1

    logs = clone / "build" / "dist-logs"
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir()
    # sbuild unpacks the cross builds' chroots under it as a subordinate id,
    # which must pass through; its folders' names are not listed.
    os.chmod(scratch, 0o711)
    # The time of every file: dpkg's for the .debs, and so the others' too.
    caller = {**os.environ, "SOURCE_DATE_EPOCH": str(facts.epoch)}
    runner = steps.Runner(logs, scratch, say, env=caller, started=the_lock.leaves_session)
    release = Release(clone, facts, arch, scratch, runner, certificate=certificate)
    release.keyring = chosen is not None
    release.chosen = chosen

    def build() -> None:
        release.source()
        # Three lanes, each of its own unpacked tree, side by side: on two
        # cores too, the Debian builds wait on their testbeds' disks and
        # archives as much as on the processors.
        runner.side_by_side(
            [
                ("windows", release.windows_and_static),
                ("native", release.native_deb),
                ("cross", release.cross_debs),
            ],
            jobs=3,
        )
        # The bill of materials lists every other file, so it comes last,
        # but for the repository, which holds the .debs again.
        release.sbom()
        if release.keyring:
            release.apt_repository()
            release.rpm_repository()

    sign = None if chosen is None else functools.partial(signing.sign, runner, chosen)
    public = clone / signing.PUBLIC_KEY.relative_to(ROOT)
    status = carry_out(
        runner,
        build,
        lambda: publish(release.stage, facts, clone / "build" / "dist", sign, public)
        + [authenticode.closing(certificate)],
    )
    if status == 0:
        print((clone / "build" / "dist" / "SHA256SUMS").read_text(), end="")
    return status


def carry_out(
    runner: steps.Runner, build: Callable[[], None], publish: Callable[[], list[str]]
) -> int:
    """Builds the files into the runner's scratch folder and publishes them;
    the status of the release. Whatever ends it, the scratch folder goes,
    and the steps with it on an interrupt."""
    (runner.scratch / "files").mkdir(parents=True, exist_ok=True)
    try:
        with steps.interrupts_end(runner):
            build()
            for line in publish():
                say(line)
    except steps.StepFailed as failed:
        say(str(failed))
        return 1
    except steps.Interrupted as interrupted:
        during = f" during the step {', '.join(interrupted.during)}" if interrupted.during else ""
        say(f"{interrupted}{during}; no release was made")
        return interrupted.status
    except Refused as refused:
        for line in refused.lines:
            say(line)
        return 1
    finally:
        shutil.rmtree(runner.scratch, ignore_errors=True)
    return 0
