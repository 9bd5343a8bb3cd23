"""Run a command from the top of the tree where a platform's compilers are:
here, or in the testbed of the Debian that has them.

Here, when this machine's Debian is the one packaging/platforms names for
the platform (its gcc column); else in a throwaway testbed of that Debian,
by packaging/debian-qa run, with the tree at /work and that Debian's
g++-TRIPLET of the platform, qemu-user, CMake and what the checks use
installed. What the command writes in the tree stays there, so its paths are
the tree's, relative to its top. SOURCE_DATE_EPOCH goes in; no other setting
does.

  releng/__main__.py with-toolchain ARCH COMMAND...   (packaging/with-toolchain)
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path

from releng.lib import ROOT, platforms

USAGE = "usage: packaging/with-toolchain ARCH COMMAND..."
# Installs the packages in the testbed, then runs the command; the testbed's
# Debian is a bare one, with no Python to do it.
SETUP = Path("releng/lib/testbed-toolchain.sh")
TESTBED_TREE = Path("/work")


# What the testbed installs for a platform's builds and checks, beside its
# g++-TRIPLET: python3-debian and dpkg-dev for the machinery, which reads the
# changelog; libasan8 and libubsan1 for the suite, built with ASan and UBSan.
PACKAGES = "cmake ninja-build qemu-user file python3 python3-debian dpkg-dev libasan8 libubsan1"


def packages(row: platforms.Platform) -> list[str]:
    """What the testbed installs for the platform's builds and checks."""
    return ["g++-" + row.triplet.replace("_", "-"), *PACKAGES.split()]


@dataclass(frozen=True)
class Where:
    """A command line that runs where a platform's compilers are, from the
    top of the tree, and what it adds to the environment."""

    words: list[str]
    env: dict[str, str] = field(default_factory=dict)


def where(
    row: platforms.Platform,
    words: Sequence[str],
    epoch: str | None,
    here: bool | None = None,
    root: Path = ROOT,
) -> Where:
    """WORDS as they run for ROW: themselves where this machine builds it
    (`here`, by default platforms.builds_here), else in its Debian's
    testbed, with SOURCE_DATE_EPOCH=`epoch` when there is one."""
    if platforms.builds_here(row) if here is None else here:
        return Where(list(words))
    inner = ["env", *([f"SOURCE_DATE_EPOCH={epoch}"] if epoch else []), *words]
    qa = str(root / "packaging" / "debian-qa")
    setup = str(TESTBED_TREE / SETUP)
    return Where(
        [qa, "run", str(root), "sh", setup, " ".join(packages(row)), *inner],
        {"DEBIAN_QA_RELEASE": platforms.CODENAMES[row.gcc]},
    )


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "words",
        nargs=argparse.REMAINDER,
        metavar="ARCH COMMAND",
        help="the platform, then the command",
    )


def main(args: argparse.Namespace, environ: Mapping[str, str] = os.environ) -> int:
    """with-toolchain ARCH COMMAND...: replaces this process with COMMAND,
    run where ARCH's compilers are; 2 for a wrong command line."""
    words: list[str] = args.words
    if len(words) < 2:
        print(USAGE, file=sys.stderr)
        return 2
    arch, command = words[0], words[1:]
    try:
        row = platforms.find(arch)
    except KeyError:
        print(f"with-toolchain: no platform '{arch}' in packaging/platforms", file=sys.stderr)
        return 2
    run = where(row, command, environ.get("SOURCE_DATE_EPOCH"))
    os.chdir(ROOT)
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execvpe(run.words[0], run.words, {**environ, **run.env})
    except OSError as error:
        # As a shell says it: 127 for a command not found, 126 for one that cannot run.
        print(f"with-toolchain: {run.words[0]}: {error.strerror}", file=sys.stderr)
        return 127 if isinstance(error, FileNotFoundError) else 126
