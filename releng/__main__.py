#!/usr/bin/python3
"""The release machinery's one command line:  releng/__main__.py COMMAND ...

(or python3 -m releng COMMAND ... from the top of the tree). Every path it
takes or prints is relative to the current folder; the tree it works on is
the one this package lives in."""

from __future__ import annotations

import argparse
import io
import sys
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Protocol

if not __package__:
    # Run as a file, from anywhere: the package is found beside it, and
    # nothing of the caller's folder is imported.
    sys.path[0] = str(Path(__file__).resolve().parents[1])

from releng.check import licenses  # noqa: E402
from releng.lib import platforms, presets, project  # noqa: E402
from releng.windows import msicodes, msitimes, resources, zipcheck  # noqa: E402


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


def preset_flags(args: argparse.Namespace) -> int:
    try:
        known = presets.Presets()
        lines = [known.cache_variable(args.preset, variable) for variable in presets.FLAGS]
    except presets.PresetError as error:
        print(f"preset-flags: {error}", file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0


class Command(Protocol):
    """A module that is a command: its docstring's first paragraph says what it does."""

    def arguments(self, parser: argparse.ArgumentParser) -> None:
        ...

    def main(self, args: argparse.Namespace) -> int:
        ...


def add(
    commands: argparse._SubParsersAction[argparse.ArgumentParser], name: str, module: Command
) -> None:
    what = " ".join((module.__doc__ or "").split("\n\n")[0].split()).rstrip(".")
    sub = commands.add_parser(
        name,
        help=what[:1].lower() + what[1:],
        description=module.__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    sub.set_defaults(run=module.main)
    module.arguments(sub)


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

    add(commands, "check-licenses", licenses)
    sub = command(
        "preset-flags",
        preset_flags,
        "a configure preset's CMAKE_CXX_FLAGS, then its CMAKE_EXE_LINKER_FLAGS,"
        " as CMake expands them from CMakePresets.json",
    )
    sub.add_argument("preset", metavar="PRESET")

    what = "the Windows program, its .zip and its installer"
    group = commands.add_parser("windows", help=what, description=what)
    windows = group.add_subparsers(dest="windows", required=True, metavar="COMMAND")
    add(windows, "check-zip", zipcheck)
    add(windows, "msi-codes", msicodes)
    add(windows, "msi-set-times", msitimes)
    add(windows, "read-resources", resources)
    return top


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    # Each line out as it is said, so that a log of both streams, or of this
    # and a command it runs, reads in the order things happened.
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(line_buffering=True)
    try:
        status: int = args.run(args)
    except (OSError, ValueError, KeyError, ImportError) as error:
        print(f"releng: {error}", file=sys.stderr)
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
