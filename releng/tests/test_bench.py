from __future__ import annotations

import dataclasses
import json
from pathlib import Path

import pytest

from releng import bench
from releng.bench import plan
from releng.bench.plan import GIB, KIB, Plan
from releng.bench.report import Figures, Point, Setting, render

MIB = KIB * KIB


@pytest.mark.parametrize(
    "text, binary, digits",
    [
        ("1MiB", MIB, 100_000),
        ("16KiB", 16 * KIB, 1_600),
        ("1GiB", GIB, 100_000_000),
        ("1 GiB", GIB, 100_000_000),
        ("100", 100 * MIB, 10_000_000),  # a bare number is MiB
        ("1KiB", KIB, 100),
        ("999999KiB", 999_999 * KIB, 99_999_900),
    ],
)
def test_a_size_is_a_whole_number_of_binary_units(text: str, binary: int, digits: int) -> None:
    size = plan.size(text)
    assert (size.binary, size.digits, str(size)) == (binary, digits, text)


@pytest.mark.parametrize(
    "text",
    [
        "0MiB",
        "01MiB",
        "1.5MiB",
        "1MB",
        "1mib",
        "1TiB",
        "1000000KiB",
        "-1MiB",
        "",
        "MiB",
        "1  MiB",
        " 1MiB",
        "1MiB ",
        "1MiB\n",
        "1e3KiB",
    ],
)
def test_a_size_that_is_not_whole_or_not_in_binary_units_is_refused(text: str) -> None:
    with pytest.raises(plan.Refused, match="whole number of KiB, MiB or GiB"):
        plan.size(text)


@pytest.mark.parametrize("text, runs", [("1", 1), ("50", 50), ("999999", 999_999)])
def test_runs_are_a_whole_number_from_1(text: str, runs: int) -> None:
    assert plan.runs(text) == runs


@pytest.mark.parametrize("text", ["0", "01", "1000000", "+5", "5.0", "-1", "", " 5"])
def test_runs_out_of_range_or_not_whole_are_refused(text: str) -> None:
    with pytest.raises(plan.Refused, match="from 1 to 999999"):
        plan.runs(text)


@pytest.mark.parametrize(
    "text, sizes",
    [
        ("4KiB", (KIB, 4 * KIB)),
        ("16KiB", (KIB, 4 * KIB, 16 * KIB)),
        ("1MiB", tuple(KIB * 4**step for step in range(6))),
        ("64", tuple(KIB * 4**step for step in range(9))),  # MiB
        ("1GiB", tuple(KIB * 4**step for step in range(11))),
        ("4GiB", tuple(KIB * 4**step for step in range(12))),
    ],
)
def test_the_sweep_runs_from_1_KiB_in_steps_of_four_to_its_end(
    text: str, sizes: tuple[int, ...]
) -> None:
    assert Plan.of(None, None, plan.sweep_to(text)).sweep == sizes


@pytest.mark.parametrize("text", ["1KiB", "8KiB", "2MiB", "3GiB", "100KiB", "1.5GiB"])
def test_a_sweep_to_other_than_1_KiB_times_a_power_of_4_is_refused(text: str) -> None:
    with pytest.raises(plan.Refused):
        plan.sweep_to(text)


@pytest.mark.parametrize(
    "size, largest",
    [
        ("1KiB", 4 * KIB),
        ("8KiB", 4 * KIB),
        ("16KiB", 16 * KIB),
        ("100KiB", 64 * KIB),
        ("2MiB", MIB),
        ("1GiB", GIB),
    ],
)
def test_without_sweep_to_the_sweep_ends_at_the_largest_size_up_to_size_s(
    size: str, largest: int
) -> None:
    assert Plan.of(plan.size(size), None, None).sweep[-1] == largest


@pytest.mark.parametrize(
    "size, runs, sweep_to, full",
    [
        (None, None, None, True),
        ("1GiB", "2000", "1GiB", True),
        ("1024MiB", None, None, True),
        (None, "1999", None, False),
        (None, None, "256MiB", False),
        ("4GiB", None, None, False),
        ("1GiB", None, "4GiB", False),
        ("1MiB", "50", "16KiB", False),
    ],
)
def test_only_the_defaults_make_a_full_run(
    size: str | None, runs: str | None, sweep_to: str | None, full: bool
) -> None:
    chosen = Plan.of(
        None if size is None else plan.size(size),
        None if runs is None else plan.runs(runs),
        None if sweep_to is None else plan.sweep_to(sweep_to),
    )
    assert chosen.full is full


