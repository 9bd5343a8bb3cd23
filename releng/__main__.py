#!/usr/bin/python3
"""The release machinery's one command line:  releng/__main__.py COMMAND ...

(or python3 -m releng COMMAND ... from the top of the tree). Every path it
takes or prints is relative to the current folder; the tree it works on is
the one this package lives in."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable, Sequence
from pathlib import Path

if not __package__:
    # Run as a file, from anywhere: the package is found beside it, and
    # nothing of the caller's folder is imported.
    sys.path[0] = str(Path(__file__).resolve().parents[1])

from releng.bench import plan as bench_plan  # noqa: E402
from releng.bench import run as bench_run  # noqa: E402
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


def bench(args: argparse.Namespace) -> int:
    given = [("--size", args.size), ("--runs", args.runs), ("--sweep-to", args.sweep_to)]
    command = " ".join(
        ["bench/run"] + [f"{option} {value}" for option, value in given if value is not None]
    )
    return bench_run.main(bench_plan.Plan.of(args.size, args.runs, args.sweep_to), command)


BENCH_EPILOG = """\
It measures feet_to_inches against /bin/true, the tools a user might pick
instead, and, on long input, a plain scanf reader and wc -l; then sweeps the
size of long input to show how the cost grows with it.

Only the defaults are judged: then results.md has a goal column, the sweep is
judged for linear time and constant memory, and the run exits 1 if any goal is
missed. Any other size or count is a trial, which shows the figures and that
the benchmark works, and exits 0. The start-up rows run --runs times, the
alternatives a twentieth, none fewer than 50; the long-input rows 10 times
after a warm-up; peak RSS is the median of 5 runs. The sweep's points run from
201 times at the small sizes (a tenth of --runs, at most) to 7 at 1 GiB,
doubling at each step down; the two largest sizes take turns in one set of
runs. All times and RSS figures are medians. The plot goes to
bench/scaling.svg, the tables, the machine and the verdicts to bench/results.md
beside it (a trial's to build/bench/)."""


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

    sub = command(
        "bench",
        bench,
        "the benchmark of start-up, long input and memory, with a sweep of long input's size",
    )
    sub.formatter_class = argparse.RawDescriptionHelpFormatter
    sub.epilog = BENCH_EPILOG
    sub.add_argument(
        "--size",
        type=bench_plan.size,
        metavar="SIZE",
        help="the blank-lines file for the long-input rows, in KiB, MiB or GiB (a bare number"
        " is MiB; default 1GiB); the digits file is a tenth of the same number in decimal"
        " units (1GiB gives 100 MB of digits)",
    )
    sub.add_argument(
        "--runs",
        type=bench_plan.runs,
        metavar="N",
        help="runs of each start-up row (default 2000); the other rows' follow from it (below)",
    )
    sub.add_argument(
        "--sweep-to",
        type=bench_plan.sweep_to,
        metavar="SIZE",
        help="the sweep's largest size, 1 KiB times a power of 4 (4KiB, 16KiB, ... 1GiB;"
        " default: the largest such size up to --size's); at each size from 1 KiB both"
        " shapes of long input, blank lines then 3 and a run of digits too large, exactly"
        " that many bytes, go to feet_to_inches, the scanf reader and wc -l, taking turns",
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
