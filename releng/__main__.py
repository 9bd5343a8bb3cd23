#!/usr/bin/python3
"""The release machinery's one command line:  releng/__main__.py COMMAND ...

(or python3 -m releng COMMAND ... from the top of the tree). Every path it
takes or prints is relative to the current folder (lint's, to the top of the
tree, which it checks); the tree it works on is the one this package lives
in."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable, Sequence
from pathlib import Path

if not __package__:
    # Run as a file, from anywhere: the package is found beside it, and
    # nothing of the caller's folder is imported.
    sys.path[0] = str(Path(__file__).resolve().parents[1])

from releng.ci import lint  # noqa: E402
from releng.lib import platforms, project  # noqa: E402


def facts(args: argparse.Namespace) -> int:
    known = project.read()
    values = {
        "package": known.package,
        "program": known.program,
        "version": known.version,
        "changelog-version": known.changelog_version,
        "epoch": str(known.epoch),
    }
    if args.name:
        print(values[args.name])
    elif args.release_files:
        print("\n".join(known.release_files()))
    else:
        print("\n".join(f"{name}: {value}" for name, value in values.items()))
    return 0


def list_platforms(args: argparse.Namespace) -> int:
    rows = platforms.read() if args.files is None else platforms.with_files(args.files)
    for row in rows:
        print(row.name if args.field is None else f"{row.name} {row.field(args.field)}")
    return 0


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="releng", description=__doc__.split("\n\n")[0])
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(
        name: str, run: Callable[[argparse.Namespace], int], what: str
    ) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=what, description=what)
        sub.set_defaults(run=run)
        return sub

    sub = command("facts", facts, "the project's names, version and time, or one of them")
    sub.add_argument(
        "name", nargs="?", choices=("package", "program", "version", "changelog-version", "epoch")
    )
    sub.add_argument("--release-files", action="store_true", help="every release file's name")

    sub = command("platforms", list_platforms, "the platforms of a release, one a line")
    sub.add_argument(
        "--files", choices=platforms.FILE_KINDS, help="only those with files of a kind"
    )
    sub.add_argument("--field", choices=platforms.COLUMNS[1:], help="each with this column's value")

    command(
        "lint",
        lambda args: lint.main(),
        "shellcheck, pyflakes3, mypy, black and clang-tidy on the tree, and its own rules",
    )
    return top


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        status: int = args.run(args)
    except (OSError, ValueError, KeyError) as error:
        print(f"releng: {error}", file=sys.stderr)
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