@pytest.mark.parametrize(
    "runs, startup, other", [(1, 50, 50), (50, 50, 50), (1001, 1001, 51), (2000, 2000, 100)]
)
def test_no_start_up_row_gets_fewer_than_the_floor(runs: int, startup: int, other: int) -> None:
    chosen = Plan.of(None, runs, None)
    assert (chosen.startup_runs, chosen.other_runs) == (startup, other)


@pytest.mark.parametrize(
    "runs, sweep_to, sets",
    [
        # The default's, as the committed results.md shows them.
        (
            2000,
            "1GiB",
            [(201, (KIB * 4**step,)) for step in range(6)]
            + [(113, (4 * MIB,)), (57, (16 * MIB,)), (29, (64 * MIB,)), (7, (256 * MIB, GIB))],
        ),
        # CI's trial: 7 runs at every size, as a tenth of 50 is fewer.
        (50, "16KiB", [(7, (KIB,)), (7, (4 * KIB, 16 * KIB))]),
        # An even tenth is made odd, so that the median is one run's.
        (
            100,
            "1GiB",
            [(11, (KIB * 4**step,)) for step in range(8)]
            + [(11, (64 * MIB,)), (7, (256 * MIB, GIB))],
        ),
        # Past 1 GiB no point gets fewer than 7.
        (
            2000,
            "4GiB",
            [(201, (KIB * 4**step,)) for step in range(6)]
            + [
                (113, (4 * MIB,)),
                (57, (16 * MIB,)),
                (29, (64 * MIB,)),
                (15, (256 * MIB,)),
                (7, (GIB, 4 * GIB)),
            ],
        ),
    ],
)
def test_the_sweep_s_points_get_fewer_runs_as_they_grow_and_the_two_largest_take_turns(
    runs: int, sweep_to: str, sets: list[tuple[int, tuple[int, ...]]]
) -> None:
    assert Plan.of(None, runs, plan.sweep_to(sweep_to)).sweep_sets() == sets


