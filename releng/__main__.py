#!/usr/bin/python3
"""The release machinery's one command line:  releng/__main__.py COMMAND ...

(or python3 -m releng COMMAND ... from the top of the tree). Every path it
takes or prints is relative to the current folder (lint's, to the top of the
tree, which it checks); the tree it works on is the one this package lives
in."""

from __future__ import annotations

import argparse
import io
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path

if not __package__:
    # Run as a file, from anywhere: the package is found beside it, and
    # nothing of the caller's folder is imported.
    sys.path[0] = str(Path(__file__).resolve().parents[1])

# Each command's module, imported only when it runs (releng.lib.commands), so
# that one that needs little (needs, on a machine that has nothing installed
# yet) answers without the rest.
from releng.lib import commands  # noqa: E402

COMMANDS = {
    "facts": "releng.lib.facts",
    "platforms": "releng.lib.platforms",
    "needs": "releng.lib.needs",
    "ci": "releng.ci",
    "release": "releng.make.release",
    "new-version": "releng.new_version",
    "check-release": "releng.check.release",
    "check-arch": "releng.check.arch",
    "check-licenses": "releng.check.licenses",
    "check-sbom": "releng.check.sbom",
    "check-reproducible": "releng.check.reproducible",
    "check-debs": "releng.check.debs",
    "check-rpms": "releng.check.rpms",
    "check-hardening": "releng.check.hardening",
    "embedded-licenses": "releng.make.embedded_licenses",
    "sbom": "releng.make.sbom",
    "apt-repository": "releng.make.apt_repository",
    "rpm": "releng.make.rpm",
    "linux-static": "releng.make.linux_static",
    "check-linux-static": "releng.check.linux_static",
    "debian-qa": "releng.debian.qa",
    "with-toolchain": "releng.lib.with_toolchain",
    "windows": "releng.windows",
    "bench": "releng.bench",
    "lint": "releng.ci.lint",
}


def main(argv: Sequence[str] | None = None) -> int:
    words = sys.argv[1:] if argv is None else list(argv)
    if words[:1] == ["ci"] and words[1:2] != ["--help"]:
        # CI's words are its own (--list among them): argparse would take them for options.
        from releng import ci

        return ci.main(argparse.Namespace(words=words[1:]))
    # Each line out as it is said, so that a log of both streams, or of this
    # and a command it runs, reads in the order things happened.
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(line_buffering=True)
    try:
        return commands.run("releng", __doc__.split("\n\n")[0], COMMANDS, words)
    except (OSError, ValueError, KeyError, ImportError, subprocess.SubprocessError) as error:
        print(f"releng: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
