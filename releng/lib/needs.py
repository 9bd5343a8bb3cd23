"""The Debian packages that CI's stages install, one a line.

Those of the stages named, each once, in the order the stages install them;
with --all, those of every stage, sorted; with --missing, only those that
dpkg does not have installed.

What the machinery needs of Debian's packages is all here, in one table:
each package, the CI stages that install it, and what of it the machinery
runs. The release's and Debian QA's refusals, .ci/run's installs,
CONTRIBUTING.md's apt-get line and the README's install lines come from here.

This module imports nothing outside the standard library, so that it answers
on a machine that has nothing installed yet.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from releng.lib.platforms import Platform

# The stages, in the order .ci/run runs them.
STAGES = tuple(
    """format lint documents test release clang coverage windows cross dist debian fresh
    bench""".split()
)
# Those that run the machinery's tests, with what they need.
_MACHINERY = "lint test release clang coverage windows cross dist"

# Each Debian package the machinery needs: the stages that install it, and
# what of it the machinery runs (its programs, or "import NAME" for a Python
# module by the name it is imported by). CROSS stands for the g++ of each
# of cross_platforms().
PACKAGES: dict[str, tuple[str, str]] = {
    "g++": (f"{_MACHINERY} documents bench", "g++"),
    "cmake": (f"{_MACHINERY} documents bench", "cmake"),
    "ninja-build": (f"{_MACHINERY} documents bench", "ninja"),
    "libgtest-dev": (_MACHINERY, ""),
    "python3-pytest": (_MACHINERY, "import pytest"),
    # The harness's time limit for each test, so that a hang fails in seconds.
    "python3-pytest-timeout": (_MACHINERY, "import pytest_timeout"),
    # The quick stage's tests spread over the processors.
    "python3-pytest-xdist": ("test", "import xdist"),
    "python3-debian": (f"{_MACHINERY} debian", "import debian"),
    "clang-format": ("format", "clang-format"),
    "shellcheck": ("lint", "shellcheck"),
    "clang-tidy": ("lint", "clang-tidy"),
    "pyflakes3": ("lint", "pyflakes3"),
    "python3-mypy": ("lint", "import mypy"),
    "black": ("lint", "import black"),
    "reuse": ("lint", "reuse"),
    "man-db": ("documents", "man"),
    "git": ("test dist debian fresh", "git"),
    "dpkg-dev": (
        "test dist debian",
        "dpkg-architecture dpkg-buildpackage dpkg-checkbuilddeps dpkg-parsechangelog dpkg-source",
    ),
    # ps, by which the shell release ends a step's processes.
    "procps": ("test dist", "ps"),
    "apt-utils": ("test dist", "apt-ftparchive"),
    # What signs the Windows files and reads and makes certificates for it;
    # the quick tests' throwaway certificates, to sign with and to refuse.
    "openssl": ("test windows dist", "openssl"),
    "python3-cryptography": ("test windows dist", "import cryptography"),
    "osslsigncode": ("windows dist", "osslsigncode"),
    # What signs SHA256SUMS, and the two checkers of its signature.
    "gpg": ("test dist", "gpg"),
    "gpg-agent": ("test dist", "gpg-agent"),  # which gpg only recommends, and signs through
    "gpgv": ("test dist", "gpgv"),
    "sqv": ("test dist", "sqv"),
    # What builds, signs and lints the RPMs and makes their repository; what
    # installs them from it, as Fedora's and openSUSE's users do, and fetches
    # the .repo file as the README's line does.
    "rpm": ("test dist", "rpm rpm2cpio rpmbuild rpmkeys rpmsign"),
    "cpio": ("test dist", "cpio"),
    "createrepo-c": ("test dist", "createrepo_c"),
    "rpmlint": ("test dist", "rpmlint"),
    "dnf": ("dist", "dnf"),
    "zypper": ("dist", "zypper"),
    "curl": ("dist", "curl"),
    "iproute2": ("dist", "ip"),  # the loopback of check-rpms' network of its own
    "devscripts": ("release dist", "dcmd"),
    "clang": ("clang", ""),
    "libclang-rt-14-dev": ("clang", ""),
    "gcovr": ("coverage", "gcovr"),
    "g++-mingw-w64-x86-64-posix": ("windows dist", "x86_64-w64-mingw32-g++-posix"),
    "binutils-mingw-w64-x86-64": ("", "x86_64-w64-mingw32-objdump x86_64-w64-mingw32-windres"),
    "strip-nondeterminism": ("windows dist", "strip-nondeterminism"),
    "python3-olefile": ("windows dist", "import olefile"),
    "wine": ("windows dist", ""),
    # Debian keeps the 64-bit loader out of PATH.
    "wine64": ("windows dist", "/usr/lib/wine/wine64 /usr/lib/wine/wineserver64"),
    "file": ("cross dist", "file"),
    "qemu-user": ("cross dist", ""),
    "CROSS": ("cross dist", ""),
    "build-essential": ("dist", ""),
    "gcc": ("", "cc"),
    "python3": ("dist bench", "/usr/bin/python3"),  # Debian's, not another on PATH
    "debhelper": ("dist debian", ""),
    "wixl": ("dist", "wixl"),
    "msitools": ("dist", "msibuild msidiff msiextract msiinfo"),
    "faketime": ("dist", "faketime"),
    "sbuild": ("dist debian", "sbuild"),
    "mmdebstrap": ("dist debian fresh", "mmdebstrap"),
    "uidmap": ("dist debian", "getsubids newgidmap newuidmap"),
    "autopkgtest": ("dist debian", "autopkgtest"),
    "blhc": ("dist debian", "blhc"),
    "reprotest": ("dist", "reprotest"),
    "diffoscope-minimal": ("dist", "diffoscope"),
    "disorderfs": ("dist", "disorderfs"),
    "piuparts": ("debian", "piuparts"),
    "lintian": ("", "lintian"),  # in Debian 13's testbed
    "gpgconf": ("", "gpgconf gpg-connect-agent"),
    "util-linux": ("", "flock mountpoint setsid unshare"),
    "hyperfine": ("bench", "hyperfine"),
    "units": ("bench", "units"),
    "time": ("bench", "/usr/bin/time"),  # GNU time, not the shell's keyword
    "gnuplot-nox": ("bench", "gnuplot"),
}
# Each program the machinery runs, and each Python module it imports, with
# the package that has it.
TOOLS = {
    tool: name
    for name, (_, has) in PACKAGES.items()
    if not has.startswith("import ")
    for tool in has.split()
}
MODULES = {has.split()[1]: name for name, (_, has) in PACKAGES.items() if has.startswith("import ")}

# What the README's two commands need on a fresh Debian 12, in the words
# that it, CONTRIBUTING.md and CMake's refusal quote: building the program,
# and building and running its suite (cmake --workflow --preset dev).
BUILD = ("g++", "cmake", "ninja-build")
SUITE = BUILD + ("libgtest-dev",)


def cross_platforms() -> list[Platform]:
    """Every Linux platform but this machine's that its Debian builds; those
    whose compiler is another Debian's are built in that one's testbed."""
    from releng.lib import platforms  # reads the table: only when asked

    native = native_architecture()
    return [
        row
        for row in platforms.with_files("static")
        if row.name != native and platforms.builds_here(row)
    ]


def native_architecture() -> str:
    """This machine's Debian architecture."""
    return subprocess.run(
        ["dpkg", "--print-architecture"], capture_output=True, text=True, check=True
    ).stdout.strip()


