"""What Debian's QA runs on every package, each stage in a clean Debian:
the source package, sbuild, lintian, autopkgtest and piuparts; and the
release's cross builds, by sbuild --host, in the cross testbeds."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import tempfile
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

from releng.debian.testbeds import CHROOT_SETUP, CROSS_PROFILES, HERE, Cache, Failed
from releng.lib import ROOT, platforms, project, steps

# lintian's release: the newest stable, whose lintian knows current policy.
LINTIAN_RELEASE = "trixie"
LINTIAN = "lintian --pedantic --display-info --display-experimental"
# What the cross builds get instead of the caller's PATH.
BUILD_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
SBUILD_CONFIG = HERE / "sbuild.pl"


@dataclass
class QA:
    cache: Cache
    out: Path  # build/debian-qa
    facts: project.Facts = field(default_factory=lambda: project.read(ROOT))

    @property
    def built(self) -> Path:
        """What the release's stages make; the source package is the same for all."""
        return self.out / self.cache.settings.release

    @property
    def dsc(self) -> Path:
        return self.out / "source" / f"{self.facts.package}_{self.facts.changelog_version}.dsc"

    def named(self, host: str, kind: str) -> str:
        """A build's file of that kind, such as its .changes or sbuild's .build log."""
        return f"{self.facts.package}_{self.facts.changelog_version}_{host}.{kind}"

    def deb(self, named: Path | None) -> Path:
        """The .deb named, or else the one that sbuild made; Failed if it is not there."""
        deb = named or self.built / "sbuild" / self.facts.deb(self.cache.settings.arch)
        if not deb.exists():
            raise Failed(f"{deb} is missing; run the sbuild stage first or name a .deb")
        return deb

    # --- The source package ----------------------------------------------

    def source(self) -> None:
        """The source package, from a copy, so that dpkg-buildpackage writes
        nothing next to the tree."""
        tree = self.out / "source" / f"{self.facts.package}-{self.facts.changelog_version}"
        shutil.rmtree(self.out / "source", ignore_errors=True)
        tree.mkdir(parents=True)
        for name in tree_files(ROOT):
            copy = tree / name
            copy.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, copy, follow_symlinks=False)
        # Clones differ in their files' times and modes (the umask), and dh
        # installs the docs with their times: the changelog's time for all, as
        # the caller's SOURCE_DATE_EPOCH would otherwise go into the tarball.
        epoch = self.facts.epoch
        for path in [*tree.rglob("*"), tree]:
            if not path.is_symlink():
                executable = path.is_dir() or path.stat().st_mode & 0o111
                path.chmod(0o755 if executable else 0o644)
            os.utime(path, (epoch, epoch), follow_symlinks=False)
        log = self.out / "source.log"
        env = {**os.environ, "SOURCE_DATE_EPOCH": str(epoch)}
        words = ["dpkg-buildpackage", "-S", "-us", "-uc", "-d", "-nc"]
        if self.cache.step("dpkg-buildpackage", words, cwd=tree, env=env, output=log) != 0:
            print(log.read_text(encoding="utf-8", errors="replace"), end="", flush=True)
            raise Failed("the source package did not build")
        shutil.rmtree(tree)
        print("\n".join(sorted(path.name for path in (self.out / "source").iterdir())))

    # --- lintian ---------------------------------------------------------

    def _lint(self, folder: Path, groups: list[str]) -> None:
        """Fails on any tag that lintian finds in a group, files of FOLDER
        that one lintian run takes, their names separated by blanks, in the
        lintian release's testbed."""
        shutil.copy(HERE / "lintian.sh", folder / ".lintian.sh")
        report = self.out / f"{folder.name}.report"
        status = self.cache.run(
            LINTIAN_RELEASE, folder, ["sh", "/work/.lintian.sh", LINTIAN, *groups], output=report
        )
        text = report.read_text(encoding="utf-8", errors="replace")
        if status != 0:
            print(text, end="", flush=True)
            raise Failed(f"lintian could not run in {LINTIAN_RELEASE}'s testbed (status {status})")
        tags = lintian_tags(text)
        found = False
        for group in groups:
            if tags.get(group, "").strip():
                print(tags[group], end="", flush=True)
                self.cache.say(f"{LINTIAN_RELEASE}'s lintian has tags for {group}")
                found = True
            else:
                print(f"{LINTIAN_RELEASE}'s {LINTIAN}: no tags for {group}")
        if found:
            raise Failed("lintian has tags")

    def lint_files(self, files: list[Path]) -> None:
        """Fails on any tag that one lintian run finds in the files."""
        folder = emptied(self.out / "lint-files")
        for file in files:
            if not file.is_file():
                raise Failed(f"{file}: no such file")
            if any(character.isspace() for character in file.name):
                raise Failed(f"{file}: a name with a blank is more than this takes")
            # What a .dsc or .changes lists lies beside it, as lintian reads
            # it too: dcmd names those files after it.
            copy = ["dcmd", "cp"] if file.suffix in (".dsc", ".changes") else ["cp"]
            if subprocess.run([*copy, str(file), str(folder)]).returncode != 0:
                raise Failed(f"{file}, or a file it lists, could not be copied")
        self._lint(folder, [" ".join(file.name for file in files)])

    def lintian(self) -> None:
        """The source package and the release's sbuild's .changes (with its
        .deb), when there is one."""
        folder = self.out / "lintian"
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(self.out / "source", folder)
        files = [self.dsc.name, self.named("source", "changes")]
        sbuild = self.built / "sbuild"
        changes = sbuild / self.named(self.cache.settings.arch, "changes")
        if changes.exists():
            for pattern in "*.changes", "*.deb", "*.buildinfo":
                for path in sbuild.glob(pattern):
                    shutil.copy(path, folder)
            files.append(changes.name)
        self._lint(folder, files)

    # --- Builds ----------------------------------------------------------

    def sbuild(self) -> None:
        tarball = self.cache.use(self.cache.settings.release)
        folder = emptied(self.built / "sbuild")
        log = folder / self.named(self.cache.settings.arch, "build")
        output = self.built / "sbuild.log"
        # The suite runs unless nocheck is asked for, so nothing from outside may ask.
        env = {**os.environ, "DEB_BUILD_OPTIONS": f"parallel={steps.usable_processors()}"}
        with sbuild_scratch() as scratch:
            words = self._sbuild(tarball, folder)
            status = self.cache.step("sbuild", words, env=env | scratch, output=output)
        text = log.read_text(encoding="utf-8", errors="replace") if log.exists() else ""
        print("\n".join(line for line in text.splitlines() if line.startswith("Status: ")))
        if status != 0:
            for shown in output, log:
                print("\n".join(steps.tail(shown, 60)), flush=True)
            raise Failed(f"sbuild failed (status {status}); its log is {log}")
        # No build of this project has a warning, and Debian's flags are no preset's.
        warnings = build_warnings(text)
        if warnings:
            print("\n".join(warnings), flush=True)
            raise Failed(f"the build under Debian's flags has warnings; its log is {log}")
        if not blhc([log], self.cache.say):
            raise Failed(f"the build lacks hardening flags; its log is {log}")

    def _sbuild(self, chroot: Path, folder: Path, *options: str) -> list[str | Path]:
        """sbuild's words for a build of the architecture's packages only,
        into FOLDER, that runs nothing after. The chroot is the release's
        whatever the name; the .changes names the changelog's distribution."""
        return [
            *("sbuild", "--chroot-mode=unshare", f"--chroot={chroot}", *options),
            f"--dist={self.facts.distribution}",
            *("--arch-any", "--no-arch-all", "--no-source", "--no-run-lintian"),
            *("--no-run-piuparts", "--no-run-autopkgtest", f"--build-dir={folder}", self.dsc),
        ]

    def autopkgtest(self, deb: Path | None) -> None:
        deb = self.deb(deb)
        tarball = self.cache.use(self.cache.settings.release)
        folder = self.built / "autopkgtest"
        shutil.rmtree(folder, ignore_errors=True)
        log = self.built / "autopkgtest.log"
        # -U: the tarball's package lists are dropped when it is made, and go stale.
        words: list[str | Path] = ["autopkgtest", "-U", f"--output-dir={folder}", deb, self.dsc]
        words += ["--", "unshare", "--tarball", tarball]
        status = self.cache.step("autopkgtest", words, output=log)
        summary = folder / "summary"
        if summary.exists():
            print(summary.read_text(encoding="utf-8", errors="replace"), end="", flush=True)
        if status != 0:
            print("\n".join(steps.tail(log, 60)), flush=True)
            raise Failed(
                f"autopkgtest: not every test passed (status {status}); the whole log is {log}"
            )

    def piuparts(self, deb: Path | None) -> None:
        """piuparts takes only a gzip'ed tarball: the testbed goes to it as a
        folder, which it copies."""
        deb = self.deb(deb)
        release = self.cache.settings.release
        tarball = self.cache.use(release)
        base, log = emptied(self.built / "piuparts-base"), self.built / "piuparts.log"
        log.unlink(missing_ok=True)
        try:
            subprocess.run(["tar", "-xf", tarball, "-C", base], check=True)
            # The testbed's debconf makes its scratch folder on the first
            # apt-get that piuparts runs, after it has listed the testbed's
            # files; the package has no maintainer scripts and asks debconf
            # nothing. The caller's TMPDIR for piuparts, but not for what it
            # runs in the testbed, where that folder is not.
            env = {name: value for name, value in os.environ.items() if name != "TMPDIR"}
            words: list[str | Path] = ["piuparts", f"--tmpdir={os.environ.get('TMPDIR', '/tmp')}"]
            words += [f"--existing-chroot={base}", f"--distribution={release}"]
            words += [f"--mirror={self.cache.settings.mirror} main", f"--log-file={log}"]
            words += ["--ignore=/var/cache/debconf/tmp.ci/", deb]
            # Its log has all it says.
            status = self.cache.step("piuparts", words, env=env, output=Path(os.devnull))
        finally:
            shutil.rmtree(base, ignore_errors=True)
        text = log.read_text(encoding="utf-8", errors="replace") if log.exists() else ""
        if status != 0:
            # Each ERROR or FAIL line, with the three after it.
            shown = ["grep", "--no-group-separator", "-A3", "-E", "ERROR|FAIL", str(log)]
            found = subprocess.run(shown, capture_output=True, text=True).stdout
            print("\n".join(found.splitlines()[-40:]), flush=True)
            raise Failed(f"piuparts failed (status {status}); its log is {log}")
        for line in text.splitlines():
            if "PASS: " in line:
                print(re.sub(r"^[0-9m.s]* ", "", line))

    def cross(self, dest: Path, hosts: list[str]) -> None:
        """As the cross stage's help says; the build machine cannot run the
        suite on them, which check-debs runs under qemu-user."""
        chroots = self.cache.use_cross(hosts or self.cache.cross_hosts())
        folder = emptied(self.out / "cross")
        dest.mkdir(parents=True, exist_ok=True)
        started = time.monotonic()
        with sbuild_scratch() as scratch:
            failed = self._cross(folder, chroots, scratch)
        if failed:
            raise Failed(f"the cross builds failed for: {' '.join(failed)}")
        for host in chroots:
            names = [self.facts.deb(host), self.facts.deb(host, dbgsym=True)]
            for name in [*names, self.named(host, "buildinfo"), self.named(host, "changes")]:
                shutil.copy(folder / host / name, dest / name)
        seconds = time.monotonic() - started
        self.cache.say(f"built {' '.join(chroots)} in {seconds:.0f} s, into {dest}")

    def _cross(self, folder: Path, chroots: dict[str, Path], scratch: dict[str, str]) -> list[str]:
        """Builds for each host side by side; the hosts whose build failed."""
        builds = []
        for host, chroot in chroots.items():
            (folder / host).mkdir()
            triplet = platforms.find(host).triplet
            # The changelog's time, as dpkg-buildpackage takes it, and nothing
            # of the caller's environment (flags, locale, profiles) that sbuild
            # would pass on. CC for dpkg-architecture, which warns when gcc is
            # not the host's; debhelper gives CMake the same compilers by itself.
            env = {
                "PATH": BUILD_PATH,
                "HOME": os.environ.get("HOME", "/"),
                **scratch,
                "FEET_TO_INCHES_CHROOT_SETUP": str(CHROOT_SETUP),
                "SOURCE_DATE_EPOCH": str(self.facts.epoch),
                "CC": f"{triplet}-gcc",
                "CXX": f"{triplet}-g++",
                "DEB_BUILD_OPTIONS": "nocheck parallel=2",
                "DEB_BUILD_PROFILES": " ".join(CROSS_PROFILES),
            }
            # A fixed build path: sbuild's default has a random part, which
            # the dbgsym's debugging information would record.
            path = f"--build-path=/build/{self.facts.package}-{self.facts.changelog_version}"
            words = self._sbuild(chroot, folder / host, f"--host={host}", path)
            output = folder / f"{host}.log"
            process = self.cache.background.start(host, words, env=env, output=output)
            builds.append((host, output, process))
        failed = []
        for host, output, process in builds:
            status = self.cache.background.wait(process)
            log = folder / host / self.named(host, "build")
            log = log if log.exists() else output
            text = log.read_text(encoding="utf-8", errors="replace")
            if status != 0:
                # Where the build stopped, or, if it never began, the stage that failed.
                shown = list(build_section(text))[-15:] + [
                    line for line in text.splitlines() if re.match("(Fail-Stage|Status):", line)
                ]
                print("\n".join(shown or steps.tail(log)), flush=True)
                fault = f"failed (status {status})"
            elif warnings := build_warnings(text):
                print("\n".join(warnings), flush=True)
                fault = "has warnings"
            elif not blhc([log], self.cache.say):
                fault = "lacks hardening flags"
            else:
                continue
            self.cache.say(f"the cross build for {host} {fault}; its log is {log}")
            failed.append(host)
        return failed


