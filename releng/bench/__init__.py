"""The benchmark of start-up, long input and memory, with a sweep of long
input's size.

A run of it: its tools installed where missing, the builds, the inputs, the
measurements, the sweep's plot and results.md.

Start-up takes well under a millisecond, less than the error in hyperfine's
subtraction of the shell it needs for a redirection (Debian 12's hyperfine
has no --input, and its --shell=none no redirection), so those runs are timed
by bench/spawn_timer.c, which starts each program directly. So are the
sweep's, as they take turns, which hyperfine's runs of one command after
another cannot, and read each run's peak RSS. The long-input rows are
hyperfine's, its parameter lists naming each result. Their peak RSS and the
start-up rows' are GNU time's: hyperfine 1.15 measures none, and the kernel
counts spawn_timer's own pages, as many as the static build's, into each
child's peak until its exec."""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
from collections.abc import Sequence
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path

from releng.bench import plan as options
from releng.bench.plan import DECIMAL, LONG_RUNS, RSS_RUNS, Plan, label
from releng.bench.report import Figures, Point, Setting, render
from releng.lib import ROOT, files, needs, steps

# Not a version manager's shim: the python3 alternative is Debian's.
PYTHON = "/usr/bin/python3"
BENCH = ROOT / "bench"
SHAPES = ("blank", "digits")
PROGRAMS = ("release", "scanf", "wc")
SVG = "{http://www.w3.org/2000/svg}svg"
CHUNK = 1 << 20


class Failed(Exception):
    """A measurement that went wrong, said on stderr already or in the message."""


def say(message: str) -> None:
    print(f"bench: {message}", file=sys.stderr, flush=True)


def install(packages: Sequence[str]) -> None:
    """Installs them with apt-get, through sudo unless root, updating the
    package lists only if an install from the present ones fails."""
    say(f"installing {' '.join(packages)}")
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    apt = [*sudo, "env", "DEBIAN_FRONTEND=noninteractive", "apt-get"]
    if subprocess.run([*apt, "install", "-y", "-q", *packages], stdout=sys.stderr).returncode:
        subprocess.run([*apt, "update", "-q"], stdout=sys.stderr, check=True)
        subprocess.run([*apt, "install", "-y", "-q", *packages], stdout=sys.stderr, check=True)


def load_average() -> str:
    """The 1, 5 and 15 minutes' load averages, as /proc/loadavg gives them."""
    return " ".join(f"{load:.2f}" for load in os.getloadavg())


def machine() -> str:
    cpuinfo = Path("/proc/cpuinfo").read_text(encoding="utf-8", errors="replace")
    found = re.search(r"^model name\s*:(.*)", cpuinfo, re.MULTILINE)
    cpu = found[1].strip() if found else ""
    now = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return f"{cpu or 'unknown CPU'}, {steps.usable_processors()} cores; {now}"


