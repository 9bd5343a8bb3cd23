"""check-release's checks of the RPMs and their repository: a release's,
made here as the release makes it, passes; each damage is named."""

from __future__ import annotations

import os
import shutil
import subprocess
from collections.abc import Callable
from pathlib import Path

import pytest

from releng.check import release as checker
from releng.check import rpm as check_rpm
from releng.lib import platforms, project, signing, steps
from releng.make import rpm
from releng.make.release import RPM_REPOSITORY
from releng.tests.test_rpm import tarball

pytestmark = pytest.mark.needs(
    "rpmbuild", "rpmsign", "rpmkeys", "createrepo_c", "rpmlint", "cc", "gpg", "gpgv", "sqv"
)


def run(command: steps.Command) -> None:
    env = {**os.environ, **command.env}
    subprocess.run(list(map(str, command.words)), env=env, check=True, capture_output=True)


class Made:
    def __init__(self, tmp_path: Path) -> None:
        self.facts = project.read()
        self.rows = [platforms.find("amd64"), platforms.find("armhf")]
        self.dist = tmp_path / "dist"
        self.dist.mkdir()
        self.keys: list[tuple[signing.Settings, Path]] = []
        for name in "ours", "other":
            home = tmp_path / name
            home.mkdir(mode=0o700)
            fingerprint = signing.make_key(home, f"{name} <{name}@localhost>")
            public = signing.export(home, fingerprint, tmp_path / f"{name}.pgp")
            self.keys.append((signing.Settings(home, fingerprint), public))
        for row in self.rows:
            tarball(self.dist, self.facts, row.name)
        self.rpms = rpm.build(self.dist, self.facts, self.rows)
        self.sign(self.rpms)
        rpm.make(self.rpms, self.dist / RPM_REPOSITORY, self.facts, self.key)
        self.sign_repository()

    @property
    def key(self) -> Path:
        return self.keys[0][1]

    def sign(self, rpms: list[Path], by: int = 0) -> None:
        chosen = self.keys[by][0]
        env = signing.environment(chosen.home, chosen.home)
        with signing.agent_ended(env):
            run(rpm.sign_rpms(chosen, rpms, rpm.signing_time(chosen, env, self.facts.epoch)))

    def sign_repository(self, by: int = 0) -> None:
        chosen = self.keys[by][0]
        env = signing.environment(chosen.home, chosen.home)
        with signing.agent_ended(env):
            at = rpm.signing_time(chosen, env, self.facts.epoch)
            run(rpm.sign_repository(chosen, self.dist / RPM_REPOSITORY, at))

    def check(self, tmp_path: Path, signed: bool = True) -> None:
        release = checker.Release(self.dist, self.facts, self.rows, signed=signed)
        work = tmp_path / "work"
        shutil.rmtree(work, ignore_errors=True)
        check_rpm.check(release, self.key if signed else None, work)


@pytest.fixture(scope="module")
def made(tmp_path_factory: pytest.TempPathFactory) -> Made:
    return Made(tmp_path_factory.mktemp("made"))


@pytest.fixture
def damaged(made: Made, tmp_path: Path) -> Made:
    """A copy of the release to damage."""
    copy = Made.__new__(Made)
    copy.__dict__.update(made.__dict__)
    copy.dist = tmp_path / "dist"
    shutil.copytree(made.dist, copy.dist)
    copy.rpms = [copy.dist / path.name for path in made.rpms]
    return copy


def test_a_release_as_made_passes(
    made: Made, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    made.check(tmp_path)
    said = capsys.readouterr().out
    assert "rpmlint finds nothing in 2 RPMs" in said
    assert "gpgv accepts repomd.xml.asc" in said and "sqv accepts repomd.xml.asc" in said


def swapped(made: Made) -> None:
    amd64, armhf = made.rpms
    shutil.copyfile(armhf, amd64)


def unsigned(made: Made) -> None:
    amd64 = made.rpms[0]
    subprocess.run(["rpmsign", "--delsign", amd64], check=True, capture_output=True)


def signed_by_another(made: Made) -> None:
    unsigned(made)
    made.sign(made.rpms[:1], by=1)


def index_changed(made: Made) -> None:
    repomd = made.dist / RPM_REPOSITORY / "repodata" / "repomd.xml"
    repomd.write_text(repomd.read_text().replace("<revision>", "<revision>1"))


def repository_by_another(made: Made) -> None:
    made.sign_repository(by=1)


def stray(made: Made) -> None:
    (made.dist / RPM_REPOSITORY / "Packages" / "other.rpm").write_bytes(b"")


@pytest.mark.parametrize(
    "damage, said",
    [
        (swapped, "is feet-to-inches .* armv7hl, not amd64's RPM"),
        (unsigned, "rpmkeys --checksig refuses .*x86_64.rpm's signature by the release's key"),
        (signed_by_another, "rpmkeys --checksig refuses"),
        (index_changed, "is not what rpm repository makes of the release's RPMs"),
        (repository_by_another, "repomd.xml.asc is not a good signature by"),
        (stray, "is not what rpm repository makes"),
    ],
)
def test_each_damage_is_named(
    damaged: Made, tmp_path: Path, damage: Callable[[Made], None], said: str
) -> None:
    damage(damaged)
    with pytest.raises(check_rpm.Fault, match=said):
        damaged.check(tmp_path)


def test_the_program_must_be_the_tarballs(damaged: Made, tmp_path: Path) -> None:
    tarball_path = damaged.dist / damaged.facts.static_tarball("amd64")
    tarball_path.unlink()
    (damaged.dist / "main.c").unlink()
    shutil.rmtree(damaged.dist / "top-amd64")
    # Another static program in the amd64 tarball than its RPM holds.
    source = damaged.dist / "main.c"
    source.write_text("int main(void) { return 3; }\n")
    top = damaged.dist / "top-amd64" / tarball_path.name.removesuffix(".tar.gz")
    shutil.copytree(damaged.dist / "top-armhf" / top.name.replace("amd64", "armhf"), top)
    subprocess.run(["cc", "-static", "-o", top / damaged.facts.program, source], check=True)
    subprocess.run(["tar", "-czf", tarball_path, "-C", top.parent, top.name], check=True)
    with pytest.raises(check_rpm.Fault, match="/usr/bin/feet_to_inches is not .*'s feet_to_inches"):
        damaged.check(tmp_path)


def test_an_unsigned_release_has_unsigned_rpms_and_no_repository(
    damaged: Made, tmp_path: Path
) -> None:
    with pytest.raises(check_rpm.Fault, match="is signed, in a release checked as unsigned"):
        damaged.check(tmp_path, signed=False)
    for path in damaged.rpms:
        subprocess.run(["rpmsign", "--delsign", path], check=True, capture_output=True)
    with pytest.raises(check_rpm.Fault, match="is there, in a release checked as unsigned"):
        damaged.check(tmp_path, signed=False)
    shutil.rmtree(damaged.dist / RPM_REPOSITORY)
    damaged.check(tmp_path, signed=False)
