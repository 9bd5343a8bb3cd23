"""The apt repository of a signed release, as check-debs takes it in each testbed.

The keyring package names the repository's address and holds its key. In
each release's testbed the repository is served at that address, offline,
in a network namespace of the testbed's own: by busybox's httpd on
127.0.0.1, with socat's TLS in front of it for https, or read by apt from
the folder that a file: address names.
Served there in turn are the release's repository as it is ("good"), the
damaged copies that apt must refuse, and the repository made again with a
newer version ("newer") that apt upgrades to: the program of this machine's
architecture and the keyring package, built from the source tarball with a
changelog entry by dch and signed again with the release's key,
which RELEASE_GNUPGHOME and RELEASE_KEY give, as the release does.

This module makes those copies and judges what apt said of each, as
debs-offline.sh leaves it in the testbed's folder.
"""

from __future__ import annotations

import dataclasses
import gzip
import ipaddress
import lzma
import re
import shutil
import subprocess
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import unquote, urlsplit

from releng.lib import platforms, project, signing, steps
from releng.make import apt_repository

# Where in the keyring package its apt source and its key are.
SOURCES = Path("etc/apt/sources.list.d")
KEYRINGS = Path("usr/share/keyrings")
# The newer version that check-debs builds, after the release's.
NEWER = "+check1"
# Where the testbed's httpd serves from.
WEB_ROOT = "/srv/www"


@dataclass(frozen=True)
class Damage:
    """A damaged copy of the repository: what it is, the apt command that must
    refuse it ("update", with lists of its own, as a user new to the
    repository runs it; "install" of the program of this machine; or
    "fetch", that install after an update, as a new user's, with lists and a
    cache of its own), and what apt must say in refusing it, on each Debian
    release's apt."""

    what: str
    how: str
    says: str

    @property
    def doing(self) -> str:
        """The apt commands that refuse it, as a user runs them."""
        return (
            "apt-get update, then apt-get install" if self.how == "fetch" else f"apt-get {self.how}"
        )


DAMAGES = {
    "inrelease": Damage(
        "a changed InRelease (a byte of its signed text)", "update", "is not signed"
    ),
    "packages": Damage(
        "a changed Packages index, each of its files (its Release as it was)",
        "update",
        "Hash Sum mismatch",
    ),
    "pool": Damage(
        "a swapped .deb in the pool (other bytes, the same name and size)",
        "install",
        "Hash Sum mismatch",
    ),
    "key": Damage("the repository signed by another key", "update", "is not signed"),
    # Signed by the release's key: only the .deb's own sum, fetched, tells.
    "index": Damage(
        "an index giving the .deb another SHA-256, its Release made again and signed",
        "fetch",
        "Hash Sum mismatch",
    ),
}
PLAIN_PATH = re.compile(r"(/[-A-Za-z0-9._~+]+)*")
# What the user adds to the apt source, which the upgrade keeps.
KEPT = "# kept by the upgrade"
APT_SAYS = re.compile(r"^([EWN]): (.*)$", re.MULTILINE)


class Refused(RuntimeError):
    pass


@dataclass(frozen=True)
class Serving:
    """Where a testbed serves the repository so that apt finds it at ADDRESS:
    its dists and pool linked in FOLDER, which httpd serves on 127.0.0.1:PORT
    (PORT None: a file: address, which apt reads itself); HOST, a name, given
    127.0.0.1 in /etc/hosts. For https, socat takes TLS on 127.0.0.1:TLS to
    httpd, with a throwaway certificate for NAME that apt is told to trust
    for NAME alone."""

    address: str
    folder: str
    port: int | None
    host: str | None
    tls: int | None = None
    name: str = ""

    def lines(self, audit: bool) -> str:
        """/work/repository, which debs-offline.sh reads a line at a time."""
        suite = apt_repository.suites()[0].codename
        path = self.folder.removeprefix(WEB_ROOT)
        release = f"http://127.0.0.1:{self.port}{path}/dists/{suite}/Release"
        values = [
            self.folder,
            "" if self.port is None else str(self.port),
            self.host or "",
            "" if self.port is None else release,
            "1" if audit else "0",
            " ".join(f"{name}:{damage.how}" for name, damage in DAMAGES.items()),
            "" if self.tls is None else str(self.tls),
            self.name,
        ]
        return "".join(f"{value}\n" for value in values)


