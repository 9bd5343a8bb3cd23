"""check-rpms: the release's RPMs installed from its repository as Fedora's and
openSUSE's users install them, by Debian's dnf and zypper, each into an
empty root, offline.

In a network namespace of its own, with only the loopback, the repository
is served by Python's http.server on 127.0.0.1, its .repo file's address
made that one. The README's lines for dnf and for zypper (DNF, ZYPPER), run
word for word but for that address, sudo, and the root each is given
(--installroot, --root), import the key, take the repository and install
feet-to-inches; the suite then passes against the installed program. dnf
installs the RPM of each architecture, each into its own root, the suite
running natively or under qemu-user (where this Debian's qemu-user cannot
run it, loong64's, the program must be the static tarball's, byte for
byte, which check-linux-static tests in its own Debian's testbed); zypper
this machine's. A newer
version, built of this machine's static tarball and signed as the release
signs (RELEASE_GNUPGHOME, RELEASE_KEY), published into the same repository,
arrives by dnf upgrade and zypper update; dnf remove and zypper remove leave
nothing of the package. Then each damaged copy of DAMAGES is served in its
place, and each tool must refuse it in its own words.

  releng/__main__.py check-rpms [DIST]    (packaging/check-rpms)
"""

from __future__ import annotations

import argparse
import dataclasses
import functools
import http.server
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from releng.check import linux_static
from releng.lib import ROOT, needs, platforms, project, signing, steps
from releng.make import release as maker
from releng.make import rpm

# The README's lines, word for word; ADDRESS is the repository's.
DNF = (
    "sudo rpm --import ADDRESS/feet-to-inches.asc",
    "sudo curl -fsSL -o /etc/yum.repos.d/feet-to-inches.repo ADDRESS/feet-to-inches.repo",
    "sudo dnf install feet-to-inches",
)
ZYPPER = (
    "sudo rpm --import ADDRESS/feet-to-inches.asc",
    "sudo zypper addrepo ADDRESS/feet-to-inches.repo",
    "sudo zypper install feet-to-inches",
)
UPGRADE = {
    "dnf": ("sudo dnf upgrade --refresh feet-to-inches",),
    # zypper refreshes a repository by itself only once its copy is ten minutes old.
    "zypper": ("sudo zypper refresh", "sudo zypper update feet-to-inches"),
}
REMOVE = {"dnf": "sudo dnf remove feet-to-inches", "zypper": "sudo zypper remove feet-to-inches"}
NEWER = ".check1"  # after the release's version, as rpm orders versions
TOOLS = ("dnf", "zypper", "rpm", "curl", "createrepo_c", "rpmsign", "rpmbuild", "unshare", "ip")


@dataclass(frozen=True)
class Damage:
    """A damaged copy of the repository, and what each tool says refusing it."""

    what: str
    dnf: str
    zypper: str


DAMAGES = {
    "repomd": Damage(
        "a changed repomd.xml",
        "repomd.xml GPG signature verification error: Bad GPG signature",
        "Signature verification failed for file 'repomd.xml'",
    ),
    "repository-key": Damage(
        "repomd.xml signed by another key",
        "repomd.xml GPG signature verification error: Bad GPG signature",
        "is signed with an unknown key",
    ),
    "swapped": Damage(
        "an RPM of other bytes under its name",
        "checksum doesn't match",
        "Signature verification failed [2-Signature does not verify]",
    ),
    "rpm-key": Damage(
        "an RPM signed by another key",
        "GPG check FAILED",
        "Signature verification failed [4-Signatures public key is not available]",
    ),
}


class Failed(Exception):
    pass


def say(line: str) -> None:
    print(f"check-rpms: {line}", flush=True)


