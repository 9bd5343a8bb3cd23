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
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Protocol

if not __package__:
    # Run as a file, from anywhere: the package is found beside it, and
    # nothing of the caller's folder is imported.
    sys.path[0] = str(Path(__file__).resolve().parents[1])

# Each command imports what it uses, so that one that needs little (needs,
# on a machine that has nothing installed yet) answers without the rest.
from releng.lib import needs, platforms  # noqa: E402
from releng.check import debs, hardening, licenses, reproducible  # noqa: E402
from releng.check import arch as arch_check  # noqa: E402
from releng.check import release as release_check  # noqa: E402
from releng.make import licenses as embedded_licenses  # noqa: E402
from releng.check import static as check_static  # noqa: E402
from releng.make import static as make_static  # noqa: E402
from releng.lib import presets  # noqa: E402
from releng.windows import execheck, msicheck, msicodes, msimake, msitimes, resources  # noqa: E402
from releng.windows import zipcheck  # noqa: E402
from releng.bench import plan as bench_plan  # noqa: E402
from releng.bench import run as bench_run  # noqa: E402
from releng.ci import lint  # noqa: E402
from releng.debian import qa as debian_qa  # noqa: E402


def facts(args: argparse.Namespace) -> int:
    from releng.lib import project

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


def list_needs(args: argparse.Namespace) -> int:
    unknown = [stage for stage in args.stage if stage not in needs.STAGES]
    if unknown:
        raise ValueError(f"no stage {unknown[0]!r}; the stages are {', '.join(needs.STAGES)}")
    packages = needs.all_packages() if args.all else []
    for stage in args.stage:
        packages += [package for package in needs.stage_packages(stage) if package not in packages]
    if args.missing:
        packages = needs.uninstalled(packages)
    print("\n".join(packages))
    return 0


def new_version(args: argparse.Namespace) -> int:
    from releng import version

    facts = version.set_version(args.version)
    print(f"{facts.package} {facts.version}, at {facts.epoch}: now write NEWS.md's entry")
    return 0


def ci(args: argparse.Namespace) -> int:
    raise AssertionError("main() runs CI itself")


def release(args: argparse.Namespace) -> int:
    from releng.make import release

    return release.main()


def with_toolchain(args: argparse.Namespace) -> int:
    from releng.lib import toolchain

    return toolchain.main(args.words)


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

    sub = command("needs", list_needs, "the Debian packages that CI's stages install, one a line")
    # Not choices=: argparse holds an empty list against them.
    sub.add_argument("stage", nargs="*", help=f"those of these stages: {', '.join(needs.STAGES)}")
    sub.add_argument("--all", action="store_true", help="those of every stage, sorted")
    sub.add_argument("--missing", action="store_true", help="only those not installed")

    sub = command("ci", ci, "CI's stages, or those named (.ci/run)")
    sub.add_argument("words", nargs=argparse.REMAINDER, metavar="STAGE", help="a stage, or --list")

    command("release", release, "build every release file into build/dist, whole or not at all")

    sub = command("new-version", new_version, "set a new version in every file that holds it")
    sub.add_argument("version", help="X.Y.Z, after the current one")

    add(commands, "check-release", release_check)
    add(commands, "check-arch", arch_check)
    add(commands, "check-licenses", licenses)
    add(commands, "check-reproducible", reproducible)
    add(commands, "check-debs", debs)
    add(commands, "check-hardening", hardening)
    add(commands, "embedded-licenses", embedded_licenses)
    add(commands, "linux-static", make_static)
    add(commands, "check-linux-static", check_static)
    add(commands, "debian-qa", debian_qa)
    sub = command(
        "with-toolchain",
        with_toolchain,
        "run a command from the top of the tree where a platform's compilers are:"
        " here, or in the testbed of the Debian that has them",
    )
    sub.add_argument(
        "words",
        nargs=argparse.REMAINDER,
        metavar="ARCH COMMAND",
        help="the platform, then the command",
    )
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
    add(windows, "check-exe", execheck)
    add(windows, "check-msi", msicheck)
    add(windows, "check-zip", zipcheck)
    add(windows, "make-msi", msimake)
    add(windows, "msi-codes", msicodes)
    add(windows, "msi-set-times", msitimes)
    add(windows, "read-resources", resources)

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
    command(
        "lint",
        lambda args: lint.main(),
        "shellcheck, pyflakes3, mypy, black and clang-tidy on the tree, and its own rules",
    )
    return top


def main(argv: Sequence[str] | None = None) -> int:
    words = sys.argv[1:] if argv is None else list(argv)
    if words[:1] == ["ci"] and words[1:2] != ["--help"]:
        # CI's words are its own (--list among them): argparse would take them for options.
        from releng.ci import stages

        return stages.main(words[1:])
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
