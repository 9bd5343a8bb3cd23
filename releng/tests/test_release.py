"""packaging/release ends whole or fails clearly. Its machinery,
releng.make.release, is driven by standins/release.py with steps that take
no time: a failing step, one failing in a later command, a log that cannot
be written, a release file missing or damaged, SIGINT and SIGTERM, a
signature by a throwaway key or none, and a signing that fails.
packaging/release itself runs in a small clone of its own, to refuse a second
release, changed tracked files, a TMPDIR the builds cannot map or too small, a tree that
is not a clone's top, a release without its key's settings (but an unsigned
one), Authenticode settings that cannot sign, and a machine that lacks its
needs."""

from __future__ import annotations

import functools
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path

import pytest

from releng.lib import ROOT, authenticode, project, signing, steps
from releng.tests.harness import CertificateMaker, Key, KeyMaker

HERE = Path(__file__).parent
STANDIN = HERE / "standins" / "release.py"
# Only a release that hangs takes this long; none is judged by its time.
HANG = 120

# The names the stand-in release publishes under: those of packaging/platforms.
FACTS = project.Facts(
    root=ROOT, package="feet-to-inches", version="1.0.0", changelog_version="1.0.0", epoch=0
)


@dataclass(frozen=True)
class Release:
    dist: Path
    status: int
    err: str

    @property
    def logs(self) -> Path:
        return Path(f"{self.dist}-logs")

    @property
    def scratch(self) -> Path:
        return Path(Path(f"{self.dist}.scratch").read_text(encoding="utf-8").strip())


def drive(case: str, dist: Path, files: Path | None = None, **settings: str) -> Release:
    """A stand-in release of that case into DIST, publishing FILES if given."""
    command = [sys.executable, str(STANDIN), case, str(dist)] + ([str(files)] if files else [])
    env = {**os.environ, **settings}
    done = subprocess.run(command, capture_output=True, text=True, timeout=HANG, env=env)
    return Release(dist, done.returncode, done.stderr)


def assert_failed_cleanly(release: Release) -> None:
    """Status 1, and no SHA256SUMS, no half-written file, no scratch folder."""
    assert release.status == 1, release.err
    assert not (release.dist / "SHA256SUMS").exists()
    assert not list(release.dist.rglob(".*.part"))
    assert not release.scratch.exists()


@pytest.mark.parametrize(
    "case, last",
    [("failing", "error: the last words"), ("middle", "compiling"), ("second_command", "")],
)
def test_a_failing_step_ends_the_release_with_its_log_s_end(
    tmp_path: Path, case: str, last: str
) -> None:
    release = drive(case, tmp_path / "dist")
    assert_failed_cleanly(release)
    assert f"release: {case} failed (status " in release.err
    assert last in release.err
    log = (release.logs / f"{case}.log").read_text(encoding="utf-8")
    assert "as if all went well" not in log and "went on with" not in log
    assert not (release.logs / "after.log").exists()


@pytest.mark.parametrize(
    "case, reason", [("full", "No space left on device"), ("unopenable", "Is a directory")]
)
def test_a_log_that_cannot_be_written_fails_its_step(
    tmp_path: Path, case: str, reason: str
) -> None:
    release = drive(case, tmp_path / "dist")
    assert_failed_cleanly(release)
    assert reason in release.err
    assert "could not be written" in release.err


WXS = """\
<?xml version="1.0"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="7B1E2A3C-0000-4000-8000-000000000001" Name="stand-in" Language="1033"
      Version="1.0.0" Manufacturer="nobody" UpgradeCode="7B1E2A3C-0000-4000-8000-000000000002">
    <Package InstallerVersion="500" Compressed="yes"/>
    <Media Id="1" Cabinet="files.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="INSTALLDIR" Name="stand-in">
        <Component Id="Payload" Guid="7B1E2A3C-0000-4000-8000-000000000003">
          <File Id="Payload" Name="payload" Source="payload"/>
        </Component>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Payload"/></Feature>
  </Product>
</Wix>
"""


def standins(work: Path) -> dict[str, Path]:
    """A real file of each kind, small, around a payload that does not compress,
    so that half of one is cut in its data."""
    payload = os.urandom(100_000)
    made = {}
    deb = work / "deb"
    (deb / "DEBIAN").mkdir(parents=True)
    (deb / "usr" / "bin").mkdir(parents=True)
    (deb / "usr" / "bin" / "program").write_bytes(payload)
    (deb / "DEBIAN" / "control").write_text(
        "Package: stand-in\nVersion: 1.0.0\nArchitecture: all\n"
        "Maintainer: Nobody <nobody@example.org>\nDescription: a stand-in\n"
    )
    made["deb"] = work / "stand-in.deb"
    subprocess.run(
        ["dpkg-deb", "--build", "-Zxz", deb, made["deb"]], check=True, stdout=subprocess.DEVNULL
    )
    (work / "payload").write_bytes(payload)
    made["tar.gz"] = work / "stand-in.tar.gz"
    with tarfile.open(made["tar.gz"], "w:gz") as tarball:
        tarball.add(work / "payload", "folder/payload")
    made["zip"] = work / "stand-in.zip"
    with zipfile.ZipFile(made["zip"], "w", zipfile.ZIP_DEFLATED) as archive:
        archive.write(work / "payload", "payload")
    msi = work / "msi"
    msi.mkdir()
    (msi / "stand-in.wxs").write_text(WXS)
    (msi / "payload").write_bytes(payload)
    made["msi"] = work / "stand-in.msi"
    subprocess.run(["wixl", "-o", made["msi"], "stand-in.wxs"], cwd=msi, check=True)
    made["json"] = work / "stand-in.json"
    made["json"].write_text(json.dumps({"payload": payload.hex()}))
    top = work / "rpmbuild"
    words = ["rpmbuild", "-bb", "--quiet", "--define", f"_topdir {top}"]
    words += [
        "--define",
        f"payload {work / 'payload'}",
        str(HERE / "standins" / "stand-in.rpmbuild"),
    ]
    subprocess.run(words, check=True, env={**os.environ, "HOME": str(work)})
    made["rpm"] = next((top / "RPMS").rglob("*.rpm"))
    return made