@pytest.mark.parametrize(
    "count, unit, shown",
    [
        (KIB, plan.BINARY, "1 KiB"),
        (GIB, plan.BINARY, "1 GiB"),
        (1536, plan.BINARY, "1.5 KiB"),
        (MIB + MIB // 8, plan.BINARY, "1.125 MiB"),
        (1000, plan.BINARY, "1000 B"),
        (1025, plan.BINARY, "1025 B"),  # not exact in KiB to three decimals
        (MIB - 1, plan.BINARY, "1048575 B"),
        (4 * GIB, plan.BINARY, "4 GiB"),
        (100_000_000, plan.DECIMAL, "100 MB"),
        (100_000, plan.DECIMAL, "100 kB"),
        (1_500_000, plan.DECIMAL, "1.5 MB"),
        (100, plan.DECIMAL, "100 B"),
    ],
)
def test_a_size_is_labelled_in_the_largest_unit_it_fills_exactly(
    count: int, unit: tuple[int, tuple[str, ...]], shown: str
) -> None:
    assert plan.label(count, unit) == shown


def point(
    size: int, runs: int, ms: float, scanf_ms: float, wc_ms: float, kib: int, scanf_kib: int
) -> Point:
    return Point(size, runs, ms, kib, scanf_ms, scanf_kib, wc_ms, 1000)


# The committed full run's figures (bench/results.md, of 2026-12-20), with
# three of the sweep's sizes: the ends and the size before the largest.
FULL_FIGURES = Figures(
    ms={
        "true": 0.850,
        "release": 0.866,
        "static": 0.722,
        "turns true": 1.121,
        "awk": 1.527,
        "units": 7.533,
        "python": 16.266,
        "blank release": 1181.658,
        "blank scanf": 1366.481,
        "blank wc": 267.853,
        "digits release": 114.264,
        "digits scanf": 392.229,
        "digits wc": 21.987,
    },
    kib={
        "true": 1088,
        "release": 1204,
        "static": 680,
        "blank release": 1532,
        "blank scanf": 1324,
        "digits release": 1496,
        "digits scanf": 99004,
    },
    sweep={
        "blank": (
            point(KIB, 201, 0.878, 0.880, 1.260, 1352, 1396),
            point(256 * MIB, 7, 350.822, 358.448, 63.210, 1464, 1352),
            point(GIB, 7, 1120.299, 1447.130, 223.586, 1532, 1364),
        ),
        "digits": (
            point(KIB, 201, 0.865, 0.877, 1.247, 1372, 1396),
            point(256 * MIB, 7, 541.069, 1243.932, 59.299, 1500, 263388),
            point(GIB, 7, 1899.381, 4704.149, 198.777, 1508, 1049644),
        ),
    },
)
FULL_SETTING = Setting(
    "bench/run",
    "20.1 19.5 18.0",
    "21.0 19.7 18.1",
    "AMD EPYC, 15 cores; 2026-12-20 11:46 UTC",
    "bench/scaling.svg",
)
# What the script wrote of them, from its "Machine:" line on.
FULL_TEXT = """\
Machine: AMD EPYC, 15 cores; 2026-12-20 11:46 UTC
Runs: start-up 2000 each, the alternatives 100 each; long input 10 each after a warm-up; peak RSS the median of 5

| run | median ms | vs /bin/true | vs scanf | vs wc -l | peak RSS KiB | goal |
|---|---:|---:|---:|---:|---:|---|
| /bin/true, given 3 | 0.850 | 1.00 |  |  | 1088 |  |
| feet_to_inches (release), given 3 | 0.866 | 1.02 |  |  | 1204 | time <= 1.10: met; RSS <= true + 1024: met |
| feet_to_inches (release-static), given 3 | 0.722 | 0.85 |  |  | 680 | time <= 0.90: met |
| /bin/true, taking turns with the alternatives | 1.121 | 1.00 |  |  |  |  |
| awk one-liner, given 3 | 1.527 | 1.36 |  |  |  |  |
| units -t '3 ft' in | 7.533 | 6.72 |  |  |  |  |
| python3 one-liner, given 3 | 16.266 | 14.51 |  |  |  |  |
| feet_to_inches, 1 GiB of blank lines then 3 | 1181.658 |  | 0.86 | 4.41 | 1532 | time <= 1.10 scanf: met; RSS <= 4096: met |
| scanf reader, the same | 1366.481 |  | 1.00 | 5.10 | 1324 |  |
| wc -l, the same | 267.853 |  |  | 1.00 |  |  |
| feet_to_inches, 100 MB of digits (too large) | 114.264 |  | 0.29 | 5.20 | 1496 | RSS <= 4096: met |
| scanf reader, the same | 392.229 |  | 1.00 | 17.84 | 99004 |  |
| wc -l, the same | 21.987 |  |  | 1.00 |  |  |

The sweep: each input exactly the size given; the plot is bench/scaling.svg.

| input | size | runs | feet_to_inches ms | ns per byte | scanf reader ms | wc -l ms | feet_to_inches peak RSS KiB | scanf reader peak RSS KiB |
|---|---:|---:|---:|---:|---:|---:|---:|---:|
| blank lines then 3 | 1 KiB | 201 | 0.878 | 857.42 | 0.880 | 1.260 | 1352 | 1396 |
| blank lines then 3 | 256 MiB | 7 | 350.822 | 1.31 | 358.448 | 63.210 | 1464 | 1352 |
| blank lines then 3 | 1 GiB | 7 | 1120.299 | 1.04 | 1447.130 | 223.586 | 1532 | 1364 |
| digits (too large) | 1 KiB | 201 | 0.865 | 844.73 | 0.877 | 1.247 | 1372 | 1396 |
| digits (too large) | 256 MiB | 7 | 541.069 | 2.02 | 1243.932 | 59.299 | 1500 | 263388 |
| digits (too large) | 1 GiB | 7 | 1899.381 | 1.77 | 4704.149 | 198.777 | 1508 | 1049644 |

- feet_to_inches, blank lines then 3: time per byte at 1 GiB 0.80 times that at 256 MiB; peak RSS +180 KiB from 1 KiB to 1 GiB: time per byte <= 1.10: met; RSS growth <= 256 KiB: met
- feet_to_inches, digits: time per byte at 1 GiB 0.88 times that at 256 MiB; peak RSS +136 KiB from 1 KiB to 1 GiB: time per byte <= 1.10: met; RSS growth <= 256 KiB: met

All goals met.
"""


def test_a_full_run_s_results_show_the_goals_and_their_verdicts() -> None:
    report = render(Plan.of(None, None, None), FULL_FIGURES, FULL_SETTING)
    head, machine, tail = report.text.partition("Machine: ")
    assert head == (
        "# bench/run: the last full run\n\n"
        "Written by `bench/run`; the load average (1, 5 and 15 minutes)\n"
        "was 20.1 19.5 18.0 at the start and 21.0 19.7 18.1 at the end.\n\n"
    )
    assert machine + tail == FULL_TEXT
    assert report.missed == ()


# CI's trial, as the script wrote it on 2026-12-21.
TRIAL_FIGURES = Figures(
    ms={
        "true": 0.712,
        "release": 0.731,
        "static": 0.595,
        "turns true": 0.740,
        "awk": 1.036,
        "units": 4.536,
        "python": 10.006,
        "blank release": 1.711,
        "blank scanf": 2.099,
        "blank wc": 1.462,
        "digits release": 1.054,
        "digits scanf": 1.283,
        "digits wc": 1.287,
    },
    kib={
        "true": 1004,
        "release": 1100,
        "static": 684,
        "blank release": 1524,
        "blank scanf": 1356,
        "digits release": 1484,
        "digits scanf": 1508,
    },
    sweep={
        "blank": (
            point(KIB, 7, 0.813, 0.797, 1.135, 1336, 1404),
            point(4 * KIB, 7, 0.856, 0.842, 1.153, 1356, 1388),
            point(16 * KIB, 7, 0.837, 0.823, 1.130, 1404, 1396),
        ),
        "digits": (
            point(KIB, 7, 0.798, 0.811, 1.126, 1452, 1352),
            point(4 * KIB, 7, 0.818, 0.843, 1.167, 1372, 1356),
            point(16 * KIB, 7, 0.813, 0.860, 1.153, 1368, 1396),
        ),
    },
)
TRIAL_TEXT = """\
# bench/run: the last trial

Written by `bench/run --size 1MiB --runs 50 --sweep-to 16KiB`; the load average (1, 5 and 15 minutes)
was 20.27 23.68 14.84 at the start and 20.27 23.68 14.84 at the end.

Machine: AMD EPYC, 13 cores; 2026-12-21 02:26 UTC
Runs: start-up 50 each, the alternatives 50 each; long input 10 each after a warm-up; peak RSS the median of 5

| run | median ms | vs /bin/true | vs scanf | vs wc -l | peak RSS KiB |
|---|---:|---:|---:|---:|---:|
| /bin/true, given 3 | 0.712 | 1.00 |  |  | 1004 |
| feet_to_inches (release), given 3 | 0.731 | 1.03 |  |  | 1100 |
| feet_to_inches (release-static), given 3 | 0.595 | 0.84 |  |  | 684 |
| /bin/true, taking turns with the alternatives | 0.740 | 1.00 |  |  |  |
| awk one-liner, given 3 | 1.036 | 1.40 |  |  |  |
| units -t '3 ft' in | 4.536 | 6.13 |  |  |  |
| python3 one-liner, given 3 | 10.006 | 13.52 |  |  |  |
| feet_to_inches, 1 MiB of blank lines then 3 | 1.711 |  | 0.82 | 1.17 | 1524 |
| scanf reader, the same | 2.099 |  | 1.00 | 1.44 | 1356 |
| wc -l, the same | 1.462 |  |  | 1.00 |  |
| feet_to_inches, 100 kB of digits (too large) | 1.054 |  | 0.82 | 0.82 | 1484 |
| scanf reader, the same | 1.283 |  | 1.00 | 1.00 | 1508 |
| wc -l, the same | 1.287 |  |  | 1.00 |  |

The sweep: each input exactly the size given; the plot is build/bench/scaling.svg.

| input | size | runs | feet_to_inches ms | ns per byte | scanf reader ms | wc -l ms | feet_to_inches peak RSS KiB | scanf reader peak RSS KiB |
|---|---:|---:|---:|---:|---:|---:|---:|---:|
| blank lines then 3 | 1 KiB | 7 | 0.813 | 793.95 | 0.797 | 1.135 | 1336 | 1404 |
| blank lines then 3 | 4 KiB | 7 | 0.856 | 208.98 | 0.842 | 1.153 | 1356 | 1388 |
| blank lines then 3 | 16 KiB | 7 | 0.837 | 51.09 | 0.823 | 1.130 | 1404 | 1396 |
| digits (too large) | 1 KiB | 7 | 0.798 | 779.30 | 0.811 | 1.126 | 1452 | 1352 |
| digits (too large) | 4 KiB | 7 | 0.818 | 199.71 | 0.843 | 1.167 | 1372 | 1356 |
| digits (too large) | 16 KiB | 7 | 0.813 | 49.62 | 0.860 | 1.153 | 1368 | 1396 |

- feet_to_inches, blank lines then 3: time per byte at 16 KiB 0.24 times that at 4 KiB; peak RSS +68 KiB from 1 KiB to 16 KiB
- feet_to_inches, digits: time per byte at 16 KiB 0.25 times that at 4 KiB; peak RSS -84 KiB from 1 KiB to 16 KiB

That was a trial (1 MiB of blank lines, 100 kB of digits, --runs 50): the figures only show that the script works. No goal is judged; the goals are judged only at the default sizes and runs (1 GiB, 100 MB, --runs 2000, a sweep to 1 GiB: bench/run with no options).
"""


def trial() -> Plan:
    return Plan.of(plan.size("1MiB"), 50, plan.sweep_to("16KiB"))


def test_a_trial_s_results_are_the_tables_without_goals() -> None:
    setting = Setting(
        "bench/run --size 1MiB --runs 50 --sweep-to 16KiB",
        "20.27 23.68 14.84",
        "20.27 23.68 14.84",
        "AMD EPYC, 13 cores; 2026-12-21 02:26 UTC",
        "build/bench/scaling.svg",
    )
    report = render(trial(), TRIAL_FIGURES, setting)
    assert report.text == TRIAL_TEXT
    assert report.missed == ()


def test_runs_below_the_floor_are_said_to_be_raised() -> None:
    setting = dataclasses.replace(FULL_SETTING, plot="build/bench/scaling.svg")
    report = render(Plan.of(plan.size("1MiB"), 10, None), FULL_FIGURES, setting)
    assert (
        "Runs: start-up 50 each (--runs 10 is below the floor of 50), the alternatives 50 each;"
        " long input 10 each after a warm-up; peak RSS the median of 5\n"
    ) in report.text


def last(points: tuple[Point, ...], **changes: float) -> tuple[Point, ...]:
    return points[:-1] + (dataclasses.replace(points[-1], **changes),)


def changed(figures: Figures, changes: dict[str, object]) -> Figures:
    """The figures with each change made: "ms:NAME", "kib:NAME" or "sweep:SHAPE"."""
    tables = {table: dict(getattr(figures, table)) for table in ("ms", "kib", "sweep")}
    for key, value in changes.items():
        table, _, name = key.partition(":")
        tables[table][name] = value
    return Figures(**tables)


B, D = FULL_FIGURES.sweep["blank"], FULL_FIGURES.sweep["digits"]
# Made-up figures, each a change to the committed full run's, which met every
# goal; a ratio is judged as the table shows it, to two decimals.
VERDICT_CASES: list[tuple[dict[str, object], list[str]]] = [
    ({"ms:release": 0.850 * 1.104}, []),  # shown as 1.10
    ({"ms:release": 0.850 * 1.106}, ["release start-up: time <= 1.10, got 1.11"]),
    ({"kib:release": 1088 + 1024}, []),
    ({"kib:release": 1088 + 1025}, ["release start-up: RSS <= true + 1024, got 2113"]),
    ({"ms:static": 0.850 * 0.90}, []),
    ({"ms:static": 0.850 * 0.91}, ["release-static start-up: time <= 0.90, got 0.91"]),
    ({"ms:blank release": 1.2 * 1366.481}, ["blank lines: time <= 1.10 scanf, got 1.20"]),
    ({"kib:blank release": 4096}, []),
    ({"kib:blank release": 4097}, ["blank lines: RSS <= 4096, got 4097"]),
    ({"kib:digits release": 4097}, ["digits: RSS <= 4096, got 4097"]),
    # The scanf reader's memory is shown, not judged.
    ({"kib:digits scanf": 9_999_999}, []),
    (
        {"sweep:blank": last(B, ms=4.8 * 350.822)},
        ["sweep, blank lines then 3: time per byte <= 1.10, got 1.20"],
    ),
    ({"sweep:digits": last(D, kib=1372 + 256)}, []),
    ({"sweep:digits": last(D, kib=1372 + 257)}, ["sweep, digits: RSS growth <= 256 KiB, got 257"]),
    # Each miss, in the table's order.
    (
        {"ms:release": 2.0, "ms:static": 2.0, "sweep:blank": last(B, kib=4000)},
        [
            "release start-up: time <= 1.10, got 2.35",
            "release-static start-up: time <= 0.90, got 2.35",
            "sweep, blank lines then 3: RSS growth <= 256 KiB, got 2648",
        ],
    ),
]


@pytest.mark.parametrize("changes, missed", VERDICT_CASES)
def test_a_full_run_judges_each_goal_and_lists_what_it_missed(
    changes: dict[str, object], missed: list[str]
) -> None:
    figures = changed(FULL_FIGURES, changes)
    report = render(Plan.of(None, None, None), figures, FULL_SETTING)
    assert list(report.missed) == missed
    if missed:
        assert report.text.endswith("Goals missed:\n" + "".join(f"- {m}\n" for m in missed))
        assert report.text.count(": MISSED") == len(missed)
    else:
        assert report.text.endswith("\nAll goals met.\n")
        assert ": MISSED" not in report.text


@pytest.mark.parametrize("changes, missed", [case for case in VERDICT_CASES if case[1]])
def test_a_trial_judges_nothing_whatever_its_figures(
    changes: dict[str, object], missed: list[str]
) -> None:
    figures = changed(FULL_FIGURES, changes)
    setting = dataclasses.replace(FULL_SETTING, plot="build/bench/scaling.svg")
    report = render(Plan.of(plan.size("1GiB"), 1999, None), figures, setting)
    assert report.missed == ()
    assert "MISSED" not in report.text and ": met" not in report.text
    assert report.text.rstrip().endswith("bench/run with no options).")


PROGRAMS = bench.Programs(
    Path("/b/release"), Path("/b/static"), Path("/w/scanf_reader"), Path("/w/spawn_timer")
)
WHO = {
    "feet_to_inches": [str(PROGRAMS.release)],
    "scanf": [str(PROGRAMS.scanf)],
    "wc": ["wc", "-l"],
}


def test_each_of_the_sweep_s_figures_is_that_of_the_command_of_its_row_and_column() -> None:
    sizes = [4 * KIB, 16 * KIB]
    commands = bench.sweep_commands(sizes, PROGRAMS)
    # A stand-in for spawn_timer --rss: each line names its command by its number.
    lines = [f"{number}.000 {1000 + number}" for number in range(len(commands))]
    for shape, points in bench.sweep_points(lines, sizes, 7).items():
        assert [point.bytes for point in points] == sizes
        for point in points:
            stdin = f"<{shape}.{point.bytes}"
            for program, ms, kib in [
                ("feet_to_inches", point.ms, point.kib),
                ("scanf", point.scanf_ms, point.scanf_kib),
                ("wc", point.wc_ms, point.wc_kib),
            ]:
                assert commands[int(ms)] == [stdin, *WHO[program]]
                assert kib == 1000 + int(ms)
            assert point.runs == 7


def export(*results: tuple[str, str, float]) -> str:
    """hyperfine 1.15's JSON export, cut to what is read: each result's
    parameters and median seconds."""
    return json.dumps(
        {
            "results": [
                {
                    "command": f"{program} <{shape}",
                    "mean": 99.0,
                    "median": median,
                    "parameters": {"program": program, "shape": shape},
                }
                for program, shape, median in results
            ]
        }
    )


# As hyperfine names each result, in an order of its own.
EXPORT = [
    ("wc -l", "digits", 0.006),
    ("/b/release", "blank", 0.001),
    ("/w/scanf_reader", "digits", 0.005),
    ("/w/scanf_reader", "blank", 0.002),
    ("wc -l", "blank", 0.003),
    ("/b/release", "digits", 0.004),
]


def test_each_long_input_figure_is_that_of_the_command_hyperfine_names() -> None:
    medians = bench.long_medians(export(*EXPORT), PROGRAMS)
    assert medians == {
        ("blank", "release"): 1.0,
        ("blank", "scanf"): 2.0,
        ("blank", "wc"): 3.0,
        ("digits", "release"): 4.0,
        ("digits", "scanf"): 5.0,
        ("digits", "wc"): 6.0,
    }


def test_a_long_input_row_that_hyperfine_did_not_give_is_refused() -> None:
    with pytest.raises(bench.Failed, match="hyperfine gave 5 results for 6 commands"):
        bench.long_medians(export(*EXPORT[1:]), PROGRAMS)


@pytest.mark.parametrize(
    "count", [0, 1, bench.CHUNK - 1, bench.CHUNK, bench.CHUNK + 1, 2 * bench.CHUNK + 3]
)
def test_an_input_file_is_exactly_its_size(tmp_path: Path, count: int) -> None:
    path = tmp_path / "input"
    bench.fill(path, b"9", count, b"\n")
    assert path.read_bytes() == b"9" * count + b"\n"
