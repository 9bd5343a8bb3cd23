"""CI's dist stage: every release file built twice, signed by a throwaway
key and certificate, and compared, then each checked as its users take and
install it. Each step says its time."""

from __future__ import annotations

import filecmp
import os
import shutil
import subprocess
import tempfile
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import TextIO

from releng.ci import Failed, build, machinery_tests, output, run, side_by_side, timed
from releng.lib import ROOT, authenticode, needs, project, signing, steps


def rebuilt_as_a_user_does(dist: Path, facts: project.Facts, native: str, log: TextIO) -> None:
    """dpkg-buildpackage in the unpacked source tarball gives the release's
    .debs, byte for byte, the keyring among them, and leaves nothing in the
    tree that its .gitignore does not name."""
    with tempfile.TemporaryDirectory() as rebuild:
        tree = Path(rebuild) / f"{facts.program}-{facts.version}"
        run("tar", "-xzf", dist / facts.source_tarball, "-C", rebuild, log=log)
        # The tree's files as the tarball holds them, in an index outside it:
        # what the build adds, changes or removes that .gitignore does not name.
        git = ["git", f"--git-dir={Path(rebuild) / 'tree.git'}", f"--work-tree={tree}"]
        run(*git, "init", "-q", log=log)
        run(*git, "add", "-A", log=log)
        with open(Path(rebuild) / "build.log", "w") as build_log:
            try:
                run("dpkg-buildpackage", "-b", "-us", "-uc", cwd=tree, log=build_log)
            except Failed as failed:
                log.write("\n".join(steps.tail(Path(build_log.name))) + "\n")
                raise Failed("dpkg-buildpackage failed in the unpacked source tarball") from failed
        for name in facts.deb(native), facts.deb(native, dbgsym=True), facts.keyring:
            if not filecmp.cmp(Path(rebuild) / name, dist / name, shallow=False):
                raise Failed(f"the rebuilt {name} is not the release's")
        left = output(*git, "ls-files", "--others", "--exclude-standard", "--modified", "--deleted")
        if left:
            log.write(left)
            raise Failed("dpkg-buildpackage left in the tree what .gitignore does not name")
    log.write(
        "dpkg-buildpackage in the unpacked source tarball gives the release's"
        f" {native} .deb, its dbgsym and {facts.keyring}, byte for byte, and leaves"
        " the tree as git has it\n"
    )


# The README's check of a download, word for word: the signature, then the sum.
README_SIGNATURE_CHECKS = (
    "gpgv --keyring ./feet-to-inches.pgp SHA256SUMS.asc SHA256SUMS",
    "sqv --keyring feet-to-inches.pgp SHA256SUMS.asc SHA256SUMS",
)
README_SUM_CHECK = "sha256sum -c --ignore-missing SHA256SUMS"


def sums_as_the_readme_checks(dist: Path, key: Path) -> None:
    """The README's check, for each file alone in a folder with SHA256SUMS,
    its signature and KEY, the public key, under the README's name."""
    for line in (dist / "SHA256SUMS").read_text().splitlines():
        name = line.split("  ", 1)[1]
        with tempfile.TemporaryDirectory() as folder:
            for path in dist / name, dist / "SHA256SUMS", dist / signing.SIGNATURE:
                shutil.copy(path, folder)
            shutil.copy(key, Path(folder) / "feet-to-inches.pgp")
            for check in README_SIGNATURE_CHECKS + (README_SUM_CHECK,):
                done = subprocess.run(check.split(), cwd=folder, stdout=subprocess.DEVNULL)
                if done.returncode != 0:
                    raise Failed(f"'{check}' fails {name} as the README checks it")


def command(*words: str | Path, env: dict[str, str] | None = None) -> Callable[[TextIO], None]:
    return lambda log: run(*words, env=env, log=log)


@contextmanager
def throwaway_key() -> Iterator[tuple[dict[str, str], Path]]:
    """A key made for this run, in a GnuPG home of its own, in place of the
    project's: the settings that sign with it, and its public key."""
    with tempfile.TemporaryDirectory(prefix="gpg.") as scratch:
        home = Path(scratch) / "home"
        home.mkdir(mode=0o700)
        with signing.agent_ended(signing.environment(home, Path(scratch))):
            fingerprint = signing.make_key(home, "feet_to_inches CI, throwaway <ci@localhost>")
            public = signing.export(home, fingerprint, Path(scratch) / "throwaway.pgp")
            yield {signing.HOME: str(home), signing.KEY: fingerprint}, public


@contextmanager
def home_of_its_own(signed: dict[str, str]) -> Iterator[dict[str, str]]:
    """The settings, with a copy of their GnuPG home: two checks that sign
    side by side in one home would each end the agent that the other's gpg
    is talking to, once their own gpg is done."""
    with tempfile.TemporaryDirectory(prefix="gpg.") as scratch:
        home = Path(scratch) / "home"
        gpg_own = shutil.ignore_patterns("S.*", "*.lock", ".#lk*")
        shutil.copytree(signed[signing.HOME], home, ignore=gpg_own)
        with signing.agent_ended(signing.environment(home, Path(scratch))):
            yield {**signed, signing.HOME: str(home)}


