"""The benchmark's figures, the goals they are judged against, and
results.md, which shows them: the tables, the machine and the verdicts."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field

from releng.bench.plan import DECIMAL, FLOOR, LONG_RUNS, RSS_RUNS, Plan, label


@dataclass(frozen=True)
class Point:
    """One size of one shape in the sweep: its runs, then each program's
    median ms and peak RSS."""

    bytes: int
    runs: int
    ms: float
    kib: int
    scanf_ms: float
    scanf_kib: int
    wc_ms: float
    wc_kib: int

    def dat(self) -> str:
        """The row of bench/scaling.gp's data, in its columns."""
        return (
            f"{self.bytes} {self.runs} {self.ms:.3f} {self.kib} {self.scanf_ms:.3f}"
            f" {self.scanf_kib} {self.wc_ms:.3f} {self.wc_kib}"
        )


@dataclass(frozen=True)
class Figures:
    """Each row's median ms and peak RSS in KiB, by its name: "true",
    "release" and "static", given 3, taking turns; "turns true", "awk",
    "units" and "python", the alternatives taking turns over fewer runs; and
    "SHAPE release", "SHAPE scanf" and "SHAPE wc" on each shape of long
    input. Then the sweep's points, by shape."""

    ms: dict[str, float]
    kib: dict[str, int]
    sweep: dict[str, tuple[Point, ...]]


@dataclass(frozen=True)
class Setting:
    """What the figures were measured under."""

    command: str  # bench/run and its options, as given
    load_before: str
    load_after: str
    machine: str
    plot: str  # the plot's path in the tree


def _ms(value: float) -> str:
    return f"{value:.3f}"


def ratio(value: float, base: float) -> str:
    return f"{value / base:.2f}"


@dataclass
class Verdicts:
    """The goals judged so far; a figure is judged as the table shows it."""

    missed: list[str] = field(default_factory=list)

    def goal(self, judging: str, goal: str, shown: str | int, limit: float) -> str:
        if float(shown) <= limit:
            return f"{goal}: met"
        self.missed.append(f"{judging}: {goal}, got {shown}")
        return f"{goal}: MISSED"


@dataclass(frozen=True)
class Report:
    text: str
    missed: tuple[str, ...]  # judged only in the full run; a trial's is empty


def _table(columns: Sequence[str], rows: Iterable[Sequence[str | int]]) -> list[str]:
    """A Markdown table: its words to the left, its figures to the right;
    each row cut to the columns."""

    def row(cells: Sequence[str | int]) -> str:
        return "| " + " | ".join(str(cell) for cell in cells[: len(columns)]) + " |"

    rule = ["---" if at == 0 or name == "goal" else "---:" for at, name in enumerate(columns)]
    return [row(columns), "|" + "|".join(rule) + "|", *map(row, rows)]


def _main_rows(
    figures: Figures, blank_label: str, digits_label: str, verdicts: Verdicts
) -> list[tuple[str | int, ...]]:
    ms, kib, goal = figures.ms, figures.kib, verdicts.goal

    def vs(name: str, base: str) -> str:
        return ratio(ms[name], ms[base])

    def started(text: str, name: str, base: str, goals: str = "") -> tuple[str | int, ...]:
        return (text, _ms(ms[name]), vs(name, base), "", "", kib.get(name, ""), goals)

    def long(text: str, shape: str, program: str, goals: str = "") -> tuple[str | int, ...]:
        name = f"{shape} {program}"
        scanf = vs(name, f"{shape} scanf") if program != "wc" else ""
        given = kib.get(name, "")
        return (text, _ms(ms[name]), "", scanf, vs(name, f"{shape} wc"), given, goals)

    return [
        started("/bin/true, given 3", "true", "true"),
        started(
            "feet_to_inches (release), given 3",
            "release",
            "true",
            goal("release start-up", "time <= 1.10", vs("release", "true"), 1.10)
            + "; "
            + goal("release start-up", "RSS <= true + 1024", kib["release"], kib["true"] + 1024),
        ),
        started(
            "feet_to_inches (release-static), given 3",
            "static",
            "true",
            goal("release-static start-up", "time <= 0.90", vs("static", "true"), 0.90),
        ),
        started("/bin/true, taking turns with the alternatives", "turns true", "turns true"),
        started("awk one-liner, given 3", "awk", "turns true"),
        started("units -t '3 ft' in", "units", "turns true"),
        started("python3 one-liner, given 3", "python", "turns true"),
        long(
            f"feet_to_inches, {blank_label} of blank lines then 3",
            "blank",
            "release",
            goal("blank lines", "time <= 1.10 scanf", vs("blank release", "blank scanf"), 1.10)
            + "; "
            + goal("blank lines", "RSS <= 4096", kib["blank release"], 4096),
        ),
        long("scanf reader, the same", "blank", "scanf"),
        long("wc -l, the same", "blank", "wc"),
        long(
            f"feet_to_inches, {digits_label} of digits (too large)",
            "digits",
            "release",
            goal("digits", "RSS <= 4096", kib["digits release"], 4096),
        ),
        long("scanf reader, the same", "digits", "scanf"),
        long("wc -l, the same", "digits", "wc"),
    ]


