"""Debian's testbeds: for each release, a tarball that mmdebstrap makes and
sbuild, autopkgtest, piuparts and `debian-qa run` unpack; for each host
architecture of the cross builds, a cross testbed made from its release's.

They live in one cache folder that runs may share. Each tarball has a lock of
its own: a run that uses it holds the lock shared until it ends, and making
or replacing it takes the lock alone, so that a make waits for the runs that
read and a run that finds no tarball waits for the one being made. A make
writes under a temporary name in the cache, which takes the tarball's name
only when whole.

Each tarball has beside it the SHA-256 it had when it was made, and is used
only while it still has it: a damaged one (a flipped byte, a truncated copy)
is named, removed and made again.

A record catches damage, not a testbed replaced with a record to match, so
the cache is used only while no one but its user and root can write it, or
any folder above it but a sticky one: not even a sticky bit on the cache
itself, as another user could put a testbed there before the first run made
it. A tarball or record that others may write is made again.
"""

from __future__ import annotations

import fcntl
import hashlib
import os
import shlex
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from releng.lib import ROOT, platforms, steps
from releng.lib import files
from releng.lib.files import sha256

HERE = Path(__file__).resolve().parent
BUILDD = "buildd"  # mmdebstrap's variant of the testbeds that sbuild and autopkgtest use
RELEASES = ("bookworm", "trixie", "sid")
# What sbuild resolves a cross build's dependencies with, and so the cross testbeds' make.
CROSS_RESOLVER = Path("/usr/lib/apt/solvers/sbuild-cross-resolver")
CROSS_PROFILES = ("cross", "nocheck")
CROSS_MAKE_OPTIONS = ("--variant=custom", "--skip=output/dev", "--skip=cleanup/apt/lists")
# What a cross testbed's make runs in it; what each cross build's sbuild runs first.
CROSS_SETUP = HERE / "cross-testbed-setup.sh"
CHROOT_SETUP = HERE / "sbuild-chroot-setup.sh"


class Failed(RuntimeError):
    """What debian-qa says before it exits 1."""


@dataclass(frozen=True)
class Settings:
    release: str  # the Debian of sbuild, autopkgtest, piuparts, testbed and run
    mirror: str
    security_mirror: str
    cache: Path
    arch: str  # this machine's

    @classmethod
    def of(cls, env: dict[str, str], arch: str) -> Settings:
        release = env.get("DEBIAN_QA_RELEASE", "bookworm")
        if release not in RELEASES:
            raise Failed(f"DEBIAN_QA_RELEASE is {release}: it is bookworm, trixie or sid")
        if "DEBIAN_QA_CACHE" in env:
            cache = Path(env["DEBIAN_QA_CACHE"])
        elif os.geteuid() == 0:
            cache = Path("/var/cache/feet-to-inches")
        else:
            home = Path(env.get("HOME", "/"))
            cache = Path(env.get("XDG_CACHE_HOME", home / ".cache")) / "feet-to-inches"
        return cls(
            release=release,
            mirror=env.get("DEBIAN_MIRROR", "http://deb.debian.org/debian"),
            security_mirror=env.get(
                "DEBIAN_SECURITY_MIRROR", "http://deb.debian.org/debian-security"
            ),
            cache=cache.absolute(),
            arch=arch,
        )

    def suites(self, release: str) -> list[str]:
        """Unstable has no security suite."""
        if release == "sid":
            return [f"deb {self.mirror} sid main"]
        return [
            f"deb {self.mirror} {release} main",
            f"deb {self.mirror} {release}-updates main",
            f"deb {self.security_mirror} {release}-security main",
        ]


def build_depends(control: str) -> str:
    """The Build-Depends and Build-Depends-Arch of a debian/control's source
    paragraph, their lines joined, as sbuild merges them."""
    from debian.deb822 import Deb822

    source = Deb822(control.splitlines())
    fields = (source.get(name, "") for name in ("Build-Depends", "Build-Depends-Arch"))
    joined = (" ".join(value.split()).strip(" ,") for value in fields)
    return ", ".join(value for value in joined if value)


def cross_depends(host: str, control: str) -> str:
    """What sbuild installs for a cross build for HOST: the tree's build
    dependencies, then the defaults of its CORE_DEPENDS and
    CROSSBUILD_CORE_DEPENDS. apt drops what the profiles leave out."""
    own = (
        f"build-essential:native, fakeroot:native, crossbuild-essential-{host}:native,"
        f" libc-dev:{host}, libstdc++-dev:{host}"
    )
    depends = build_depends(control)
    return f"{depends}, {own}" if depends else own