def committed_with(key: Path, clone: Path) -> Path:
    """A clone of HEAD in CLONE, made again, whose one commit more holds KEY
    in place of the project's public key, at HEAD's time and by HEAD's
    author: a release made there signs with KEY, as its keyring package
    holds it, from committed source alone, and check-release runs there."""
    shutil.rmtree(clone, ignore_errors=True)
    run("git", "clone", "-q", "--no-hardlinks", ROOT, clone)
    shutil.copyfile(key, clone / signing.PUBLIC_KEY.relative_to(ROOT))
    # HEAD's author and committer, each at its own time: a rebased commit's differ.
    said = "%an%n%ae%n@%at +0000%n%cn%n%ce%n@%ct +0000"
    head = output("git", "-C", ROOT, "log", "-1", f"--format={said}").splitlines()
    env = dict(os.environ)
    for who in "AUTHOR", "COMMITTER":
        env.update(zip((f"GIT_{who}_NAME", f"GIT_{who}_EMAIL", f"GIT_{who}_DATE"), head))
        head = head[3:]
    message = "CI: its throwaway key in place of the project's"
    run("git", "-C", clone, "commit", "-q", "--no-gpg-sign", "-am", message, env=env)
    return clone


def stage() -> None:
    dist = Path("build/dist")
    facts = project.read()
    native = needs.native_architecture()
    with timed("the machinery's dist tests"):
        # What needs this stage's tools or root: the release's checks of the
        # files it publishes, linux-static's without .git and on a full disk,
        # make-msi's installers of a few files, the hardening check shown to
        # name each item.
        machinery_tests("dist")
    # A self-signed code-signing certificate made for this run stands for the release's.
    with throwaway_key() as (signed, key), home_of_its_own(
        signed
    ) as signs_too, tempfile.TemporaryDirectory(prefix="authenticode.") as pem:
        certificate = authenticode.make_certificate(
            Path(pem) / "certificate", "/CN=feet_to_inches CI, throwaway"
        )
        with timed("check-reproducible"):
            # Every release file, built twice in two folders and compared; each
            # signed, and the Windows files Authenticode-signed. The release
            # signs with the key its tree commits: CI's, in a clone of its own,
            # kept in build/ with its logs.
            clone = committed_with(key, ROOT / "build" / "ci-release")
            authenticated = {**os.environ, **signed, **certificate.settings}
            reproducible = clone / "packaging" / "check-reproducible"
            run(reproducible, "--keep", dist.absolute(), env=authenticated)
        with timed("the suite"):
            build("dev")
        # Then each file as its users take and install it, side by side.
        # The mirror here serves Debian 13's indexes of these, but not their files.
        index_only = {
            **os.environ,
            "CHECK_DEBS_INDEX_ONLY": "trixie/armel trixie/ppc64el trixie/s390x",
        }
        checked = {
            **os.environ,
            signing.CHECK_KEY: str(key),
            authenticode.CHECK_CERT: str(certificate.certificate),
        }
        deb = dist / facts.deb(native)
        msi = dist / facts.windows("windows-x64", "msi")
        checks: list[tuple[str, Callable[[TextIO], None]]] = [
            # It publishes a newer version into the repository, signed as the release signs it.
            ("check-debs", command("packaging/check-debs", dist, env={**index_only, **signed})),
            # dnf and zypper, each into empty roots, offline; it publishes a newer version too.
            # In a home of its own, as check-debs signs at the same time.
            ("check-rpms", command("packaging/check-rpms", dist, env={**checked, **signs_too})),
            # In the release's clone: it makes the source tarball again of its commit.
            ("check-release", command(clone / "packaging" / "check-release", dist, env=checked)),
            ("rebuild", lambda log: rebuilt_as_a_user_does(dist, facts, native, log)),
            # And the Windows files, the signed ones through their signatures.
            ("rebuild-windows", command("packaging/windows/check-rebuild", dist)),
            # This machine's .deb installed by apt into a clean Debian 12, and its tests run there.
            ("autopkgtest", command("packaging/debian-qa", "autopkgtest", deb)),
            ("check-linux-static", command("packaging/check-linux-static", dist)),
            ("check-msi", command("packaging/windows/check-msi", msi)),
            # Seconds, in Debian 13's testbed: last, it takes the first free place,
            # where inside check-release it would lengthen the longest run.
            ("check-sbom", command("packaging/check-sbom", dist)),
        ]
        with timed("the checks of the release, side by side"):
            # Three at a time: they read build/dist and nothing of each other's,
            # and much of their time goes on unpacking testbeds and waiting on
            # emulators, not computing.
            side_by_side("these checks of the release", checks, Path("build/ci-dist"), 3)
        with timed("SHA256SUMS and its signature"):
            sums_as_the_readme_checks(dist, key)
