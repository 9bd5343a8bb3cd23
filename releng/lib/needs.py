"""The Debian packages that CI's stages install, one a line.

Those of the stages named, each once, in the order the stages install them;
with --all, those of every stage, sorted; with --missing, only those that
dpkg does not have installed.

What the machinery needs of Debian's packages is all here: each tool it
runs, with the package that has it, and what each CI stage installs. The
release's and Debian QA's refusals, .ci/run's installs, CONTRIBUTING.md's
apt-get line and the README's install lines all come from here.

This module imports nothing outside the standard library, so that it answers
on a machine that has nothing installed yet.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
from collections.abc import Iterable, Mapping, Sequence

# Each program the machinery runs, and the Debian package that has it.
TOOLS = {
    "/usr/bin/python3": "python3",  # Debian's, not another on PATH
    "/usr/bin/time": "time",  # GNU time, not the shell's keyword
    "/usr/lib/wine/wine64": "wine64",  # Debian keeps the 64-bit loader out of PATH
    "/usr/lib/wine/wineserver64": "wine64",
    "autopkgtest": "autopkgtest",
    "blhc": "blhc",
    "faketime": "faketime",
    "cc": "gcc",
    "clang-format": "clang-format",
    "clang-tidy": "clang-tidy",
    "cmake": "cmake",
    "diffoscope": "diffoscope-minimal",
    "disorderfs": "disorderfs",
    "dpkg-architecture": "dpkg-dev",
    "dpkg-buildpackage": "dpkg-dev",
    "dpkg-checkbuilddeps": "dpkg-dev",
    "apt-ftparchive": "apt-utils",
    "dpkg-parsechangelog": "dpkg-dev",
    "dpkg-source": "dpkg-dev",
    "file": "file",
    "flock": "util-linux",
    "g++": "g++",
    "gcovr": "gcovr",
    "getsubids": "uidmap",
    "git": "git",
    "gnuplot": "gnuplot-nox",
    "gpg": "gpg",
    "gpg-agent": "gpg-agent",  # which gpg only recommends, and signs through
    "gpgconf": "gpgconf",
    "gpg-connect-agent": "gpgconf",
    "gpgv": "gpgv",
    "hyperfine": "hyperfine",
    "lintian": "lintian",
    "man": "man-db",
    "mmdebstrap": "mmdebstrap",
    "mountpoint": "util-linux",
    "msibuild": "msitools",
    "msidiff": "msitools",
    "msiextract": "msitools",
    "msiinfo": "msitools",
    "newgidmap": "uidmap",
    "newuidmap": "uidmap",
    "ninja": "ninja-build",
    "openssl": "openssl",
    "osslsigncode": "osslsigncode",
    "piuparts": "piuparts",
    "ps": "procps",
    "pyflakes3": "pyflakes3",
    "reprotest": "reprotest",
    "reuse": "reuse",
    "sbuild": "sbuild",
    "setsid": "util-linux",
    "shellcheck": "shellcheck",
    "sqv": "sqv",
    "strip-nondeterminism": "strip-nondeterminism",
    "units": "units",
    "unshare": "util-linux",
    "wixl": "wixl",
    "x86_64-w64-mingw32-g++-posix": "g++-mingw-w64-x86-64-posix",
    "x86_64-w64-mingw32-objdump": "binutils-mingw-w64-x86-64",
    "x86_64-w64-mingw32-windres": "binutils-mingw-w64-x86-64",
}
# Debian's own Python modules, by the name they are imported by.
MODULES = {
    "black": "black",
    "cryptography": "python3-cryptography",
    "debian": "python3-debian",
    "mypy": "python3-mypy",
    "olefile": "python3-olefile",
    "psutil": "python3-psutil",
    "pytest": "python3-pytest",
}

# What the README's two commands need on a fresh Debian 12, in the words
# that it, CONTRIBUTING.md and CMake's refusal quote: building the program,
# and building and running its suite (cmake --workflow --preset dev).
BUILD = ("g++", "cmake", "ninja-build")
SUITE = BUILD + ("libgtest-dev",)

# What each CI stage installs, in the order .ci/run runs them.
_MACHINERY = SUITE + ("python3-pytest", "python3-debian", "python3-psutil")
_WINDOWS = (
    "g++-mingw-w64-x86-64-posix",
    "strip-nondeterminism",
    "python3-olefile",
    "wine",
    "wine64",
    # What signs the Windows files and reads and makes certificates for it.
    "osslsigncode",
    "openssl",
    "python3-cryptography",
)
# What signs SHA256SUMS, and the two checkers of its signature.
_SIGNING = ("gpg", "gpg-agent", "gpgv", "sqv")
_STAGES: dict[str, tuple[str, ...]] = {
    "format": ("clang-format",),
    "lint": _MACHINERY
    + ("shellcheck", "clang-tidy", "pyflakes3", "python3-mypy", "black", "reuse"),
    "documents": BUILD + ("man-db",),
    # What the release's quick tests drive it with: its refusals in a small
    # clone, ps, by which the shell release ends a step's processes, and
    # throwaway keys to sign and check with, and certificates to refuse.
    "test": _MACHINERY
    + ("git", "dpkg-dev", "procps", "apt-utils", "openssl", "python3-cryptography")
    + _SIGNING,
    "release": _MACHINERY + ("devscripts",),
    "clang": _MACHINERY + ("clang", "libclang-rt-14-dev"),
    "coverage": _MACHINERY + ("gcovr",),
    "windows": _MACHINERY + _WINDOWS,
    "cross": _MACHINERY + ("file", "qemu-user", "CROSS"),
    "dist": _MACHINERY
    + _WINDOWS
    + _SIGNING
    + (
        "build-essential",
        "apt-utils",
        "git",
        "python3",
        "python3-olefile",
        "procps",
        "file",
        "dpkg-dev",
        "debhelper",
        "devscripts",
        "wixl",
        "msitools",
        "faketime",
        "sbuild",
        "mmdebstrap",
        "uidmap",
        "autopkgtest",
        "qemu-user",
        "blhc",
        "reprotest",
        "diffoscope-minimal",
        "disorderfs",
        "CROSS",
    ),
    "debian": (
        "python3-debian",
        "python3-psutil",
        "git",
        "dpkg-dev",
        "debhelper",
        "autopkgtest",
        "sbuild",
        "mmdebstrap",
        "uidmap",
        "blhc",
        "piuparts",
    ),
    # The README's From source lines in a fresh Debian 12 testbed, made by
    # mmdebstrap from HEAD's source tarball.
    "fresh": ("git", "mmdebstrap", "python3-psutil"),
    "bench": BUILD + ("hyperfine", "units", "time", "python3", "python3-psutil", "gnuplot-nox"),
}
STAGES = tuple(_STAGES)


def cross_compilers() -> list[str]:
    """The g++ of every Linux platform but this machine's that its Debian
    builds; those whose compiler is another Debian's are built in that one's
    testbed."""
    from releng.lib import platforms  # reads the table: only when asked

    native = native_architecture()
    return [
        "g++-" + row.triplet.replace("_", "-")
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
    for package in _STAGES[stage]:
        for name in cross_compilers() if package == "CROSS" else [package]:
            if name not in packages:
                packages.append(name)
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


def missing_tools(
    tools: Sequence[str], path: str | None = None, packages: Mapping[str, str] = TOOLS
) -> list[tuple[str, str]]:
    """Each tool not on PATH (or on `path`), or not executable where its
    name gives its path, with the package that has it."""
    return [
        (tool, packages[tool])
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