def record_of(tarball: Path) -> Path:
    """The SHA-256 the tarball had when it was made, as sha256sum writes it."""
    return tarball.with_name(f"{tarball.name}.sha256")


def recorded(tarball: Path) -> str | None:
    try:
        words = record_of(tarball).read_text(encoding="utf-8").split()
    except (FileNotFoundError, UnicodeDecodeError):
        return None
    return words[0] if words else None


def damage(tarball: Path) -> str | None:
    """Why a tarball that is there may not be used, or None if it is whole."""
    for path in tarball, record_of(tarball):
        found = path.stat() if path.exists() else None
        if found and (found.st_uid not in (0, os.geteuid()) or found.st_mode & 0o022):
            return f"may be written by others ({path}: uid {found.st_uid}, mode {found.st_mode & 0o777:o})"
    wanted = recorded(tarball)
    if wanted is None:
        return f"has no record of its SHA-256 ({record_of(tarball)})"
    if sha256(tarball) != wanted:
        return f"is damaged: its SHA-256 is not the one {record_of(tarball)} recorded"
    return None


@dataclass
class Cache:
    settings: Settings
    background: steps.Background
    say: Callable[[str], None]
    logs: Path  # where each cross testbed's make writes its output
    _locks: dict[str, int] = field(default_factory=dict)
    _making: list[Path] = field(default_factory=list)

    @property
    def folder(self) -> Path:
        return self.settings.cache

    def tarball(self, release: str, variant: str = BUILDD) -> Path:
        """The buildd variant's by the release's name alone; another's, such
        as minbase, a fresh machine's, with the variant in it."""
        named = release if variant == BUILDD else f"{release}-{variant}"
        return self.folder / f"{named}-{self.settings.arch}.tar"

    # --- Locks -----------------------------------------------------------

    def _lock(self, name: str) -> int:
        """The lock file's descriptor, opened once a run; no child inherits it."""
        if name not in self._locks:
            self.folder.mkdir(mode=0o755, parents=True, exist_ok=True)
            mode = self.folder.stat().st_mode & 0o7777
            why = files.kept_from_others(self.folder) or (
                f"{self.folder} has mode {mode:o}: others may write it" if mode & 0o022 else None
            )
            if why is not None:
                raise Failed(f"the testbeds' cache is not kept from others: {why}")
            path = self.folder / f"{name}.lock"
            self._locks[name] = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        return self._locks[name]

    def _hold(self, fd: int, tarball: Path) -> bool:
        """True once the tarball is held shared, there and whole; False once
        it is held alone, with none there that is whole, for this run to make."""
        if not _try(fd, fcntl.LOCK_SH):
            self.say(f"waiting while another run makes {tarball}")
            fcntl.flock(fd, fcntl.LOCK_SH)
        while not self._whole(tarball, alone=False):
            fcntl.flock(fd, fcntl.LOCK_EX)
            if not self._whole(tarball, alone=True):
                return False
            # Made by another run meanwhile: back to shared (flock gives up a
            # lock to change it), and look again.
            fcntl.flock(fd, fcntl.LOCK_SH)
        return True

    def _whole(self, tarball: Path, alone: bool) -> bool:
        """Whether it is there and whole. Held alone, a damaged one is
        removed, so that the make that follows replaces it."""
        if not tarball.exists():
            return False
        why = damage(tarball)
        if why is None:
            return True
        if alone:
            self.say(f"{tarball} {why}: removed, to be made again")
            tarball.unlink()
            record_of(tarball).unlink(missing_ok=True)
        return False

    # --- Making ----------------------------------------------------------

    def _begin_make(self, tarball: Path, stale: Iterable[Path]) -> Path:
        """Removes what no run may use, then names the file to make: only a
        make holds the lock alone, so any other such file is left over from
        one that was cut short."""
        for path in sorted(stale):
            path.unlink()
            record_of(path).unlink(missing_ok=True)
            if ".tar.new-" in path.name:
                self.say(f"removed {path}, left by a make that was cut short")
            else:
                self.say(f"removed {path}, made from what has changed since")
        # Ending in .tar, which mmdebstrap reads as the format to write.
        new = tarball.with_name(f"{tarball.name}.new-{os.getpid()}.tar")
        self._making.append(new)
        return new

    def _end_make(self, tarball: Path, new: Path, status: int) -> bool:
        """Once its mmdebstrap has ended: the new file, if whole, takes the
        tarball's name, its SHA-256 recorded first."""
        if status != 0:
            left = "is unchanged" if tarball.exists() else "was not made"
            self.say(f"mmdebstrap failed (status {status}); {tarball} {left}")
            return False
        record = record_of(tarball)
        part = record.with_name(f"{record.name}.new-{os.getpid()}")
        part.write_text(f"{sha256(new)}  {tarball.name}\n", encoding="utf-8")
        os.replace(part, record)
        os.replace(new, tarball)
        self.say(f"made {tarball}")
        return True

    def clean_up(self) -> None:
        """What an interrupted or failed make left."""
        for new in self._making:
            new.unlink(missing_ok=True)

    def _make_testbed(self, release: str, variant: str = BUILDD) -> None:
        tarball = self.tarball(release, variant)
        new = self._begin_make(tarball, self.folder.glob(f"{tarball.name}.new-*.tar"))
        suites = self.settings.suites(release)
        # Unstable's Release file may be served past its Valid-Until, as
        # mirrors lag behind it: only for it apt is told not to check that.
        options = ['--aptopt=Acquire::Check-Valid-Until "false";'] if release == "sid" else []
        self.say(f"making {tarball} from {' '.join(suites)}")
        # The buildd variant: apt and build-essential, which sbuild wants, and
        # which autopkgtest's testbed then has as well; minbase: apt and what is
        # essential, as a fresh machine has.
        words = ["mmdebstrap", f"--variant={variant}", "--skip=output/dev", *options, release]
        if not self._end_make(tarball, new, self.step("mmdebstrap", [*words, new, *suites])):
            raise Failed(f"the testbed {tarball} could not be made")

    def use(self, release: str, variant: str = BUILDD) -> Path:
        """The release's tarball, held for reading to the run's end; made
        first if there is none, or none that is whole."""
        tarball = self.tarball(release, variant)
        fd = self._lock(tarball.name.removesuffix(".tar"))
        while not self._hold(fd, tarball):
            self._make_testbed(release, variant)
        return tarball

    def remake(self, release: str) -> None:
        """Replaces the release's tarball, unless another run replaced it
        while this one waited."""
        tarball = self.tarball(release)
        fd = self._lock(f"{release}-{self.settings.arch}")
        before = _identity(tarball)
        if not _try(fd, fcntl.LOCK_EX):
            self.say(f"waiting for the runs that use {tarball} to end")
            fcntl.flock(fd, fcntl.LOCK_EX)
        after = _identity(tarball)
        if after is not None and after != before:
            self.say(f"{tarball} was made by another run meanwhile")
        else:
            self._make_testbed(release)
        fcntl.flock(fd, fcntl.LOCK_UN)

    # --- Cross testbeds --------------------------------------------------
    #
    # A cross build's sbuild would install the cross toolchain and the build
    # dependencies, some 450 MB, for a build of seconds. So each host
    # architecture has a testbed of its own, made once from its release's:
    # the host architecture added and those installed as sbuild installs
    # them, so that sbuild finds nothing to install. Its name holds a key of
    # what it was made from: the release's tarball, the host, the build
    # dependencies and profiles, mmdebstrap's options, and the scripts and
    # resolver that install them. A change of any makes another, which
    # removes the old. The package lists stay: each build updates them.

    def _cross_lock(self, host: str) -> str:
        """One lock for all of a host's cross testbeds, whatever their key."""
        return f"{platforms.find(host).deb_release}-{self.settings.arch}-cross-{host}"

    def _control(self) -> str:
        return (ROOT / "debian" / "control").read_text(encoding="utf-8")

    def cross_tarball(self, host: str) -> Path:
        """Its cross testbed, by the key; its release's must be there."""
        base = self.tarball(platforms.find(host).deb_release)
        made_by = [path for path in (CROSS_SETUP, CHROOT_SETUP, CROSS_RESOLVER) if path.exists()]
        words = [
            recorded(base) or "",
            host,
            cross_depends(host, self._control()),
            " ".join(CROSS_PROFILES),
            *CROSS_MAKE_OPTIONS,
            *(sha256(path) for path in made_by),
        ]
        key = hashlib.sha256("\n".join(words).encode()).hexdigest()[:16]
        return self.folder / f"{self._cross_lock(host)}-{key}.tar"

    def cross_hosts(self) -> list[str]:
        """Every .deb architecture but this machine's, in the table's order."""
        return [row.name for row in platforms.with_files("deb") if row.name != self.settings.arch]

    def use_cross(self, hosts: list[str]) -> dict[str, Path]:
        """Each host's cross testbed for reading, after its release's,
        making those that are missing or damaged. Every run takes the locks
        in the table's order, so that none waits for a lock that a run
        waiting for one of its own holds; and each release's before any host's."""
        known = self.cross_hosts()
        for host in hosts:
            if host not in known:
                raise Failed(
                    f"{host} is not one of the architectures built here: {' '.join(known)}"
                )
        ordered = [host for host in known if host in hosts]
        for release in dict.fromkeys(platforms.find(host).deb_release for host in ordered):
            self.use(release)
        make: list[str] = []
        for host in ordered:
            tarball = self.cross_tarball(host)
            # One to make is held alone to the end: to give it up for a shared
            # lock, this run could wait for one of them while it holds the others.
            if not self._hold(self._lock(self._cross_lock(host)), tarball):
                make.append(host)
        if make:
            self._make_cross(make)
        return {host: self.cross_tarball(host) for host in ordered}

    def _make_cross(self, hosts: list[str]) -> None:
        """Side by side, each mmdebstrap's output in its log."""
        self.logs.mkdir(parents=True, exist_ok=True)
        started = []
        for host in hosts:
            tarball = self.cross_tarball(host)
            base = self.tarball(platforms.find(host).deb_release)
            stale = self.folder.glob(f"{self._cross_lock(host)}-*.tar")
            new = self._begin_make(tarball, stale)
            self.say(f"making {tarball} from {base}")
            env = {
                **os.environ,
                "CROSS_HOST": host,
                "CROSS_DEPENDS": cross_depends(host, self._control()),
                "CROSS_PROFILES": ",".join(CROSS_PROFILES),
            }
            # mmdebstrap reads a special hook's words as a shell would.
            hooks = [f"--setup-hook=tar-in {shlex.quote(str(base))} /"]
            hooks += [f"--customize-hook={CROSS_SETUP}"]
            words: list[str | Path] = ["mmdebstrap", *CROSS_MAKE_OPTIONS, *hooks, "", new]
            log = self.logs / f"{host}.log"
            started.append(
                (host, tarball, new, log, self.background.start(host, words, env=env, output=log))
            )
        failed = []
        for host, tarball, new, log, process in started:
            if not self._end_make(tarball, new, self.background.wait(process)):
                print("\n".join(steps.tail(log)), flush=True)
                self.say(f"the cross testbed for {host} was not made; mmdebstrap's output is {log}")
                failed.append(host)
        if failed:
            raise Failed(f"the cross testbeds were not made for: {' '.join(failed)}")

    # --- Running in a testbed --------------------------------------------

    def run(
        self,
        release: str,
        folder: Path,
        command: list[str],
        output: Path | None = None,
        variant: str = BUILDD,
    ) -> int:
        """COMMAND, as root, in a throwaway copy of the release's tarball,
        with FOLDER itself at /work, where what COMMAND writes stays; the
        network is the machine's. Its status."""
        tarball = self.use(release, variant)
        mapped = [] if os.geteuid() == 0 else ["--map-root-user", "--map-auto"]
        words: list[str | Path] = ["unshare", *mapped, "--mount", "--pid", "--fork", "--kill-child"]
        words += ["sh", HERE / "in-testbed.sh", tarball, folder, *command]
        return self.step("testbed", words, output=output, errors_too=False)

    def step(self, name: str, words: Sequence[str | Path], **how: Any) -> int:
        """A command to its end, which an interrupt stops with the run; its status."""
        return self.background.wait(self.background.start(name, words, **how))


def _try(fd: int, kind: int) -> bool:
    """Takes the lock if no other run's stands in the way."""
    try:
        fcntl.flock(fd, kind | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    return True


def _identity(path: Path) -> tuple[int, int] | None:
    try:
        stat = path.stat()
    except FileNotFoundError:
        return None
    return stat.st_ino, stat.st_mtime_ns
