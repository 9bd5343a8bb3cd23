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

# Each command imports what it uses: its module, named here, is imported only
# when it runs (releng.lib.commands), so that one that needs little (needs, on
# a machine that has nothing installed yet) answers without the rest.
from releng.lib.commands import add, group  # noqa: E402


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="releng", description=__doc__.split("\n\n")[0])
    commands = group(top, "command")
    add(commands, "facts", "releng.lib.facts")
    add(commands, "platforms", "releng.lib.platforms")
    add(commands, "needs", "releng.lib.needs")
    add(commands, "ci", "releng.ci")
    add(commands, "release", "releng.make.release")
    add(commands, "new-version", "releng.new_version")
    add(commands, "check-release", "releng.check.release")
    add(commands, "check-arch", "releng.check.arch")
    add(commands, "check-licenses", "releng.check.licenses")
    add(commands, "check-sbom", "releng.check.sbom")
    add(commands, "check-reproducible", "releng.check.reproducible")
    add(commands, "check-debs", "releng.check.debs")
    add(commands, "check-hardening", "releng.check.hardening")
    add(commands, "embedded-licenses", "releng.make.embedded_licenses")
    add(commands, "sbom", "releng.make.sbom")
    add(commands, "apt-repository", "releng.make.apt_repository")
    add(commands, "linux-static", "releng.make.linux_static")
    add(commands, "check-linux-static", "releng.check.linux_static")
    add(commands, "debian-qa", "releng.debian.qa")
    add(commands, "with-toolchain", "releng.lib.with_toolchain")
    add(commands, "windows", "releng.windows")
    add(commands, "bench", "releng.bench")
    add(commands, "lint", "releng.ci.lint")
    return top


def main(argv: Sequence[str] | None = None) -> int:
    words = sys.argv[1:] if argv is None else list(argv)
    if words[:1] == ["ci"] and words[1:2] != ["--help"]:
        # CI's words are its own (--list among them): argparse would take them for options.
        from releng import ci

        return ci.main(argparse.Namespace(words=words[1:]))
    args = parser().parse_args(words)
    # Each line out as it is said, so that a log of both streams, or of this
    # and a command it runs, reads in the order things happened.
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(line_buffering=True)
    try:
        status: int = args.run(args)
    except (OSError, ValueError, KeyError, ImportError, subprocess.SubprocessError) as error:
        print(f"releng: {error}", file=sys.stderr)
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