def emptied(folder: Path) -> Path:
    """The folder made anew, with nothing left in it of an earlier run."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def blhc(logs: list[Path], say: Callable[[str], None]) -> bool:
    """Whether every compiler line of each log has Debian's hardening flags:
    --all, as debian/rules asks for them all; --debian, as Debian's GCC makes
    PIE by itself where an architecture has it, with no flag in the log."""
    good = True
    for log in logs:
        if not log.is_file():
            raise Failed(f"{log}: no such log")
        judged = subprocess.run(
            ["blhc", "--all", "--debian", "--", log], capture_output=True, text=True
        )
        findings = judged.stdout + judged.stderr
        if judged.returncode != 0 or findings:
            print(findings, end="", flush=True)
            say(
                f"blhc: {log} has compiler lines that lack hardening flags,"
                f" or none it can check (status {judged.returncode})"
            )
            good = False
    return good


@contextmanager
def sbuild_scratch() -> Iterator[dict[str, str]]:
    """What sbuild is given so that it unpacks its chroots in a folder of its
    own under the caller's TMPDIR (sbuild.pl), which goes after it, with
    whatever a failed or interrupted build left there."""
    with tempfile.TemporaryDirectory(prefix="sbuild.", ignore_cleanup_errors=True) as folder:
        closed = closed_to_others(Path(folder).parent)
        if closed is not None:
            raise Failed(closed)
        os.chmod(folder, 0o711)
        yield {"TMPDIR": folder, "SBUILD_CONFIG": str(SBUILD_CONFIG)}


def closed_to_others(folder: Path) -> str | None:
    """Why sbuild cannot unpack under the folder, if it cannot: it unpacks
    as a subordinate id, which must pass through the folder and every one
    above."""
    for above in [folder, *folder.parents]:
        if not above.stat().st_mode & 0o001:
            return (
                "sbuild unpacks its chroots under TMPDIR as a subordinate id, which cannot"
                f" pass through {above} (mode {above.stat().st_mode & 0o777:o}): set TMPDIR"
                " to a folder that others may pass through"
            )
    return None


def tree_files(root: Path) -> list[str]:
    """The files of the tree: in a clone, those git tracks, as a commit would
    hold them; in a tree without .git (an unpacked source tarball), all but
    build/ and what .gitignore lists (dpkg-buildpackage's leftovers), as git
    reads it, with an empty repository of its own."""
    with tempfile.TemporaryDirectory() as empty:
        if (root / ".git").exists():
            words = ["git", "ls-files", "-z", "--cached"]
        elif (root / ".gitignore").exists():
            subprocess.run(["git", "init", "-q", "--bare", empty], check=True, capture_output=True)
            words = ["git", f"--git-dir={empty}", f"--work-tree={root}", "ls-files", "-z"]
            words += ["--others", "--exclude-per-directory=.gitignore", "--exclude=/build/"]
        else:
            raise Failed(f"no .git and no .gitignore: {root} is not this project's tree")
        listed = subprocess.run(words, cwd=root, capture_output=True, check=True).stdout
    names = {os.fsdecode(name) for name in listed.split(b"\0") if name}
    return sorted(name for name in names if os.path.lexists(root / name))


def lintian_tags(report: str) -> dict[str, str]:
    """Each group's tags in lintian.sh's report: its "== GROUP" line, then them."""
    paragraphs = re.split(r"^== (.*)\n", report, flags=re.MULTILINE)
    return dict(zip(paragraphs[1::2], paragraphs[2::2]))


HEADER = re.compile(r"\| [A-Z][A-Za-z ]+\|")
BUILD = re.compile(r"\| Build +\|")


def build_section(log: str) -> Iterator[str]:
    """The Build section of sbuild's log: the chroot's set-up before it has
    dpkg's own warnings, which are no fault of the build."""
    within = False
    for line in log.splitlines():
        if HEADER.fullmatch(line):
            within = bool(BUILD.fullmatch(line))
        if within:
            yield line


SHLIBDEPS = "dpkg-shlibdeps: warning: diversions involved - output may be incorrect"
LOADER = re.compile(r" diversion by libc6 (from|to): /lib/ld-[^ /]+")


def build_warnings(log: str) -> list[str]:
    """The warnings of the build itself. Debian 13's libc6 diverts its
    dynamic loader for the /usr merge, and dpkg-shlibdeps warns of any
    diversion it meets: that one warning is the archive's, and check-debs
    shows the Depends it wrote to be right."""
    lines = list(build_section(log))
    found: list[str] = []
    for number, line in enumerate(lines):
        after = lines[number + 1 : number + 2]
        if line == SHLIBDEPS:
            if not (after and LOADER.fullmatch(after[0])):
                found += [line, *after]
        elif ": warning: " in line and "extracting unsigned source package" not in line:
            found.append(line)
    return found