def serving(address: str) -> Serving:
    """How a testbed serves the repository at ADDRESS, the keyring's."""
    parts = urlsplit(address)
    path = unquote(parts.path).rstrip("/")
    testbeds = path == "/work" or path.startswith("/work/")
    if not PLAIN_PATH.fullmatch(path) or (parts.scheme == "file" and (not path or testbeds)):
        raise Refused(
            f"{address}: check-debs serves a repository at a path of [-A-Za-z0-9._~+/],"
            " for file: a folder of its own outside the testbed's /work"
        )
    if parts.scheme == "file":
        return Serving(address, path, None, None)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise Refused(
            f"its apt source names {address}, which check-debs cannot serve: it serves"
            " http:// and https://HOST[:PORT]/PATH on 127.0.0.1, and file:/PATH"
        )
    name = parts.hostname
    if _loopback(name) is False:
        raise Refused(f"{address}: its server would be at {name}, not on 127.0.0.1")
    host = None if name == "localhost" or _loopback(name) else name
    if parts.scheme == "http":
        return Serving(address, f"{WEB_ROOT}{path}", parts.port or 80, host)
    tls = parts.port or 443
    return Serving(address, f"{WEB_ROOT}{path}", 8080 if tls == 80 else 80, host, tls, name)


def certificate(name: str, folder: Path) -> None:
    """FOLDER/server.crt and server.key: a certificate for NAME, for a day,
    signed by its own key, which apt is told to trust for NAME alone."""
    folder.mkdir()
    alt = f"subjectAltName={'DNS' if _loopback(name) is None else 'IP'}:{name}"
    words = ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    words += ["-days", "1", "-subj", f"/CN={name}", "-addext", alt]
    words += ["-addext", "extendedKeyUsage=serverAuth"]
    words += ["-keyout", "server.key", "-out", "server.crt"]
    subprocess.run(["openssl", *words], cwd=folder, check=True, capture_output=True)


def _loopback(host: str) -> bool | None:
    """Whether HOST is a loopback address; None if it is a name."""
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return None


@dataclass(frozen=True)
class Keyring:
    """The keyring package of a release: its file, version, address, key and apt source."""

    deb: Path
    version: str
    address: str
    key: Path
    sources: Path


def read_keyring(deb: Path, scratch: Path) -> Keyring:
    """The keyring package DEB, unpacked in SCRATCH."""
    unpacked = scratch / "keyring"
    subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
    version = subprocess.run(
        ["dpkg-deb", "-f", deb, "Version"], capture_output=True, text=True, check=True
    ).stdout.strip()
    sources = sorted((unpacked / SOURCES).glob("*.sources"))
    keys = sorted((unpacked / KEYRINGS).glob("*.pgp"))
    if len(sources) != 1 or len(keys) != 1:
        raise Refused(f"{deb.name} holds no one apt source and one key")
    # One address, in each suite's paragraph.
    uris = re.findall(r"^URIs:\s*(\S+)\s*$", sources[0].read_text(), re.MULTILINE)
    if len(set(uris)) != 1:
        raise Refused(f"{deb.name}'s apt source names no one address: URIs {uris}")
    return Keyring(deb, version, uris[0], keys[0], sources[0])


def newer_entry(tree: Path, version: str, old: str) -> steps.Command:
    """dch's entry of VERSION atop TREE's changelog, now, by the maintainer
    of its newest entry, OLD's, as new-version writes one."""
    words = ["dch", "--maintmaint", "--newversion", version, "--distribution", "unstable"]
    words += [
        "--force-distribution",
        f"A newer version of {old}, made by check-debs to upgrade to.",
    ]
    return steps.Command(words, cwd=tree)


def build_newer(
    runner: steps.Runner, tarball: Path, facts: project.Facts, newer: project.Facts
) -> Path:
    """The unpacked source tarball, its changelog given NEWER's version, built by
    dpkg-buildpackage -b as the release builds it, its keyring of the tarball's key and
    apt source, as the release's is, so that the upgrade finds its conffile unchanged;
    the folder of the .debs it made."""
    into = runner.scratch / "newer"
    into.mkdir()
    tree = into / f"{facts.program}-{facts.version}"
    subprocess.run(["tar", "-xzf", tarball, "-C", into], check=True)
    runner.run("changelog", newer_entry(tree, newer.changelog_version, facts.changelog_version))
    # Only its version is new: the release's own build ran the suite on the same source.
    env = {"DEB_BUILD_OPTIONS": f"nocheck parallel={steps.usable_processors()}"}
    build = steps.Command(["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=tree, env=env)
    runner.run("build", build)
    return into


def change_field(data: bytes, field: str) -> bytes:
    """DATA, as an InRelease, with the first byte of FIELD's first value
    changed: other text, the same size."""
    at = data.index(f"\n{field}: ".encode()) + len(field) + 3
    return data[:at] + bytes([data[at] ^ 0x20]) + data[at + 1 :]


def flip_byte(path: Path) -> None:
    """PATH with its middle byte changed: other bytes, the same size, so that
    apt finds the sum wrong rather than the size."""
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))


