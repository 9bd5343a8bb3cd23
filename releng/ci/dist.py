"""CI's dist stage: every release file built twice and compared, then each
checked as its users take and install it. Each step says its time."""

from __future__ import annotations

import filecmp
import os
import shutil
import subprocess
import tempfile
from collections.abc import Callable
from contextlib import AbstractContextManager
from pathlib import Path

from releng.lib import needs, project


class Failed(RuntimeError):
    pass


def run(*words: str | Path, env: dict[str, str] | None = None) -> None:
    done = subprocess.run([str(word) for word in words], env=env)
    if done.returncode != 0:
        raise Failed(f"'{' '.join(map(str, words))}' failed with status {done.returncode}")


def rebuilt_as_a_user_does(dist: Path, facts: project.Facts, native: str) -> None:
    """dpkg-buildpackage in the unpacked source tarball gives the release's .deb, byte for byte."""
    with tempfile.TemporaryDirectory() as rebuild:
        tree = Path(rebuild) / f"{facts.program}-{facts.version}"
        run("tar", "-xzf", dist / facts.source_tarball, "-C", rebuild)
        with open(Path(rebuild) / "build.log", "wb") as log:
            done = subprocess.run(
                ["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=tree, stdout=log, stderr=log
            )
        if done.returncode != 0:
            print(
                "\n".join(
                    (Path(rebuild) / "build.log").read_text(errors="replace").splitlines()[-30:]
                )
            )
            raise Failed("dpkg-buildpackage failed in the unpacked source tarball")
        for name in facts.deb(native), facts.deb(native, dbgsym=True):
            if not filecmp.cmp(Path(rebuild) / name, dist / name, shallow=False):
                raise Failed(f"the rebuilt {name} is not the release's")
    print(
        f"dpkg-buildpackage in the unpacked source tarball gives the release's {native} .deb and its dbgsym, byte for byte"
    )


def sums_as_the_readme_checks(dist: Path) -> None:
    """The README's check, for each file alone in a folder with SHA256SUMS."""
    lines = (dist / "SHA256SUMS").read_text().splitlines()
    for line in lines:
        name = line.split("  ", 1)[1]
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(dist / name, folder)
            shutil.copy(dist / "SHA256SUMS", folder)
            done = subprocess.run(["sha256sum", "-c", "--ignore-missing", "SHA256SUMS"], cwd=folder)
            if done.returncode != 0:
                raise Failed(f"sha256sum -c fails {name} as the README checks it")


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
        # the hardening check shown to name each item.
        machinery_tests("dist")
    with timed("check-reproducible"):
        # Every release file, built twice in two folders and compared.
        run("packaging/check-reproducible", "--keep", dist)
    with timed("the user's rebuild of the .deb"):
        rebuilt_as_a_user_does(dist, facts, native)
    # Then each as its users take and install it.
    with timed("the suite"):
        build("dev")
    with timed("check-release"):
        run("packaging/check-release", dist)
    with timed("check-debs"):
        # The mirror here serves Debian 13's indexes of these, but not their files.
        env = {**os.environ, "CHECK_DEBS_INDEX_ONLY": "trixie/armel trixie/ppc64el trixie/s390x"}
        run("packaging/check-debs", dist, env=env)
    with timed("autopkgtest"):
        # This machine's .deb installed by apt into a clean Debian 12, and its tests run there.
        run("packaging/debian-qa", "autopkgtest", dist / facts.deb(native))
    with timed("check-linux-static"):
        run("packaging/check-linux-static", dist)
    with timed("check-msi"):
        run("packaging/windows/check-msi", dist / facts.windows("windows-x64", "msi"))
    with timed("SHA256SUMS"):
        sums_as_the_readme_checks(dist)