def fill(path: Path, byte: bytes, count: int, end: bytes) -> None:
    """count of the byte, then end."""
    chunk = byte * CHUNK
    with open(path, "wb") as file:
        for _ in range(count // CHUNK):
            file.write(chunk)
        file.write(byte * (count % CHUNK) + end)


@dataclass(frozen=True)
class Programs:
    release: Path
    static: Path
    scanf: Path
    timer: Path


def build(runner: steps.Runner, work: Path) -> Programs:
    say("building")
    for preset in "release", "release-static":
        runner.run(preset, ["cmake", "--workflow", "--preset", preset], cwd=ROOT)
    built = Programs(
        release=ROOT / "build" / "release" / "feet_to_inches",
        static=ROOT / "build" / "release-static" / "feet_to_inches",
        scanf=work / "scanf_reader",
        timer=work / "spawn_timer",
    )
    runner.run("scanf_reader", ["cc", "-O2", "-o", built.scanf, BENCH / "scanf_reader.c"])
    # Static, so that its own footprint, which the kernel counts into each
    # child's peak RSS up to the child's exec, stays below that of any
    # dynamic program.
    runner.run("spawn_timer", ["cc", "-O2", "-static", "-o", built.timer, BENCH / "spawn_timer.c"])
    return built


def timed(
    work: Path,
    timer: Path,
    runs: int,
    commands: Sequence[Sequence[str | Path]],
    stdin: str = "three",
    rss: bool = False,
) -> list[str]:
    """spawn_timer's lines, one for each command, each command given stdin
    unless its first word is <FILE."""
    words: list[str | Path] = [timer, *(["--rss"] if rss else []), str(runs), stdin]
    for number, command in enumerate(commands):
        words += [*(["--"] if number else []), *command]
    done = subprocess.run(words, cwd=work, stdout=subprocess.PIPE, text=True)
    lines = done.stdout.splitlines()
    if done.returncode or len(lines) != len(commands):
        raise Failed(f"spawn_timer failed (status {done.returncode}) with {len(lines)} lines")
    return lines


def long_input(work: Path, programs: Programs) -> dict[tuple[str, str], float]:
    """The median ms of each program on each shape of long input, by
    hyperfine, which hands each command to a shell for the redirection."""
    lists = ["-L", "program", f"{programs.release},{programs.scanf},wc -l"]
    lists += ["-L", "shape", ",".join(SHAPES)]
    options = ["--style=none", "--warmup=1", f"--runs={LONG_RUNS}", "--ignore-failure"]
    command = ["hyperfine", *options, *lists, "--export-json=long.json", "{program} <{shape}"]
    done = subprocess.run(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode:
        sys.stderr.write(done.stdout.decode("utf-8", "replace"))
        raise Failed(f"hyperfine failed (status {done.returncode}); its output is above")
    return long_medians((work / "long.json").read_text(encoding="utf-8"), programs)


def long_medians(export: str, programs: Programs) -> dict[tuple[str, str], float]:
    """hyperfine's JSON export: each result's median, by its shape and program."""
    names = dict(zip((str(programs.release), str(programs.scanf), "wc -l"), PROGRAMS))
    medians = {}
    for result in json.loads(export)["results"]:
        given = result["parameters"]
        medians[given["shape"], names[given["program"]]] = float(result["median"]) * 1000
    if len(medians) != 2 * len(PROGRAMS):
        raise Failed(f"hyperfine gave {len(medians)} results for {2 * len(PROGRAMS)} commands")
    return medians


def peak_kib(work: Path, stdin: str, command: Sequence[str | Path]) -> int:
    """The median of five runs' peak resident set, from GNU time; a run may
    fail, as feet_to_inches does on too many digits."""
    kib = []
    for _ in range(RSS_RUNS):
        with open(work / stdin, "rb") as given:
            subprocess.run(
                ["/usr/bin/time", "-f", "%M", "-o", work / "rss", *command],
                stdin=given,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
        # The last line: the one before says that the command failed, if it did.
        kib.append(int((work / "rss").read_text(encoding="ascii").splitlines()[-1]))
    return sorted(kib)[RSS_RUNS // 2]


def sweep_commands(sizes: Sequence[int], programs: Programs) -> list[list[str]]:
    """Both shapes at each size, from files of exactly that many bytes, for
    each program, all taking turns."""
    on = [str(programs.release)], [str(programs.scanf)], ["wc", "-l"]
    return [[f"<{shape}.{size}", *program] for size in sizes for program in on for shape in SHAPES]


def sweep_points(lines: Sequence[str], sizes: Sequence[int], runs: int) -> dict[str, list[Point]]:
    """spawn_timer --rss's lines for sweep_commands: the points of each shape."""
    figures = [(float(ms), int(kib)) for ms, kib in (line.split() for line in lines)]
    if len(figures) != 6 * len(sizes):
        raise Failed(f"spawn_timer gave {len(figures)} lines for {6 * len(sizes)} commands")
    points: dict[str, list[Point]] = {shape: [] for shape in SHAPES}
    for number, size in enumerate(sizes):
        at = figures[6 * number : 6 * number + 6]
        for index, shape in enumerate(SHAPES):
            (ms, kib), (scanf_ms, scanf_kib), (wc_ms, wc_kib) = at[index::2]
            points[shape].append(Point(size, runs, ms, kib, scanf_ms, scanf_kib, wc_ms, wc_kib))
    return points


def sweep(plan: Plan, work: Path, programs: Programs) -> dict[str, tuple[Point, ...]]:
    points: dict[str, tuple[Point, ...]] = {shape: () for shape in SHAPES}
    for runs, sizes in plan.sweep_sets():
        names = " and ".join(label(size) for size in sizes)
        taking_turns = " taking turns" if len(sizes) > 1 else ""
        say(f"sweep, {names} of each shape{taking_turns}, {runs} runs each")
        for size in sizes:
            fill(work / f"blank.{size}", b"\n", size - 2, b"3\n")
            fill(work / f"digits.{size}", b"9", size - 1, b"\n")
        commands = sweep_commands(sizes, programs)
        lines = timed(work, programs.timer, runs, commands, "/dev/null", True)
        for shape, more in sweep_points(lines, sizes, runs).items():
            points[shape] += tuple(more)
        for size in sizes:
            for shape in SHAPES:
                (work / f"{shape}.{size}").unlink()
    return points


def measure(plan: Plan, work: Path, runner: steps.Runner) -> Figures:
    programs = build(runner, work)
    say("making inputs")
    (work / "three").write_bytes(b"3\n")
    fill(work / "blank", b"\n", plan.size.binary, b"3\n")
    fill(work / "digits", b"9", plan.size.digits, b"\n")

    say(f"start-up, {plan.startup_runs} runs each, the alternatives {plan.other_runs}")
    started: list[list[str | Path]] = [["/bin/true"], [programs.release], [programs.static]]
    lines = timed(work, programs.timer, plan.startup_runs, started)
    alternatives: list[list[str | Path]] = [
        ["/bin/true"],
        ["awk", "-f", BENCH / "one_liner.awk"],
        ["units", "-t", "3 ft", "in"],
        [PYTHON, BENCH / "one_liner.py"],
    ]
    lines += timed(work, programs.timer, plan.other_runs, alternatives)
    names = ("true", "release", "static", "turns true", "awk", "units", "python")
    ms = dict(zip(names, map(float, lines)))

    blank, digits = label(plan.size.binary), label(plan.size.digits, DECIMAL)
    say(f"long input, {blank} of blank lines and {digits} of digits")
    ms |= {
        f"{shape} {program}": median
        for (shape, program), median in long_input(work, programs).items()
    }
    # Given 3: /bin/true, the release build, the release-static build; then
    # feet_to_inches and the scanf reader on each shape of long input.
    kib = {
        name: peak_kib(work, stdin, [program])
        for name, stdin, program in [
            ("true", "three", Path("/bin/true")),
            ("release", "three", programs.release),
            ("static", "three", programs.static),
            *((f"{shape} release", shape, programs.release) for shape in SHAPES),
            *((f"{shape} scanf", shape, programs.scanf) for shape in SHAPES),
        ]
    }
    (work / "blank").unlink()
    (work / "digits").unlink()
    return Figures(ms, kib, sweep(plan, work, programs))


def plot(svg: Path, figures: Figures, work: Path, on: str) -> None:
    """Draws the sweep with bench/scaling.gp; puts it in place only if it is SVG."""
    data = []
    for shape, points in figures.sweep.items():
        data.append(work / f"{shape}.dat")
        data[-1].write_text("".join(point.dat() + "\n" for point in points), encoding="ascii")

    def draw(part: Path) -> None:
        subprocess.run(["gnuplot", "-c", BENCH / "scaling.gp", part, on, *data], check=True)
        try:
            tag = ElementTree.parse(part).getroot().tag
        except ElementTree.ParseError as error:
            raise Failed(f"gnuplot's plot is not XML: {error}") from error
        if tag != SVG:
            raise Failed(f"gnuplot's plot is not SVG but {tag}")

    files.write_whole(svg, draw)


EPILOG = """\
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


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.epilog = EPILOG
    parser.add_argument(
        "--size",
        type=options.size,
        metavar="SIZE",
        help="the blank-lines file for the long-input rows, in KiB, MiB or GiB (a bare number"
        " is MiB; default 1GiB); the digits file is a tenth of the same number in decimal"
        " units (1GiB gives 100 MB of digits)",
    )
    parser.add_argument(
        "--runs",
        type=options.runs,
        metavar="N",
        help="runs of each start-up row (default 2000); the other rows' follow from it (below)",
    )
    parser.add_argument(
        "--sweep-to",
        type=options.sweep_to,
        metavar="SIZE",
        help="the sweep's largest size, 1 KiB times a power of 4 (4KiB, 16KiB, ... 1GiB;"
        " default: the largest such size up to --size's); at each size from 1 KiB both"
        " shapes of long input, blank lines then 3 and a run of digits too large, exactly"
        " that many bytes, go to feet_to_inches, the scanf reader and wc -l, taking turns",
    )


def main(args: argparse.Namespace) -> int:
    given = [("--size", args.size), ("--runs", args.runs), ("--sweep-to", args.sweep_to)]
    command = " ".join(
        ["bench/run"] + [f"{option} {value}" for option, value in given if value is not None]
    )
    return benchmark(Plan.of(args.size, args.runs, args.sweep_to), command)


def benchmark(plan: Plan, command: str) -> int:
    """The whole run: 1 if a full run missed a goal or anything failed."""
    # A full run's results are committed beside the script; a trial's are not.
    place = BENCH if plan.full else ROOT / "build" / "bench"
    svg = place / "scaling.svg"
    with tempfile.TemporaryDirectory(prefix="bench.") as name:
        work = Path(name)
        (work / "logs").mkdir()
        runner = steps.Runner(work / "logs", work, say)
        try:
            with steps.interrupts_end(runner):
                needed = needs.uninstalled(needs.stage_packages("bench"))
                if needed:
                    install(needed)
                load_before = load_average()
                figures = measure(plan, work, runner)
                on = machine()
                place.mkdir(parents=True, exist_ok=True)
                plot(svg, figures, work, on)
        except (steps.Interrupted, steps.StepFailed) as stopped:
            say(str(stopped))
            return stopped.status
        except Failed as failed:
            say(str(failed))
            return 1
        except subprocess.CalledProcessError as failed:
            say(f"{failed.cmd[0]} failed (status {failed.returncode})")
            return failed.returncode
    # Said from the current folder, as the machinery's paths are; results.md
    # names the plot from the top of the tree, where it is kept.
    say(f"the plot is in {os.path.relpath(svg)}")
    setting = Setting(command, load_before, load_average(), on, str(svg.relative_to(ROOT)))
    report = render(plan, figures, setting)
    print()
    print(report.text, end="", flush=True)
    results = place / "results.md"
    files.write_whole(results, lambda part: part.write_text(report.text, encoding="utf-8"))
    say(f"the results are in {os.path.relpath(results)}")
    return 1 if report.missed else 0