def _growth(name: str, points: Sequence[Point], verdicts: Verdicts) -> tuple[str, str]:
    """How feet_to_inches grows, between the sweep's two largest sizes for
    time (the smaller ones are mostly start-up) and its ends for memory: the
    text, and its verdicts."""
    smallest, second, largest = points[0], points[-2], points[-1]
    # Time per byte at the largest size over that at the second, four times smaller.
    per_byte = f"{largest.ms / (4 * second.ms):.2f}"
    growth = largest.kib - smallest.kib
    text = (
        f"feet_to_inches, {name}: time per byte at {label(largest.bytes)} {per_byte} times"
        f" that at {label(second.bytes)}; peak RSS {growth:+d} KiB from {label(smallest.bytes)}"
        f" to {label(largest.bytes)}"
    )
    judging = f"sweep, {name}"
    return text, (
        verdicts.goal(judging, "time per byte <= 1.10", per_byte, 1.10)
        + "; "
        + verdicts.goal(judging, "RSS growth <= 256 KiB", growth, 256)
    )


def render(plan: Plan, figures: Figures, setting: Setting) -> Report:
    """results.md; its verdicts are shown and kept only in the full run."""
    verdicts = Verdicts()
    blank_label, digits_label = label(plan.size.binary), label(plan.size.digits, DECIMAL)
    raised = f" (--runs {plan.runs} is below the floor of {FLOOR})" if plan.runs < FLOOR else ""
    lines = [
        f"# bench/run: the last {'full run' if plan.full else 'trial'}",
        "",
        f"Written by `{setting.command}`; the load average (1, 5 and 15 minutes)",
        f"was {setting.load_before} at the start and {setting.load_after} at the end.",
        "",
        f"Machine: {setting.machine}",
        f"Runs: start-up {plan.startup_runs} each{raised}, the alternatives {plan.other_runs}"
        f" each; long input {LONG_RUNS} each after a warm-up; peak RSS the median of {RSS_RUNS}",
        "",
    ]
    columns = ["run", "median ms", "vs /bin/true", "vs scanf", "vs wc -l", "peak RSS KiB"]
    lines += _table(
        columns + ["goal"] if plan.full else columns,
        _main_rows(figures, blank_label, digits_label, verdicts),
    )
    lines += ["", f"The sweep: each input exactly the size given; the plot is {setting.plot}.", ""]
    sweeps = (figures.sweep["blank"], figures.sweep["digits"])
    lines += _table(
        ["input", "size", "runs", "feet_to_inches ms", "ns per byte", "scanf reader ms"]
        + ["wc -l ms", "feet_to_inches peak RSS KiB", "scanf reader peak RSS KiB"],
        [
            (name, label(point.bytes), point.runs, _ms(point.ms))
            + (f"{point.ms * 1e6 / point.bytes:.2f}", _ms(point.scanf_ms), _ms(point.wc_ms))
            + (point.kib, point.scanf_kib)
            for name, points in zip(("blank lines then 3", "digits (too large)"), sweeps)
            for point in points
        ],
    )
    lines.append("")
    for name, points in zip(("blank lines then 3", "digits"), sweeps):
        text, judged = _growth(name, points, verdicts)
        lines.append(f"- {text}: {judged}" if plan.full else f"- {text}")
    lines.append("")
    if not plan.full:
        lines.append(
            f"That was a trial ({blank_label} of blank lines, {digits_label} of digits,"
            f" --runs {plan.runs}): the figures only show that the script works. No goal is"
            " judged; the goals are judged only at the default sizes and runs (1 GiB, 100 MB,"
            " --runs 2000, a sweep to 1 GiB: bench/run with no options)."
        )
    elif verdicts.missed:
        lines += ["Goals missed:"] + [f"- {missed}" for missed in verdicts.missed]
    else:
        lines.append("All goals met.")
    return Report("\n".join(lines) + "\n", tuple(verdicts.missed) if plan.full else ())