def damage(
    good: Path,
    out: Path,
    facts: project.Facts,
    native: str,
    sign_other: Callable[[list[Path]], object],
    sign_own: Callable[[list[Path]], object],
) -> None:
    """Each damaged copy of the repository GOOD, in OUT/NAME: SIGN_OTHER signs
    the Release files it is given with another key than the release's,
    SIGN_OWN with the release's."""
    for name in DAMAGES:
        shutil.copytree(good, out / name)
    for suite in apt_repository.suites():
        dists = Path("dists") / suite.codename
        inrelease = out / "inrelease" / dists / "InRelease"
        inrelease.write_bytes(change_field(inrelease.read_bytes(), "Codename"))
        index = out / "packages" / dists / apt_repository.COMPONENT / f"binary-{native}"
        for path in sorted(index.glob("Packages*")):
            flip_byte(path)
        index = out / "index" / dists / apt_repository.COMPONENT / f"binary-{native}"
        changed = change_field((index / "Packages").read_bytes(), "SHA256")
        (index / "Packages").write_bytes(changed)
        (index / "Packages.gz").write_bytes(gzip.compress(changed, 9, mtime=0))
        (index / "Packages.xz").write_bytes(lzma.compress(changed))
        release = out / "index" / dists / "Release"
        release.write_text(apt_repository.release_file(out / "index", suite, facts.epoch))
    flip_byte(out / "pool" / apt_repository.pool(facts) / facts.deb(native))
    sign_other(list(apt_repository.releases(out / "key")))
    sign_own(list(apt_repository.releases(out / "index")))


def prepare(
    dist: Path,
    out: Path,
    facts: project.Facts,
    native: str,
    keyring: Keyring,
    chosen: signing.Settings,
    logs: Path,
    say: Callable[[str], None],
) -> str:
    """OUT/good, OUT/newer and the damaged copies: the newer version built,
    published with the release's and signed by CHOSEN, the release's key; a
    throwaway key signs the copy that apt must refuse for it. The newer
    version's."""
    version = f"{keyring.version}{NEWER}"
    with tempfile.TemporaryDirectory(prefix="check-debs.") as temporary:
        scratch = Path(temporary)
        runner = steps.Runner(logs, scratch, lambda text: say(f"the newer version: {text}"))
        newer_facts = dataclasses.replace(facts, changelog_version=version, epoch=int(time.time()))
        built = build_newer(runner, dist / facts.source_tarball, facts, newer_facts)
        pool = dist / "apt" / apt_repository.pool(facts)
        debs = [*sorted(pool.glob("*.deb"))]
        debs += [built / newer_facts.deb(native), built / newer_facts.keyring]
        shutil.copytree(dist / "apt", out / "good")
        apt_repository.make(debs, out / "newer", newer_facts, platforms.read())
        signing.sign_repository(runner, chosen, list(apt_repository.releases(out / "newer")))

        home = scratch / "other"
        home.mkdir(mode=0o700)
        with signing.agent_ended(signing.environment(home, home)):
            key = signing.make_key(home, "not feet_to_inches <other@localhost>")
            other = signing.Settings(home, key)
            # Runners of their own: each signs in its own step's folder.
            other_runner, own_runner = (
                steps.Runner(scratch, scratch / name, lambda _: None)
                for name in ("other-runner", "own-runner")
            )
            damage(
                out / "good",
                out,
                facts,
                native,
                lambda releases: signing.sign_repository(other_runner, other, releases),
                lambda releases: signing.sign_repository(own_runner, chosen, releases),
            )
    return version


# --- What apt said, as debs-offline.sh leaves it ------------------------------