def stage_packages(stage: str) -> list[str]:
    packages: list[str] = []
    for package, (stages, _) in PACKAGES.items():
        if stage in stages.split() and package == "CROSS":
            packages += ["g++-" + row.triplet.replace("_", "-") for row in cross_platforms()]
        elif stage in stages.split():
            packages.append(package)
    return packages


def all_packages() -> list[str]:
    """Every package any stage installs, each once, sorted."""
    return sorted({package for stage in STAGES for package in stage_packages(stage)})


def uninstalled(packages: Iterable[str]) -> list[str]:
    """Those of the packages that dpkg does not have installed."""
    wanted = list(packages)
    if not wanted:
        return []
    listed = subprocess.run(
        ["dpkg-query", "-W", "-f=${Package} ${db:Status-Abbrev}\\n", *wanted],
        capture_output=True,
        text=True,
    ).stdout
    installed = {line.split()[0] for line in listed.splitlines() if line.split()[1:2] == ["ii"]}
    return [package for package in wanted if package not in installed]


def missing_tools(tools: Sequence[str], path: str | None = None) -> list[tuple[str, str]]:
    """Each tool not on PATH (or on `path`), or not executable where its
    name gives its path, with the package that has it."""
    return [
        (tool, TOOLS[tool])
        for tool in tools
        if not (os.access(tool, os.X_OK) if "/" in tool else shutil.which(tool, path=path))
    ]


def missing_modules(modules: Sequence[str]) -> list[tuple[str, str]]:
    """Each Python module this interpreter cannot find, with its package."""
    import importlib.util

    return [(name, MODULES[name]) for name in modules if importlib.util.find_spec(name) is None]


def arguments(parser: argparse.ArgumentParser) -> None:
    # Not choices=: argparse holds an empty list against them.
    parser.add_argument("stage", nargs="*", help=f"those of these stages: {', '.join(STAGES)}")
    parser.add_argument("--all", action="store_true", help="those of every stage, sorted")
    parser.add_argument("--missing", action="store_true", help="only those not installed")


def main(args: argparse.Namespace) -> int:
    unknown = [stage for stage in args.stage if stage not in STAGES]
    if unknown:
        raise ValueError(f"no stage {unknown[0]!r}; the stages are {', '.join(STAGES)}")
    packages = all_packages() if args.all else []
    for stage in args.stage:
        packages += [package for package in stage_packages(stage) if package not in packages]
    if args.missing:
        packages = uninstalled(packages)
    print("\n".join(packages))
    return 0
