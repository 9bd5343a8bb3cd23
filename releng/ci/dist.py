"""CI's dist stage: every release file built twice, signed by a throwaway
key and certificate, and compared, then each checked as its users take and
install it. Each step says its time."""

from __future__ import annotations

import filecmp
import os
import shutil
import subprocess
import tempfile
import time
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import AbstractContextManager, contextmanager
from pathlib import Path
from typing import TextIO

from releng.lib import ROOT, authenticode, needs, project, signing


class Failed(RuntimeError):
    pass


def run(*words: str | Path, env: dict[str, str] | None = None) -> None:
    done = subprocess.run([str(word) for word in words], env=env)
    if done.returncode != 0:
        raise Failed(f"'{' '.join(map(str, words))}' failed with status {done.returncode}")


def rebuilt_as_a_user_does(dist: Path, facts: project.Facts, native: str, log: TextIO) -> None:
    """dpkg-buildpackage in the unpacked source tarball gives the release's
    .debs, byte for byte, the keyring among them, and leaves nothing in the
    tree that its .gitignore does not name."""
    with tempfile.TemporaryDirectory() as rebuild:
        tree = Path(rebuild) / f"{facts.program}-{facts.version}"
        run("tar", "-xzf", dist / facts.source_tarball, "-C", rebuild)
        # The tree's files as the tarball holds them, in an index outside it:
        # what the build adds, changes or removes that .gitignore does not name.
        git = ["git", f"--git-dir={Path(rebuild) / 'tree.git'}", f"--work-tree={tree}"]
        run(*git, "init", "-q")
        run(*git, "add", "-A")
        with open(Path(rebuild) / "build.log", "wb") as build_log:
            done = subprocess.run(
                ["dpkg-buildpackage", "-b", "-us", "-uc"],
                cwd=tree,
                stdout=build_log,
                stderr=build_log,
            )
        if done.returncode != 0:
            lines = (Path(rebuild) / "build.log").read_text(errors="replace").splitlines()
            log.write("\n".join(lines[-30:]) + "\n")
            raise Failed("dpkg-buildpackage failed in the unpacked source tarball")
        for name in facts.deb(native), facts.deb(native, dbgsym=True), facts.keyring:
            if not filecmp.cmp(Path(rebuild) / name, dist / name, shallow=False):
                raise Failed(f"the rebuilt {name} is not the release's")
        left = subprocess.run(
            [*git, "ls-files", "--others", "--exclude-standard", "--modified", "--deleted"],
            cwd=tree,
            capture_output=True,
            text=True,
            check=True,
        ).stdout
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
    lines = (dist / "SHA256SUMS").read_text().splitlines()
    for line in lines:
        name = line.split("  ", 1)[1]
        with tempfile.TemporaryDirectory() as folder:
            for path in dist / name, dist / "SHA256SUMS", dist / signing.SIGNATURE:
                shutil.copy(path, folder)
            shutil.copy(key, Path(folder) / "feet-to-inches.pgp")
            for check in README_SIGNATURE_CHECKS + (README_SUM_CHECK,):
                done = subprocess.run(check.split(), cwd=folder, stdout=subprocess.DEVNULL)
                if done.returncode != 0:
                    raise Failed(f"'{check}' fails {name} as the README checks it")


def side_by_side(checks: dict[str, Callable[[TextIO], None]], logs: Path, jobs: int) -> None:
    """Runs the checks at most `jobs` at a time, each into a log of its own,
    then shows each log with its time, and fails naming those that failed.
    They read build/dist and nothing of each other's: much of their time is
    spent unpacking testbeds and waiting on emulators, not computing."""
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir(parents=True)

    def one(name: str) -> tuple[bool, float]:
        started = time.monotonic()
        with open(logs / f"{name}.log", "w") as log:
            try:
                checks[name](log)
                return True, time.monotonic() - started
            except Failed as failed:
                log.write(f"ci: {failed}\n")
                return False, time.monotonic() - started

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        done = dict(zip(checks, pool.map(one, checks)))
    for name, (passed, seconds) in done.items():
        print(f"\nci: {name}, its log {logs / name}.log:", flush=True)
        print((logs / f"{name}.log").read_text(errors="replace"), end="", flush=True)
        print(f"ci: {name} {'done' if passed else 'failed'} in {seconds:.0f} s", flush=True)
    failed = [name for name, (passed, _) in done.items() if not passed]
    if failed:
        raise Failed(
            f"these checks of the release failed: {', '.join(failed)}; their logs are above"
        )


