"""The benchmark's figures, the goals they are judged against, and
results.md, which shows them: the tables, the machine and the verdicts."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field

from releng.bench.plan import DECIMAL, FLOOR, LONG_RUNS, RSS_RUNS, Plan, label


@dataclass(frozen=True)
class Long:
    """One shape of long input: each program's median ms, and the peak RSS
    of feet_to_inches and of the scanf reader."""

    ms: float
    scanf_ms: float
    wc_ms: float
    kib: int
    scanf_kib: int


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
    # Start-up, taking turns, each given 3.
    true_ms: float
    release_ms: float
    static_ms: float
    true_kib: int
    release_kib: int
    static_kib: int
    # The alternatives take turns with a /bin/true of their own, over fewer runs.
    turns_true_ms: float
    awk_ms: float
    units_ms: float
    python_ms: float
    blank: Long
    digits: Long
    sweep_blank: tuple[Point, ...]
    sweep_digits: tuple[Point, ...]


@dataclass(frozen=True)
class Setting:
    """What the figures were measured under."""

    command: str  # bench/run and its options, as given
    load_before: str
    load_after: str
    machine: str
    plot: str  # the plot's path in the tree


def ms(value: float) -> str:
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


def _row(cells: Sequence[str | int]) -> str:
    return "| " + " | ".join(str(cell) for cell in cells) + " |"


def _main_rows(
    figures: Figures, blank_label: str, digits_label: str, verdicts: Verdicts
) -> list[tuple[str | int, ...]]:
    f, goal = figures, verdicts.goal
    started = ratio(f.release_ms, f.true_ms)
    static = ratio(f.static_ms, f.true_ms)
    blank = ratio(f.blank.ms, f.blank.scanf_ms)
    turns = f.turns_true_ms
    digits = f.digits
    return [
        ("/bin/true, given 3", ms(f.true_ms), "1.00", "", "", f.true_kib, ""),
        (
            "feet_to_inches (release), given 3",
            ms(f.release_ms),
            started,
            "",
            "",
            f.release_kib,
            goal("release start-up", "time <= 1.10", started, 1.10)
            + "; "
            + goal("release start-up", "RSS <= true + 1024", f.release_kib, f.true_kib + 1024),
        ),
        (
            "feet_to_inches (release-static), given 3",
            ms(f.static_ms),
            static,
            "",
            "",
            f.static_kib,
            goal("release-static start-up", "time <= 0.90", static, 0.90),
        ),
        ("/bin/true, taking turns with the alternatives", ms(turns), "1.00", "", "", "", ""),
        ("awk one-liner, given 3", ms(f.awk_ms), ratio(f.awk_ms, turns), "", "", "", ""),
        ("units -t '3 ft' in", ms(f.units_ms), ratio(f.units_ms, turns), "", "", "", ""),
        ("python3 one-liner, given 3", ms(f.python_ms), ratio(f.python_ms, turns), "", "", "", ""),
        (
            f"feet_to_inches, {blank_label} of blank lines then 3",
            ms(f.blank.ms),
            "",
            blank,
            ratio(f.blank.ms, f.blank.wc_ms),
            f.blank.kib,
            goal("blank lines", "time <= 1.10 scanf", blank, 1.10)
            + "; "
            + goal("blank lines", "RSS <= 4096", f.blank.kib, 4096),
        ),
        (
            "scanf reader, the same",
            ms(f.blank.scanf_ms),
            "",
            "1.00",
            ratio(f.blank.scanf_ms, f.blank.wc_ms),
            f.blank.scanf_kib,
            "",
        ),
        ("wc -l, the same", ms(f.blank.wc_ms), "", "", "1.00", "", ""),
        (
            f"feet_to_inches, {digits_label} of digits (too large)",
            ms(digits.ms),
            "",
            ratio(digits.ms, digits.scanf_ms),
            ratio(digits.ms, digits.wc_ms),
            digits.kib,
            goal("digits", "RSS <= 4096", digits.kib, 4096),
        ),
        (
            "scanf reader, the same",
            ms(digits.scanf_ms),
            "",
            "1.00",
            ratio(digits.scanf_ms, digits.wc_ms),
            digits.scanf_kib,
            "",
        ),
        ("wc -l, the same", ms(digits.wc_ms), "", "", "1.00", "", ""),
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
    blank_label, digits_label = label(plan.blank_bytes), label(plan.digit_bytes, DECIMAL)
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
    aligns = ["---", "---:", "---:", "---:", "---:", "---:"]
    if plan.full:
        columns, aligns = columns + ["goal"], aligns + ["---"]
    lines += [_row(columns), "|" + "|".join(aligns) + "|"]
    rows = _main_rows(figures, blank_label, digits_label, verdicts)
    lines += [_row(row[: len(columns)]) for row in rows]
    lines += [
        "",
        f"The sweep: each input exactly the size given; the plot is {setting.plot}.",
        "",
        "| input | size | runs | feet_to_inches ms | ns per byte | scanf reader ms | wc -l ms"
        " | feet_to_inches peak RSS KiB | scanf reader peak RSS KiB |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    sweeps = (figures.sweep_blank, figures.sweep_digits)
    for name, points in zip(("blank lines then 3", "digits (too large)"), sweeps):
        for point in points:
            lines.append(
                _row(
                    (
                        name,
                        label(point.bytes),
                        point.runs,
                        ms(point.ms),
                        f"{point.ms * 1e6 / point.bytes:.2f}",
                        ms(point.scanf_ms),
                        ms(point.wc_ms),
                        point.kib,
                        point.scanf_kib,
                    )
                )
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