def apt_lines(text: str) -> list[str]:
    """apt's E:, W: and N: lines, as it says them."""
    return [f"{kind}: {said}" for kind, said in APT_SAYS.findall(text)]


def first_error(text: str) -> str | None:
    """apt's first E: line, or, lacking one, its first W: line."""
    lines = apt_lines(text)
    found = [line for kind in "EW" for line in lines if line.startswith(f"{kind}: ")]
    return found[0] if found else None


def status(folder: Path, step: str) -> int | None:
    """The status that the testbed recorded for STEP; None if it did not get there."""
    try:
        return int((folder / f"{step}.status").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def read(folder: Path, name: str) -> str:
    """A file that the testbed wrote; empty if it did not get there."""
    try:
        return (folder / name).read_text(errors="replace")
    except OSError:
        return ""


@dataclass
class Outcome:
    """What a release's testbed showed of the repository: the lines that a
    note can quote, the faults, and whether the newer version came."""

    said: list[str] = dataclasses.field(default_factory=list)
    faults: list[str] = dataclasses.field(default_factory=list)
    upgraded: bool = False


def judge(folder: Path, package: str, newer: str, native: str) -> Outcome:
    """The keyring's install, the updates, the audit, the refusals and the upgrade."""
    outcome = Outcome()
    fault = outcome.faults.append
    sources = f"/{SOURCES}/{package}.sources"
    keyring = f"{package}-archive-keyring"
    if status(folder, "keyring") is None:
        fault("the testbed stopped before the repository's checks")
        return outcome
    if status(folder, "keyring") != 0:
        error = first_error(read(folder, "keyring.log"))
        fault(f"apt did not install {keyring} from its file: {error}")
    if not re.search(rf"^ {re.escape(sources)} [0-9a-f]{{32}}$", read(folder, "conffiles"), re.M):
        fault(f"dpkg has no conffile {sources} of {keyring}: {read(folder, 'conffiles')!r}")
    if status(folder, "update") != 0:
        fault(f"apt-get update --error-on=any: {first_error(read(folder, 'update.log'))}")
    if status(folder, "audit") is not None:
        audit = apt_lines(read(folder, "audit.log"))
        if status(folder, "audit") != 0 or audit:
            fault(f"apt-get update --audit: {'; '.join(audit) or 'failed'}")
        else:
            outcome.said.append("apt-get update --audit: nothing about the repository")
    for name, damage in DAMAGES.items():
        refused, said = status(folder, f"refused-{name}"), read(folder, f"refused-{name}.log")
        doing = f"{damage.what}: {damage.doing}"
        if refused is None:
            fault(f"{doing} was not run")
        elif refused == 0:
            fault(f"{doing} took it")
        elif damage.says not in said:
            fault(f"{doing} refused it, but not saying {damage.says!r}: {first_error(said)}")
        else:
            outcome.said.append(f"{doing} refused it: {first_error(said)}")
            outcome.said += [f"    {line}" for line in apt_lines(said)]
        if refused is not None and status(folder, f"again-{name}") != 0:
            fault(f"after {damage.what}, apt-get update of the good repository failed")

    before = len(outcome.faults)
    if status(folder, "upgrade") is None:
        fault(f"the upgrade to {newer} was not run")
        return outcome
    versions = set(read(folder, "versions").splitlines())
    wanted = {f"{package}:{native} {newer}", f"{keyring}:all {newer}"}
    for step in "upgrade-update", "upgrade":
        if status(folder, step) != 0:
            fault(f"{step}: {first_error(read(folder, f'{step}.log'))}")
    if not wanted <= versions:
        fault(f"apt-get upgrade to {newer} left {', '.join(sorted(versions)) or 'nothing'}")
    # The user's line, which dpkg keeps without asking: the package's own file is unchanged.
    prompted = "Configuration file" in read(folder, "upgrade.log")
    if KEPT not in read(folder, "sources-after") or prompted:
        fault(f"the upgrade did not keep the user's {sources} without a prompt")
    left = read(folder, "sources-list-d").split()
    if left != [f"{package}.sources"]:
        fault(f"after the upgrade /{SOURCES} holds {' '.join(left) or 'nothing'}")
    outcome.upgraded = len(outcome.faults) == before
    if outcome.upgraded:
        outcome.said.append(
            f"apt-get upgrade: {package}:{native} and {keyring} to {newer}, keeping the"
            f" user's change to {sources}, without a prompt"
        )
    return outcome