def command(*words: str | Path, env: dict[str, str] | None = None) -> Callable[[TextIO], None]:
    def check(log: TextIO) -> None:
        log.flush()
        done = subprocess.run(
            [str(word) for word in words], env=env, stdout=log, stderr=subprocess.STDOUT
        )
        if done.returncode != 0:
            raise Failed(f"'{' '.join(map(str, words))}' failed with status {done.returncode}")

    return check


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
            settings = {signing.HOME: str(home), signing.KEY: fingerprint}
            yield settings, public


def committed_with(key: Path, clone: Path) -> Path:
    """A clone of HEAD in CLONE, made again, whose one commit more holds KEY
    in place of the project's public key, at HEAD's time and by HEAD's
    author: a release made there signs with KEY, as its keyring package
    holds it, from committed source alone; its tarball's files are of
    HEAD's time, as check-release holds them against this tree."""
    shutil.rmtree(clone, ignore_errors=True)
    run("git", "clone", "-q", "--no-hardlinks", ROOT, clone)
    shutil.copyfile(key, clone / signing.PUBLIC_KEY.relative_to(ROOT))
    head = subprocess.run(
        ["git", "-C", ROOT, "log", "-1", "--format=%an%n%ae%n%ct"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.splitlines()
    env = {
        **os.environ,
        "GIT_AUTHOR_NAME": head[0],
        "GIT_AUTHOR_EMAIL": head[1],
        "GIT_COMMITTER_NAME": head[0],
        "GIT_COMMITTER_EMAIL": head[1],
        "GIT_AUTHOR_DATE": f"@{head[2]} +0000",
        "GIT_COMMITTER_DATE": f"@{head[2]} +0000",
    }
    message = "CI: its throwaway key in place of the project's"
    run("git", "-C", clone, "commit", "-q", "--no-gpg-sign", "-am", message, env=env)
    return clone


@contextmanager
def throwaway_certificate() -> Iterator[authenticode.Throwaway]:
    """A self-signed RSA code-signing certificate made for this run, in a
    folder of its own, with its password's file, in place of the release's."""
    with tempfile.TemporaryDirectory(prefix="authenticode.") as scratch:
        yield authenticode.make_certificate(
            Path(scratch) / "certificate", "/CN=feet_to_inches CI, throwaway"
        )


def stage(
    machinery_tests: Callable[[str], None],
    timed: Callable[[str], AbstractContextManager[None]],
    build: Callable[[str], None],
) -> None:
    dist = Path("build/dist")
    facts = project.read()
    native = needs.native_architecture()
    with timed("the machinery's dist tests"):
        # What needs this stage's tools or root: the release's checks of the
        # files it publishes, linux-static's without .git and on a full disk,
        # make-msi's installers of a few files, the hardening check shown to
        # name each item.
        machinery_tests("dist")
    with throwaway_key() as (signed, key), throwaway_certificate() as certificate:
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
        checks: dict[str, Callable[[TextIO], None]] = {
            # It publishes a newer version into the repository, signed as the release signs it.
            "check-debs": command("packaging/check-debs", dist, env={**index_only, **signed}),
            "check-release": command("packaging/check-release", dist, env=checked),
            "rebuild": lambda log: rebuilt_as_a_user_does(dist, facts, native, log),
            # And the Windows files, the signed ones through their signatures.
            "rebuild-windows": command("packaging/windows/check-rebuild", dist),
            # This machine's .deb installed by apt into a clean Debian 12, and its tests run there.
            "autopkgtest": command("packaging/debian-qa", "autopkgtest", dist / facts.deb(native)),
            "check-linux-static": command("packaging/check-linux-static", dist),
            "check-msi": command(
                "packaging/windows/check-msi", dist / facts.windows("windows-x64", "msi")
            ),
            # Seconds, in Debian 13's testbed: last, it takes the first free place,
            # where inside check-release it would lengthen the longest run.
            "check-sbom": command("packaging/check-sbom", dist),
        }
        with timed("the checks of the release, side by side"):
            side_by_side(checks, Path("build/ci-dist"), jobs=3)
        with timed("SHA256SUMS and its signature"):
            sums_as_the_readme_checks(dist, key)
