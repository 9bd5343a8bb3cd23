"""The project's names, version and time, or one of them.

As releng.lib.project reads them: the package, the program, the version,
the newest changelog entry's version and its time (the epoch of every
release file), each on a line of its own after its name; given a NAME, just
that one's value; with --release-files, every release file's name, one a
line, in the order SHA256SUMS lists them.
"""

from __future__ import annotations

import argparse

from releng.lib import project

NAMES = ("package", "program", "version", "changelog-version", "epoch")


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("name", nargs="?", choices=NAMES)
    parser.add_argument("--release-files", action="store_true", help="every release file's name")


def main(args: argparse.Namespace) -> int:
    known = project.read()
    given = (known.package, known.program, known.version, known.changelog_version, known.epoch)
    values = {name: str(value) for name, value in zip(NAMES, given, strict=True)}
    if args.name:
        print(values[args.name])
    elif args.release_files:
        print("\n".join(known.release_files()))
    else:
        print("\n".join(f"{name}: {value}" for name, value in values.items()))
    return 0