def lines(command: str, address: str, root: Path, tool: str, arch: str | None) -> list[str]:
    """A README line as it runs here: without sudo, at ADDRESS, into ROOT."""
    words = command.replace("ADDRESS", address).split()
    assert words[0] == "sudo"
    words = words[1:]
    if words[0] == "rpm":
        return [words[0], "--root", str(root), *words[1:]]
    if words[0] == "curl":
        at = words.index("-o") + 1
        words[at] = str(root) + words[at]
        return words
    if words[0] == "dnf":
        forced = [] if arch is None else ["--forcearch", arch]
        return ["dnf", "-y", "--installroot", str(root), "--releasever", "1", *forced, *words[1:]]
    assert words[0] == "zypper" and tool == "zypper"
    return ["zypper", "--non-interactive", "--root", str(root), *words[1:]]


def run(words: list[str]) -> subprocess.CompletedProcess[str]:
    print(f"$ {' '.join(words)}", flush=True)
    done = subprocess.run(
        words, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )
    print(done.stdout, end="", flush=True)
    return done


@contextmanager
def serving(folder: Path) -> Iterator[str]:
    """FOLDER served on 127.0.0.1; its address."""
    handler = functools.partial(Quiet, directory=str(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: object) -> None:
        pass


def served_copy(repository: Path, into: Path, address: str) -> Path:
    """A copy of the repository whose .repo file names ADDRESS."""
    shutil.copytree(repository, into)
    repo = into / rpm.REPO_FILE.name
    text = repo.read_text(encoding="utf-8").replace(rpm.address(), address)
    repo.write_text(text, encoding="utf-8")
    return into


class Check:
    def __init__(self, dist: Path, work: Path, address: str) -> None:
        self.dist, self.work, self.base = dist, work, address
        self.facts, self.rows = project.read(), platforms.read()
        self.native = needs.native_architecture()
        self.served = work / "served"
        self.served.mkdir()

    def url(self, name: str) -> str:
        return f"{self.base}/{name}"

    def serve(self, name: str, repository: Path) -> str:
        shutil.rmtree(self.served / name, ignore_errors=True)
        served_copy(repository, self.served / name, self.url(name))
        return self.url(name)

    def install(
        self, tool: str, name: str, root: Path, arch: str | None = None, check: bool = True
    ) -> subprocess.CompletedProcess[str]:
        root.mkdir(parents=True)
        (root / "etc" / "yum.repos.d").mkdir(parents=True)
        done = None
        for line in DNF if tool == "dnf" else ZYPPER:
            done = run(lines(line, self.url(name), root, tool, arch))
            if done.returncode != 0:
                if check:
                    raise Failed(f"{tool}: {line} failed in {root.name}")
                return done
        assert done is not None
        return done

    def suite(self, row: platforms.Platform, program: Path) -> None:
        if not platforms.builds_here(row):
            # This Debian's qemu-user cannot run it; check-linux-static runs
            # the suite against the tarball's program in its own Debian's testbed.
            top = self.facts.static_tarball(row.name).removesuffix(".tar.gz")
            with tarfile.open(self.dist / self.facts.static_tarball(row.name)) as archive:
                member = archive.extractfile(f"{top}/{self.facts.program}")
                same = member is not None and member.read() == program.read_bytes()
            if not same:
                raise Failed(f"{row.rpm_arch}'s installed program is not its static tarball's")
            say(f"{row.rpm_arch}'s installed program is its static tarball's, byte for byte")
            return
        suite = [str(ROOT / linux_static.SUITE), "--gtest_brief=1"]
        if row.name == self.native:
            words = [*suite, str(program)]
        else:
            empty = self.work / f"empty-{row.name}"
            empty.mkdir(exist_ok=True)
            words = [*suite, "--property-count=400", f"qemu-{row.qemu}", "-L", str(empty)]
            words.append(str(program))
        if run(words).returncode != 0:
            raise Failed(f"the suite fails against {row.rpm_arch}'s installed program")

    def installed(self, root: Path) -> str:
        done = run(["rpm", "--root", str(root), "-q", self.facts.package])
        return done.stdout.strip() if done.returncode == 0 else ""

    def newer(self, chosen: signing.Settings) -> Path:
        """This machine's RPM of a newer version, signed as the release signs it."""
        facts = dataclasses.replace(self.facts, version=self.facts.version + NEWER)
        row = platforms.find(self.native, self.rows)
        folder = self.work / "newer"
        unpacked = folder / "unpacked"
        unpacked.mkdir(parents=True)
        with tarfile.open(self.dist / self.facts.static_tarball(row.name)) as archive:
            archive.extractall(unpacked)  # the release's own tarball
        top = self.facts.static_tarball(row.name).removesuffix(".tar.gz")
        renamed = facts.static_tarball(row.name).removesuffix(".tar.gz")
        (unpacked / top).rename(unpacked / renamed)
        tar = ["tar", "-czf", str(folder / facts.static_tarball(row.name)), "-C", str(unpacked)]
        subprocess.run([*tar, renamed], check=True)
        made = rpm.build(folder, facts, [row])
        self.sign(chosen, lambda at: rpm.sign_rpms(chosen, made, at))
        return made[0]

    def sign(self, chosen: signing.Settings, command: Callable[[int], steps.Command]) -> None:
        env = signing.environment(chosen.home, self.work)
        with signing.agent_ended(env):
            made = command(rpm.signing_time(chosen, env, self.facts.epoch))
            done = subprocess.run(
                list(map(str, made.words)), env={**env, **made.env}, capture_output=True, text=True
            )
        if done.returncode != 0:
            raise Failed(f"signing failed: {done.stderr.strip()}")

    def repository(self, name: str, rpms: list[Path], chosen: signing.Settings) -> Path:
        out = self.work / "made" / name
        rpm.make(rpms, out, self.facts, self.key)
        self.sign(chosen, lambda at: rpm.sign_repository(chosen, out, at))
        return out

    @property
    def key(self) -> Path:
        return signing.public_key(os.environ)


def damaged(check: Check, name: str, chosen: signing.Settings, other: signing.Settings) -> Path:
    """The release's repository, damaged as DAMAGES[NAME] says."""
    good = check.dist / maker.RPM_REPOSITORY
    native = platforms.find(check.native, check.rows)
    rpms = [check.dist / name for name in rpm.wanted_rpms(check.facts, check.rows)]
    out = check.work / "damaged" / name
    if name == "rpm-key":
        copy = check.work / "other-key" / check.facts.rpm(native)
        copy.parent.mkdir(parents=True)
        shutil.copyfile(check.dist / copy.name, copy)
        subprocess.run(["rpmsign", "--delsign", str(copy)], check=True, capture_output=True)
        check.sign(other, lambda at: rpm.sign_rpms(other, [copy], at))
        made = check.repository(
            "rpm-key", [copy if path.name == copy.name else path for path in rpms], chosen
        )
        shutil.copytree(made, out)
        return out
    shutil.copytree(good, out)
    repomd = out / rpm.SIGNED.with_suffix("")
    if name == "repomd":
        repomd.write_text(repomd.read_text().replace("<revision>", "<revision>1", 1))
    elif name == "repository-key":
        check.sign(other, lambda at: rpm.sign_repository(other, out, at))
    elif name == "swapped":
        # A byte of its payload: the same size, so that its digests alone tell.
        swapped = out / rpm.PACKAGES / check.facts.rpm(native)
        data = bytearray(swapped.read_bytes())
        data[len(data) // 2] ^= 1
        swapped.write_bytes(data)
    return out


def said(done: subprocess.CompletedProcess[str], words: str) -> bool:
    return done.returncode != 0 and words.lower() in done.stdout.lower()


def check_all(check: Check, chosen: signing.Settings) -> None:
    good = check.dist / maker.RPM_REPOSITORY
    check.serve("good", good)
    for row in platforms.with_files("rpm", check.rows):
        root = check.work / "dnf" / row.name
        arch = None if row.name == check.native else row.rpm_arch
        say(f"dnf installs the {row.rpm_arch} RPM into an empty root")
        check.install("dnf", "good", root, arch)
        check.suite(row, root / "usr" / "bin" / check.facts.program)
    native = platforms.find(check.native, check.rows)
    roots = {"dnf": check.work / "dnf" / native.name, "zypper": check.work / "zypper"}
    say("zypper installs this machine's RPM into an empty root")
    check.install("zypper", "good", roots["zypper"])
    check.suite(native, roots["zypper"] / "usr" / "bin" / check.facts.program)

    newer = check.newer(chosen)
    rpms = [check.dist / name for name in rpm.wanted_rpms(check.facts, check.rows)]
    # Published into the same repository, at its address.
    check.serve("good", check.repository("newer", rpms + [newer], chosen))
    wanted = newer.name.removesuffix(".rpm")
    for tool, root in roots.items():
        say(f"{tool} upgrades to {wanted} from the same repository")
        ran = [run(lines(line, check.url("good"), root, tool, None)) for line in UPGRADE[tool]]
        if any(done.returncode != 0 for done in ran) or check.installed(root) != wanted:
            raise Failed(f"{tool} did not upgrade to {wanted}")
        check.suite(native, root / "usr" / "bin" / check.facts.program)
        held = run(["rpm", "--root", str(root), "-ql", check.facts.package]).stdout.split()
        done = run(lines(REMOVE[tool], check.url("good"), root, tool, None))
        left = [path for path in held if (root / path.lstrip("/")).exists()]
        # Debian's zypper, its root's last package removed, fails to index the
        # empty rpm database after: the removal itself is judged below.
        quirk = tool == "zypper" and "Failed to cache rpm database" in done.stdout
        if (done.returncode != 0 and not quirk) or check.installed(root) or not held or left:
            raise Failed(f"{tool} remove left {left or 'the package installed'}")
    say("each damaged copy of the repository is refused, by dnf and by zypper")
    with tempfile.TemporaryDirectory(prefix="other-key.", dir=check.work) as home:
        os.chmod(home, 0o700)
        other = signing.Settings(
            Path(home), signing.make_key(Path(home), "not feet_to_inches <other@localhost>")
        )
        faults = []
        for name, damage in DAMAGES.items():
            check.serve(name, damaged(check, name, chosen, other))
            for tool in "dnf", "zypper":
                done = check.install(tool, name, check.work / "refused" / tool / name, check=False)
                words = damage.dnf if tool == "dnf" else damage.zypper
                if not said(done, words):
                    faults.append(f"{tool} did not refuse {damage.what} with {words!r}")
                else:
                    say(f"{tool} refuses {damage.what}: {words!r}")
    if faults:
        raise Failed("; ".join(faults))


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("dist", nargs="?", type=Path, default=ROOT / "build" / "dist")
    parser.add_argument("--offline", action="store_true", help=argparse.SUPPRESS)


def main(args: argparse.Namespace) -> int:
    lacking = needs.missing_tools(TOOLS)
    if lacking:
        said_ = ", ".join(f"{tool}, from Debian's {package}" for tool, package in lacking)
        print(f"check-rpms: this machine lacks {said_}", file=sys.stderr)
        return 1
    if not args.offline:
        # Again, in a network of its own: nothing but what it serves can be reached.
        words = ["unshare", "--net", "--", sys.executable, str(ROOT / "releng" / "__main__.py")]
        words += ["check-rpms", "--offline", str(args.dist.absolute())]
        return subprocess.run(words).returncode
    subprocess.run(["ip", "link", "set", "dev", "lo", "up"], check=True)
    chosen, refused = signing.settings(os.environ, Path(tempfile.gettempdir()))
    if chosen is None:
        print("\n".join(f"check-rpms: {line}" for line in refused), file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="check-rpms.") as scratch:
        work = Path(scratch)
        with serving(work / "served") as address:
            try:
                check_all(Check(args.dist, work, address), chosen)
            except (Failed, OSError, subprocess.CalledProcessError, rpm.Refused) as error:
                print(f"check-rpms: {error}", file=sys.stderr)
                return 1
    say("all passed")
    return 0