@pytest.fixture(scope="module")
def release_files(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """Every release file, a stand-in of its kind, and a .buildinfo beside them."""
    work = tmp_path_factory.mktemp("standins")
    made = standins(work)
    files = work / "files"
    files.mkdir()
    for name in FACTS.release_files():
        kinds = ("deb", "zip", "msi", "json", "rpm")
        kind = next((kind for kind in kinds if name.endswith(f".{kind}")), "tar.gz")
        shutil.copy(made[kind], files / name)
    (files / "feet-to-inches_1.0.0_amd64.buildinfo").touch()
    return files


@pytest.mark.stage("dist")
@pytest.mark.needs("dpkg-deb", "wixl", "rpmbuild", "createrepo_c")
def test_a_whole_set_is_published_with_its_sums(tmp_path: Path, release_files: Path) -> None:
    release = drive("good", tmp_path / "dist", release_files)
    assert release.status == 0, release.err
    lines = (release.dist / "SHA256SUMS").read_text(encoding="utf-8").splitlines()
    assert [line.partition("  ")[2] for line in lines] == FACTS.release_files(signed=False)
    for line in lines:
        sum_, _, name = line.partition("  ")
        assert hashlib.sha256((release.dist / name).read_bytes()).hexdigest() == sum_, name
    assert (release.dist / "feet-to-inches_1.0.0_amd64.buildinfo").is_file()


@pytest.mark.stage("dist")
@pytest.mark.needs(
    "dpkg-deb", "wixl", "rpmbuild", "createrepo_c", "gpg", "gpg-agent", "gpgconf", "gpgv", "sqv"
)
@pytest.mark.parametrize(
    "case, said",
    [
        (
            "signed",
            "published {count} files, SHA256SUMS and SHA256SUMS.asc in {dist}, the apt"
            " repository of bookworm and trixie in {dist}/apt and the dnf and zypper"
            " repository in {dist}/rpm, signed",
        ),
        (
            "good",
            "published {count} files and SHA256SUMS in {dist}, unsigned as asked (--unsigned):"
            " no SHA256SUMS.asc, no apt or RPM repository, no keyring package, and the RPMs"
            " unsigned",
        ),
    ],
)
def test_sha256sums_and_the_repository_are_published_signed_unless_unsigned(
    tmp_path: Path, release_files: Path, throwaway_key: KeyMaker, case: str, said: str
) -> None:
    key = throwaway_key()
    release = drive(case, tmp_path / "dist", release_files, **key.settings)
    assert release.status == 0, release.err
    count = len(FACTS.release_files(signed=case == "signed"))
    assert f"release: {said.format(count=count, dist=release.dist)}\n" in release.err
    signature = release.dist / "SHA256SUMS.asc"
    if case == "good":
        assert not signature.exists()
        assert not (release.dist / "apt").exists()
        assert not (release.dist / FACTS.keyring).exists()
        return
    signed = [(signature, release.dist / "SHA256SUMS")]
    for suite in "bookworm", "trixie":
        folder = release.dist / "apt" / "dists" / suite
        signed.append((folder / "Release.gpg", folder / "Release"))
        verdicts, text = signing.verify_clearsigned(folder / "InRelease", key.public)
        assert all(verdict.good for verdict in verdicts), verdicts
        # The clearsigned text is the Release, but for its last line end.
        assert text is not None and text + b"\n" == (folder / "Release").read_bytes()
        assert (folder / "InRelease").stat().st_mode & 0o777 == 0o644
    for made, of in signed:
        assert made.stat().st_mode & 0o777 == 0o644
        verdicts = signing.verify(made, of, key.public)
        assert all(verdict.good for verdict in verdicts), (made, verdicts)
    assert (release.logs / "sign.log").is_file()


@pytest.mark.stage("dist")
@pytest.mark.needs("dpkg-deb", "wixl", "rpmbuild", "createrepo_c", "gpg", "gpg-agent", "gpgconf")
def test_a_signing_that_fails_publishes_nothing(
    tmp_path: Path, release_files: Path, throwaway_key: KeyMaker
) -> None:
    release = drive("sign_fails", tmp_path / "dist", release_files, **throwaway_key().settings)
    assert_failed_cleanly(release)
    assert "release: sign failed (status 2) after " in release.err
    assert not list(release.dist.iterdir())
    # Nor a half-made release beside it.
    assert not [path.name for path in tmp_path.iterdir() if path.name.startswith(".")]


def staged(tmp_path: Path, release_files: Path, signed: bool) -> Path:
    """The release files as a release stages them: with the apt and RPM
    repositories if signed, else without the keyring package."""
    from releng.lib import platforms
    from releng.make import apt_repository, release, rpm

    stage = tmp_path / "stage"
    shutil.copytree(release_files, stage)
    if signed:
        rows = platforms.read()
        debs = [stage / name for name in apt_repository.wanted_debs(FACTS, rows)]
        apt_repository.make(debs, stage / "apt", FACTS, rows)
        rpms = [stage / name for name in rpm.wanted_rpms(FACTS, rows)]
        rpm.make(rpms, stage / release.RPM_REPOSITORY, FACTS, signing.PUBLIC_KEY)
    else:
        (stage / FACTS.keyring).unlink()
    return stage


def signer(tmp_path: Path, key: Key) -> Callable[[Path, list[Path]], Path]:
    """What signs a release, as packaging/release signs it, by KEY."""
    (tmp_path / "logs").mkdir(parents=True)
    runner = steps.Runner(tmp_path / "logs", tmp_path / "scratch", lambda _: None, shown=0)
    return functools.partial(signing.sign, runner, signing.Settings(key.home, key.fingerprint))


@pytest.mark.stage("dist")
@pytest.mark.needs("dpkg-deb", "wixl", "rpmbuild", "createrepo_c", "apt-ftparchive", "gpg")
@pytest.mark.needs("gpg-agent", "gpgconf")
@pytest.mark.parametrize("signed", [False, True])
def test_a_release_is_published_with_a_release_s_modes_whatever_the_umask(
    tmp_path: Path, release_files: Path, throwaway_key: KeyMaker, signed: bool
) -> None:
    from releng.make import release

    stage = staged(tmp_path, release_files, signed)
    key = throwaway_key()
    sign = signer(tmp_path / "signer", key)
    dist = tmp_path / "dist"
    before = os.umask(0o077)
    try:
        release.publish(stage, FACTS, dist, sign if signed else None, key.public)
    finally:
        os.umask(before)
    folders = [dist, *(path for path in dist.rglob("*") if path.is_dir())]
    assert {path.stat().st_mode & 0o777 for path in folders} == {0o755}
    made = [path for path in dist.rglob("*") if not path.is_dir()]
    assert {path.stat().st_mode & 0o777 for path in made} == {0o644}
    signatures = {"SHA256SUMS.asc", "InRelease", "Release.gpg"}
    assert {path.name for path in made} >= signatures if signed else not signatures & set(made)
    assert (dist / "apt" / "dists" / "trixie" / "Release").is_file() == signed
    assert sorted(path.name for path in tmp_path.iterdir()) == ["dist", "signer", "stage"]


@pytest.mark.stage("dist")
@pytest.mark.needs("dpkg-deb", "wixl", "rpmbuild", "createrepo_c", "apt-ftparchive", "gpg", "gpgv")
@pytest.mark.needs("gpg-agent", "gpgconf", "sqv")
@pytest.mark.parametrize(
    "fault", ["another key", "a SHA-1 binding", "InRelease of another Release"]
)
def test_signatures_users_would_refuse_are_not_published(
    tmp_path: Path, release_files: Path, throwaway_key: KeyMaker, fault: str
) -> None:
    from releng.make import release

    stage = staged(tmp_path, release_files, True)
    key = throwaway_key(binding="SHA1" if fault == "a SHA-1 binding" else "SHA512")
    public = throwaway_key().public if fault == "another key" else key.public
    signs = signer(tmp_path / "signer", key)

    def sign(sums: Path, releases: list[Path]) -> Path:
        made = signs(sums, releases)
        if fault == "InRelease of another Release":
            inrelease = releases[0].with_name("InRelease")
            inrelease.write_bytes(releases[1].with_name("InRelease").read_bytes())
        return made

    dist = tmp_path / "dist"
    (dist / "apt").mkdir(parents=True)
    (dist / "SHA256SUMS").write_text("the last good release\n")
    with pytest.raises(release.Refused) as refused:
        release.publish(stage, FACTS, dist, sign, public)
    said = "\n".join(refused.value.lines)
    wanted = {
        "another key": f"gpgv refuses {dist.parent}/.dist.new/SHA256SUMS.asc as a signature by",
        "a SHA-1 binding": "sqv refuses ",
        "InRelease of another Release": "/.dist.new/apt/dists/bookworm/InRelease does not sign",
    }[fault]
    assert wanted in said and said.endswith("nothing was published"), said
    if fault == "a SHA-1 binding":
        assert "gpgv refuses" not in said and "SHA1 is not considered secure" in said
    assert (dist / "SHA256SUMS").read_text() == "the last good release\n"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["dist", "signer", "stage"]


@pytest.mark.stage("dist")
@pytest.mark.needs("dpkg-deb", "wixl")
def test_a_release_published_over_an_older_one_leaves_only_its_own_files(
    tmp_path: Path, release_files: Path
) -> None:
    from releng.make import release

    dist = tmp_path / "dist"
    (dist / "apt" / "pool").mkdir(parents=True)
    for older in ("feet_to_inches-0.9.0.tar.gz", "SHA256SUMS.asc", "apt/pool/old.deb"):
        (dist / older).write_text("the older release's\n")
    release.publish(staged(tmp_path, release_files, False), FACTS, dist)
    wanted = FACTS.release_files(signed=False) + [
        "SHA256SUMS",
        "feet-to-inches_1.0.0_amd64.buildinfo",
    ]
    assert sorted(path.name for path in dist.iterdir()) == sorted(wanted)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["dist", "stage"]


def damage_the_repository(apt: Path, how: str) -> str:
    """The apt repository in APT damaged as HOW says; what publish() names."""
    packages = apt / "dists" / "trixie" / "main" / "binary-amd64" / "Packages"
    if how == "an index changed":
        packages.write_text(packages.read_text().replace("Version: 1.0.0", "Version: 1.0.1"))
        return "apt: dists/trixie/main/binary-amd64/Packages is not what apt-repository makes"
    if how == "an index missing":
        packages.unlink()
        return "apt: dists/trixie/main/binary-amd64/Packages is missing"
    if how == "a file of no repository's":
        (apt / "pool" / "main" / "other.deb").write_bytes(b"")
        return "apt: not of the repository: pool/main/other.deb"
    shutil.rmtree(apt)
    return "missing: the apt repository, apt/"


@pytest.mark.stage("dist")
@pytest.mark.needs("dpkg-deb", "wixl", "rpmbuild", "createrepo_c", "apt-ftparchive")
@pytest.mark.parametrize(
    "how", ["an index changed", "an index missing", "a file of no repository's", "none"]
)
def test_a_damaged_repository_is_refused_at_publishing(
    tmp_path: Path, release_files: Path, how: str
) -> None:
    from releng.make import release

    stage = staged(tmp_path, release_files, True)
    said = damage_the_repository(stage / "apt", how)
    dist = tmp_path / "dist"

    def sign(sums: Path, releases: list[Path]) -> Path:
        raise AssertionError("a damaged repository is never signed")

    with pytest.raises(release.Refused) as refused:
        release.publish(stage, FACTS, dist, sign)
    assert any(line.startswith(said) for line in refused.value.lines), refused.value.lines
    assert refused.value.lines[-1] == "the release's files are not whole; nothing was published"
    assert not dist.exists()


def cut_in_half(path: Path) -> None:
    os.truncate(path, path.stat().st_size // 2)


@pytest.mark.stage("dist")
@pytest.mark.needs("dpkg-deb", "wixl", "rpmbuild", "createrepo_c")
@pytest.mark.parametrize(
    "said, fault, name",
    [
        ("missing", Path.unlink, "feet-to-inches-dbgsym_1.0.0_amd64.deb"),
        ("damaged", cut_in_half, "feet-to-inches_1.0.0_s390x.deb"),
        ("damaged", cut_in_half, "feet_to_inches-1.0.0-linux-riscv64.tar.gz"),
        ("damaged", cut_in_half, "feet_to_inches-1.0.0.tar.gz"),
        ("damaged", cut_in_half, "feet_to_inches-1.0.0-windows-x64.zip"),
        ("damaged", cut_in_half, "feet_to_inches-1.0.0-windows-x64.msi"),
        ("damaged", cut_in_half, "feet_to_inches-1.0.0.cdx.json"),
        ("not a release file", Path.touch, "feet-to-inches_1.0.0_sparc64.deb"),
    ],
)
def test_a_fault_in_the_set_is_named_and_nothing_is_published(
    tmp_path: Path, release_files: Path, said: str, fault: Callable[[Path], None], name: str
) -> None:
    faulty = tmp_path / "faulty"
    shutil.copytree(release_files, faulty)
    fault(faulty / name)
    release = drive("publish", tmp_path / "dist", faulty)
    assert_failed_cleanly(release)
    assert not list(release.dist.iterdir())
    assert f"{said}: {name}" in release.err


def wait_for(path: Path, process: subprocess.Popen[bytes]) -> None:
    """Until the stand-in PROCESS has made PATH; at once if it ended first."""
    for _ in range(HANG * 10):
        if path.exists():
            return
        if process.poll() is not None:
            pytest.fail(f"the stand-in ended with status {process.returncode} before {path}")
        time.sleep(0.1)
    pytest.fail(f"the stand-in made no {path}")


@pytest.mark.needs("ps", "setsid")
@pytest.mark.parametrize("name, status", [("INT", 130), ("TERM", 143)])
def test_a_signal_ends_the_release_and_all_its_children(
    tmp_path: Path, name: str, status: int
) -> None:
    dist = tmp_path / "dist"
    pids = Path(f"{dist}.pids")
    err = tmp_path / "err"
    # A process started in the background, as CI may start this, ignores
    # SIGINT, and bash cannot trap a signal ignored from the start: env sets
    # it back. Its own process group, as Ctrl-C signals a foreground one.
    with err.open("wb") as stderr:
        process = subprocess.Popen(
            ["env", "--default-signal=INT,TERM,HUP", sys.executable, STANDIN, "lingering", dist],
            stdout=subprocess.DEVNULL,
            stderr=stderr,
            process_group=0,
        )
    children: list[steps.Identity] = []
    try:
        wait_for(pids, process)
        # By identity: once they have ended, their pids may be given to others.
        found = [steps.identity(int(pid)) for pid in pids.read_text().split()]
        children = [child for child in found if child is not None]
        # SIGINT as Ctrl-C sends it, to the whole group; SIGTERM to the release alone.
        if name == "INT":
            os.killpg(process.pid, signal.SIGINT)
        else:
            process.send_signal(signal.SIGTERM)
        process.wait(timeout=HANG)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        alive = [child for child in children if steps.still(child)]
        steps.send(alive, signal.SIGKILL)
    release = Release(dist, process.returncode, err.read_text())
    assert release.status == status, release.err
    assert f"interrupted by SIG{name} during the step lingering" in release.err
    assert not alive, f"{len(alive)} of its {len(children)} children outlived it"
    assert not (dist / "SHA256SUMS").exists()
    assert not release.scratch.exists()
    assert not (release.logs / "after.log").exists()


# What packaging/release's refusals read, and a packaging/debian-qa that says
# what the real one says of a machine without subordinate ids.
CLONED = (
    "packaging/release",
    "packaging/platforms",
    "debian/changelog",
    "debian/control",
    "debian/feet-to-inches.sources",
    "packaging/keys/feet-to-inches.pgp",
    "CMakeLists.txt",
    "README.md",
)


def git(clone: Path, *words: str) -> None:
    subprocess.run(["git", "-C", clone, *words], check=True)


@pytest.fixture
def clone(tmp_path: Path) -> Path:
    clone = tmp_path / "clone"
    for name in CLONED:
        (clone / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, clone / name)
    shutil.copytree(ROOT / "releng", clone / "releng", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(HERE / "standin-debian-qa.sh", clone / "packaging" / "debian-qa")
    (clone / "packaging" / "debian-qa").chmod(0o755)
    git(clone, "init", "-q")
    git(clone, "add", "-A")
    git(
        clone,
        "-c",
        "user.name=test",
        "-c",
        "user.email=test@example.org",
        "commit",
        "-qm",
        "stand-in",
    )
    return clone


def commit_key(clone: Path, public: Path) -> None:
    """PUBLIC committed in the clone in place of the project's key, as CI's dist stage does."""
    shutil.copyfile(public, clone / "packaging" / "keys" / "feet-to-inches.pgp")
    git(clone, "-c", "user.name=test", "-c", "user.email=test@example.org", "commit", "-qam", "key")


def run_release(
    clone: Path, *words: str, path: str | None = None, **settings: str
) -> subprocess.CompletedProcess[str]:
    """packaging/release in the clone, its stdout and stderr together."""
    env = dict(os.environ, **({"PATH": path} if path else {}), **settings)
    return subprocess.run(
        [clone / "packaging" / "release", *words],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=HANG,
    )


@pytest.fixture
def first_release(clone: Path) -> Iterator[int]:
    """A release that holds the clone's lock: its pid."""
    lock = clone / "build" / "dist.lock"
    lock.parent.mkdir()
    holder = subprocess.Popen([sys.executable, STANDIN, "lock", lock])
    try:
        wait_for(Path(f"{lock}.held"), holder)
        yield holder.pid
    finally:
        holder.kill()
        holder.wait()


REFUSALS = pytest.mark.needs("git", "dpkg")


@REFUSALS
def test_a_second_release_in_a_clone_names_the_first(clone: Path, first_release: int) -> None:
    # Refused by the lock alone: nothing else is even looked at.
    second = run_release(clone, "--unsigned")
    assert second.returncode == 1, second.stdout
    said = second.stdout.splitlines()
    assert len(said) == 2 and said[0].startswith(
        f"release: another release is running in this clone: pid {first_release}, started "
    ), second.stdout
    assert said[1] == f"release: wait for it to end, or end it; {clone}/build/dist.lock is its lock"
    assert not (clone / "build" / "dist").exists()


@REFUSALS
def test_changed_tracked_files_are_refused_by_name(clone: Path) -> None:
    with (clone / "CMakeLists.txt").open("a") as file:
        file.write("# changed\n")
    with (clone / "debian" / "control").open("a") as file:
        file.write("changed\n")
    git(clone, "add", "debian/control")
    # Not in the release, so no matter.
    (clone / "untracked-notes").touch()
    refused = run_release(clone)
    assert refused.returncode == 1, refused.stdout
    assert "  CMakeLists.txt" in refused.stdout
    assert "  debian/control" in refused.stdout
    assert "untracked-notes" not in refused.stdout
    assert not (clone / "build" / "dist").exists()


@REFUSALS
@pytest.mark.parametrize("folder", ["x ü", "with space", "dollar$"])
def test_a_tmpdir_the_builds_cannot_map_out_of_their_files_is_refused(
    clone: Path, tmp_path: Path, folder: str
) -> None:
    # dpkg-buildflags leaves out -ffile-prefix-map for such a path: the
    # .debs would hold it, and differ from the release's.
    tmpdir = tmp_path / folder
    tmpdir.mkdir()
    refused = run_release(clone, TMPDIR=str(tmpdir))
    assert refused.returncode == 1, refused.stdout
    assert f"release: TMPDIR={tmpdir} holds characters other than [-+:.0-9a-zA-Z~/_]" in (
        refused.stdout
    )
    assert not (clone / "build" / "dist").exists()


@REFUSALS
def test_a_tmpdir_that_sbuild_cannot_pass_through_is_refused(clone: Path, tmp_path: Path) -> None:
    closed = tmp_path / "closed"
    (closed / "tmp").mkdir(parents=True)
    os.chmod(closed, 0o700)
    refused = run_release(clone, "--unsigned", TMPDIR=str(closed / "tmp"))
    assert refused.returncode == 1, refused.stdout
    assert (
        "release: sbuild unpacks its chroots under TMPDIR as a subordinate id, which cannot"
        f" pass through {closed} (mode 700)"
    ) in refused.stdout, refused.stdout
    assert list((closed / "tmp").iterdir()) == []


def another_user_s(folder: Path) -> None:
    os.chown(folder, 65534, 65534)


@REFUSALS
@pytest.mark.parametrize(
    "make, said",
    [
        (lambda folder: folder.chmod(0o777), "{tmpdir} has mode 777: others may write it, with no"),
        (lambda folder: folder.chmod(0o775), "{tmpdir} has mode 775: others may write it"),
        (lambda folder: folder.chmod(0o1777), None),
        (lambda folder: folder.rmdir(), "is not a folder; set it to one, the scratch's place"),
        pytest.param(
            another_user_s,
            "{tmpdir} is owned by uid 65534, not the release's user or root",
            marks=pytest.mark.needs("root"),
        ),
    ],
    ids=["open to all", "open to its group", "sticky", "none", "another user's"],
)
def test_a_tmpdir_where_others_could_replace_the_scratch_folder_is_refused(
    clone: Path, tmp_path: Path, make: Callable[[Path], None], said: str | None
) -> None:
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    make(tmpdir)
    refused = run_release(clone, "--unsigned", TMPDIR=str(tmpdir))
    assert refused.returncode == 1, refused.stdout
    words = f"release: TMPDIR={tmpdir} is not the release's alone: "
    if said is None:
        assert words not in refused.stdout
    elif said.startswith("is not a folder"):
        assert f"release: TMPDIR={tmpdir} {said}" in refused.stdout, refused.stdout
    else:
        assert words + said.format(tmpdir=tmpdir) in refused.stdout, refused.stdout
    assert not tmpdir.exists() or list(tmpdir.iterdir()) == []


@REFUSALS
def test_build_and_its_lock_have_the_release_s_modes_whatever_the_umask(clone: Path) -> None:
    done = subprocess.run(
        [clone / "packaging" / "release", "--unsigned"],
        capture_output=True,
        text=True,
        timeout=HANG,
        preexec_fn=lambda: os.umask(0),
    )
    assert done.returncode == 1, done.stderr
    assert (clone / "build").stat().st_mode & 0o777 == 0o755
    assert (clone / "build" / "dist.lock").stat().st_mode & 0o777 == 0o644
    assert (clone / "build" / "dist.lock").read_text() == ""


@REFUSALS
def test_a_build_folder_others_may_write_is_refused(clone: Path) -> None:
    (clone / "build").mkdir(mode=0o777)
    (clone / "build").chmod(0o777)
    refused = run_release(clone, "--unsigned")
    assert refused.returncode == 1, refused.stdout
    assert (
        f"release: {clone}/build is not the release's alone: {clone}/build has mode 777: others"
        " may write it" in refused.stdout
    ), refused.stdout
    assert not (clone / "build" / "dist.lock").exists()


@REFUSALS
@pytest.mark.parametrize(
    "words, said",
    [
        ("scratch {kept}", "holds what no release would have left: scratch {kept}"),
        ("link", "dist.lock is a symbolic link, not a release's lock"),
    ],
    ids=["another folder", "a link"],
)
def test_a_lock_no_release_would_leave_is_refused_and_not_obeyed(
    clone: Path, tmp_path: Path, words: str, said: str
) -> None:
    kept = tmp_path / "kept"
    kept.mkdir()
    (kept / "file").write_text("kept\n")
    path = clone / "build" / "dist.lock"
    path.parent.mkdir()
    if words == "link":
        path.symlink_to(kept / "file")
    else:
        path.write_text(f"pid 1, started then\n{words.format(kept=kept)}\n")
    refused = run_release(clone, "--unsigned")
    assert refused.returncode == 1, refused.stdout
    assert said.format(kept=kept) in refused.stdout, refused.stdout
    assert (kept / "file").read_text() == "kept\n"
    assert refused.stdout.count("\n") == 1, refused.stdout


@REFUSALS
@pytest.mark.needs("root")
def test_a_tmpdir_too_small_for_a_release_is_refused_and_left_empty(
    clone: Path, tmp_path: Path
) -> None:
    small = tmp_path / "small"
    small.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", small], check=True)
    try:
        refused = run_release(clone, "--unsigned", TMPDIR=str(small))
        left = list(small.iterdir())
    finally:
        subprocess.run(["umount", small], check=True)
    assert refused.returncode == 1, refused.stdout
    assert (
        f"release: {small} has 16 MiB free, and the release needs 13.0 GiB on its disk"
        " (13.0 GiB for TMPDIR): free some, or set TMPDIR or DEBIAN_QA_CACHE to a folder"
        " on a disk with room"
    ) in refused.stdout.splitlines(), refused.stdout
    assert left == []
    assert not (clone / "build" / "dist").exists()


@REFUSALS
def test_a_tree_inside_another_clone_is_refused_before_anything_is_built(tmp_path: Path) -> None:
    # A source tarball unpacked inside some other work tree: its git is not the release's.
    outer = tmp_path / "outer"
    outer.mkdir()
    git(outer, "init", "-q")
    tree = outer / "feet_to_inches-1.0.0"
    for name in CLONED:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, tree / name)
    shutil.copytree(ROOT / "releng", tree / "releng", ignore=shutil.ignore_patterns("__pycache__"))
    refused = run_release(tree)
    assert refused.returncode == 1, refused.stdout
    assert (
        f"release: {tree} is not the top of a git clone (it is inside {outer}); a release is"
        " made from a clone of its tag" in refused.stdout
    )
    assert not (tree / "build" / "dist").exists()


def machine_without(tmp_path: Path, hidden: tuple[str, ...]) -> str:
    """A PATH of the machine's programs but those."""
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    for folder in ("/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"):
        if not Path(folder).is_dir():
            continue
        for tool in sorted(Path(folder).iterdir()):
            link = bin_ / tool.name
            if tool.name not in hidden and not os.path.lexists(link):
                link.symlink_to(tool)
    return str(bin_)


def archive(tmp_path: Path) -> dict[str, str]:
    """Debian's archives as file: URLs, each with the suites the release updates from."""
    urls = {}
    for setting, suffix in (("DEBIAN_MIRROR", ""), ("DEBIAN_SECURITY_MIRROR", "-security")):
        top = tmp_path / setting.lower()
        for codename in ("bookworm", "trixie"):
            (top / "dists" / f"{codename}{suffix}").mkdir(parents=True)
            (top / "dists" / f"{codename}{suffix}" / "InRelease").touch()
        urls[setting] = top.as_uri()
    return urls


@REFUSALS
@pytest.mark.needs("root", "dpkg-checkbuilddeps")
def test_an_unreachable_archive_is_named_before_anything_is_built(
    clone: Path, tmp_path: Path, refusing_port: int
) -> None:
    mirror = f"http://127.0.0.1:{refusing_port}/debian"
    mirrors = archive(tmp_path) | {"DEBIAN_MIRROR": mirror}
    refused = run_release(clone, "--unsigned", **mirrors)
    assert refused.returncode == 1, refused.stdout
    assert (
        f"  Debian's archive at {mirror}, which the Debian builds use:"
        f" {mirror}/dists/bookworm/InRelease: " in refused.stdout
    )
    assert "security" not in refused.stdout
    assert not (clone / "build" / "dist").exists()


HIDDEN = ("wixl", "msibuild", "aarch64-linux-gnu-g++", "s390x-linux-gnu-g++", "gpg", "osslsigncode")


@REFUSALS
@pytest.mark.needs("root", "dpkg-checkbuilddeps", "gpg", "gpg-agent", "gpgconf", "openssl")
def test_missing_needs_are_named_all_at_once(
    clone: Path, tmp_path: Path, throwaway_key: KeyMaker, throwaway_certificate: CertificateMaker
) -> None:
    # The machine's programs but six, and no subordinate ids (debian-qa's stand-in).
    path = machine_without(tmp_path, HIDDEN)
    key = throwaway_key()
    commit_key(clone, key.public)
    settings = key.settings | throwaway_certificate().settings
    refused = run_release(clone, path=path, **archive(tmp_path), **settings)
    assert refused.returncode == 1, refused.stdout
    for line in (
        "  wixl, from Debian's wixl",
        "  msibuild, from Debian's msitools",
        "  aarch64-linux-gnu-g++, from Debian's g++-aarch64-linux-gnu",
        "  s390x-linux-gnu-g++, from Debian's g++-s390x-linux-gnu",
        "  gpg, from Debian's gpg",
        "  osslsigncode, from Debian's osslsigncode",
        "  debian-qa needs a subordinate uid range for somebody (/etc/subuid):"
        " ask root to run packaging/debian-qa setup-ids somebody",
        "the tools come with: apt-get install --no-install-recommends ",
    ):
        assert line in refused.stdout
    assert refused.stdout.count("lacks what the release needs") == 1, refused.stdout
    assert not (clone / "build" / "dist").exists()


@REFUSALS
def test_a_release_without_its_key_is_refused_naming_the_settings(clone: Path) -> None:
    refused = run_release(clone, **{signing.HOME: "", signing.KEY: ""})
    assert refused.returncode == 1, refused.stdout
    assert (
        "release: RELEASE_GNUPGHOME and RELEASE_KEY are not set: the release signs SHA256SUMS"
        " with the project's key" in refused.stdout
    )
    assert (
        "for an unsigned local build, which publishes no SHA256SUMS.asc, run it with --unsigned"
        in refused.stdout
    )
    assert not (clone / "build" / "dist").exists()


@REFUSALS
@pytest.mark.needs("gpg", "gpg-agent", "gpgconf")
@pytest.mark.parametrize(
    "change, said",
    [
        (
            "key",
            "release: RELEASE_KEY={fingerprint} is not the key that feet-to-inches.pgp commits:"
            " the keyring package holds {clone}/packaging/keys/feet-to-inches.pgp",
        ),
        (
            "sources",
            "release: debian/feet-to-inches.sources is not the apt source that"
            " packaging/platforms gives, each suite with its architectures",
        ),
        (
            "address",
            "release: debian/feet-to-inches.sources names"
            " https://feet-to-inches.example.org/apt|reboot,"
            " which is not an address apt fetches a repository from",
        ),
        (
            "port",
            "release: debian/feet-to-inches.sources names"
            " https://feet-to-inches.example.org:99999/apt, which is not an address",
        ),
        (
            "readme",
            "release: README.md tells users to add the repository at"
            " https://feet-to-inches.example.org/other, but debian/feet-to-inches.sources names"
            " https://feet-to-inches.example.org/apt",
        ),
    ],
    ids=[
        "another key than the committed one",
        "an apt source not the table's",
        "no address",
        "a port out of range",
        "another address in the README",
    ],
)
def test_a_keyring_that_would_not_be_the_release_s_is_refused(
    clone: Path, throwaway_key: KeyMaker, change: str, said: str
) -> None:
    key = throwaway_key()
    sources = clone / "debian" / "feet-to-inches.sources"
    if change == "sources":
        sources.write_text(sources.read_text().replace(" amd64", "", 1))
    elif change == "address":
        sources.write_text(sources.read_text().replace("/apt\n", "/apt|reboot\n"))
    elif change == "port":
        sources.write_text(sources.read_text().replace(".org/apt\n", ".org:99999/apt\n"))
    elif change == "readme":
        readme = clone / "README.md"
        readme.write_text(readme.read_text().replace(".org/apt\n", ".org/other\n"))
    if change != "key":
        commit_key(clone, key.public)
    refused = run_release(clone, **key.settings)
    assert refused.returncode == 1, refused.stdout
    assert said.format(fingerprint=key.fingerprint, clone=clone) in refused.stdout
    assert not (clone / "build" / "dist").exists()


@REFUSALS
@pytest.mark.needs("gpg", "gpg-agent", "gpgconf", "gpgv", "sqv")
@pytest.mark.parametrize(
    "made, said",
    [
        (("secret", "SHA512"), "release: RELEASE_KEY={fingerprint} cannot sign unattended"),
        (("", "SHA1"), "release: sqv refuses "),
    ],
    ids=["a passphrase", "a SHA-1 binding"],
)
def test_a_key_its_users_would_refuse_is_refused_before_anything_is_built(
    clone: Path, throwaway_key: KeyMaker, made: tuple[str, str], said: str
) -> None:
    key = throwaway_key(passphrase=made[0], binding=made[1])
    commit_key(clone, key.public)
    refused = run_release(clone, **key.settings)
    assert refused.returncode == 1, refused.stdout
    assert said.format(fingerprint=key.fingerprint) in refused.stdout, refused.stdout
    assert not (clone / "build" / "dist").exists()


def release_with_stand_ins(
    clone: Path, tmp_path: Path, key: Key, bin_: Path
) -> tuple[subprocess.Popen[bytes], Path]:
    """A release signed by KEY, in a process group of its own, with the
    stand-ins in BIN_ first on PATH; and its TMPDIR, the test's."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    path = f"{bin_}:{os.environ['PATH']}"
    release = subprocess.Popen(
        [clone / "packaging" / "release"],
        env={**os.environ, "PATH": path, "TMPDIR": str(tmpdir), **key.settings},
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        process_group=0,
    )
    return release, tmpdir


@REFUSALS
@pytest.mark.needs("gpg", "gpg-agent", "gpgconf", "sqv")
def test_what_a_release_killed_while_gpg_ran_left_is_cleared_by_the_next(
    clone: Path, tmp_path: Path, throwaway_key: KeyMaker
) -> None:
    from releng.tests.test_lock import stale_lock

    key = throwaway_key()
    commit_key(clone, key.public)
    env = signing.environment(key.home, tmp_path)
    # One running before the release is one it leaves, but for a successor.
    subprocess.run(["gpgconf", "--launch", "gpg-agent"], env=env, check=True)
    left = stale_lock(key.home)
    # A gpgv that waits, to be killed in: once its test signature is made.
    bin_, waiting = tmp_path / "bin", tmp_path / "waiting"
    bin_.mkdir()
    (bin_ / "gpgv").write_text(f"#!/bin/sh\ntouch {waiting}\nexec sleep 300\n")
    (bin_ / "gpgv").chmod(0o755)
    first, tmpdir = release_with_stand_ins(clone, tmp_path, key, bin_)
    try:
        wait_for(waiting, first)
        assert f"gnupg {key.home}\n" in (clone / "build" / "dist.lock").read_text()
    finally:
        os.killpg(first.pid, signal.SIGKILL)
        first.wait()
    try:
        second = run_release(clone, "--unsigned", TMPDIR=str(tmpdir))
        assert f"release: ended gpg's agent of {key.home}, and removed its stale locks" in (
            second.stdout
        ), second.stdout
        assert not signing.agent_runs(env)
        assert not left.exists()
        # Its test signature's scratch, and gpgv's, were in its own scratch folder.
        assert list(tmpdir.iterdir()) == []
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=env)


@REFUSALS
@pytest.mark.needs("gpg", "gpg-agent", "gpgconf", "sqv")
def test_a_release_interrupted_while_gpg_ran_leaves_no_agent_or_lock_in_the_home(
    clone: Path, tmp_path: Path, throwaway_key: KeyMaker
) -> None:
    from releng.tests.test_lock import stale_lock

    key = throwaway_key()
    commit_key(clone, key.public)
    env = signing.environment(key.home, tmp_path)
    assert not signing.agent_runs(env)
    left = stale_lock(key.home)
    # A gpg that waits once it has signed, to be interrupted in: while the
    # release's agent runs, and gpg's locks may be held.
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    shutil.copy(HERE / "standins" / "signing_gpg.sh", bin_ / "gpg")
    waiting = bin_ / "signed"
    release, tmpdir = release_with_stand_ins(clone, tmp_path, key, bin_)
    try:
        wait_for(waiting, release)
        os.killpg(release.pid, signal.SIGINT)  # as a terminal's ^C reaches the whole group
        assert release.wait(HANG) == -signal.SIGINT
        assert not signing.agent_runs(env), "the agent the release started is ended"
        assert sorted(key.home.rglob(".#lk*")) == [] and not left.exists()
        assert list(tmpdir.iterdir()) == []
    finally:
        release.kill()
        release.wait()
        subprocess.run(["gpgconf", "--kill", "all"], env=env)


@REFUSALS
@pytest.mark.needs("openssl")
@pytest.mark.parametrize(
    "fault, said",
    [
        ("alone", f"{authenticode.PKCS12} is set but {authenticode.PASSWORD_FILE} is not"),
        ("readable", " has mode 644: others could read what signs the Windows files"),
    ],
)
def test_authenticode_settings_that_cannot_sign_are_refused_before_anything_is_built(
    clone: Path, throwaway_certificate: CertificateMaker, fault: str, said: str
) -> None:
    made = throwaway_certificate()
    settings = made.settings
    if fault == "alone":
        del settings[authenticode.PASSWORD_FILE]
    else:
        made.pkcs12.chmod(0o644)
    # As they are for a release that is --unsigned, whose Windows files are signed all the same.
    refused = run_release(clone, "--unsigned", **settings)
    assert refused.returncode == 1, refused.stdout
    assert f"release: {authenticode.PKCS12}" in refused.stdout and said in refused.stdout
    assert not (clone / "build" / "dist").exists()


@REFUSALS
@pytest.mark.needs("root", "dpkg-checkbuilddeps")
def test_an_unsigned_local_build_needs_neither_key_nor_gpg(clone: Path, tmp_path: Path) -> None:
    from releng.make import release

    # A machine short of the room a release takes is refused that first, as it should be.
    short = release.room(clone / "build", Path(tempfile.gettempdir()))
    if short:
        pytest.skip(f"needs the room of a release: {short[0]}")
    path, unset = machine_without(tmp_path, ("gpg",)), {signing.HOME: "", signing.KEY: ""}
    refused = run_release(clone, "--unsigned", path=path, **archive(tmp_path), **unset)
    # On to what the machine lacks, which is only debian-qa's subordinate ids.
    assert refused.returncode == 1, refused.stdout
    assert "lacks what the release needs" in refused.stdout
    assert "RELEASE_" not in refused.stdout
    assert "gpg" not in refused.stdout
    assert not (clone / "build" / "dist").exists()
