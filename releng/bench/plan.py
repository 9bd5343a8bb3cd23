"""What a run of the benchmark measures, from its options: the sizes of long
input, the sweep's sizes and which of them take turns, how many runs each
row and point gets, and whether it is the full run, the one judged."""

from __future__ import annotations

import argparse
import re
from collections.abc import Sequence
from dataclasses import dataclass

KIB = 1024
GIB = KIB**3
# The fewest runs whose median still means something on a busy machine.
FLOOR = 50
LONG_RUNS = 10
RSS_RUNS = 5
# The full run's: only it is judged against the goals.
FULL_RUNS = 2000
FULL_SIZE = GIB
DEFAULT_SIZE = "1GiB"

BINARY = (1024, ("B", "KiB", "MiB", "GiB"))
DECIMAL = (1000, ("B", "kB", "MB", "GB"))
_POWERS = {"KiB": 1, "MiB": 2, "GiB": 3}
_SIZE = re.compile(r"([1-9][0-9]{0,5}) ?(KiB|MiB|GiB)?")
_RUNS = re.compile(r"[1-9][0-9]{0,5}")


class Refused(argparse.ArgumentTypeError):
    """An option's value that the benchmark does not take; argparse says so
    with its usage and exit status 2."""


@dataclass(frozen=True)
class Size:
    text: str  # as given, for the command line that results.md shows
    binary: int
    # A tenth of the same number in decimal units, so that the default gives
    # a round 100 MB of digits.
    digits: int

    def __str__(self) -> str:
        return self.text


def size(text: str) -> Size:
    """A size like 100KiB, 1 MiB or 1GiB; a bare number is MiB."""
    match = _SIZE.fullmatch(text)
    if not match:
        raise Refused(
            f"takes a whole number of KiB, MiB or GiB, such as 100KiB or 1GiB, not {text!r}"
        )
    count, power = int(match.group(1)), _POWERS[match.group(2) or "MiB"]
    return Size(text, count * KIB**power, count * 1000**power // 10)


def runs(text: str) -> int:
    if not _RUNS.fullmatch(text):
        raise Refused(f"takes a whole number from 1 to 999999, not {text!r}")
    return int(text)


def sweep_sizes(largest: int) -> tuple[int, ...]:
    """1 KiB, then four times as much each step, up to largest."""
    sizes = [KIB]
    while sizes[-1] * 4 <= largest:
        sizes.append(sizes[-1] * 4)
    return tuple(sizes)


def sweep_to(text: str) -> Size:
    """The sweep's largest size: 1 KiB times a power of 4, past 1 KiB itself,
    so that there are two sizes to compare."""
    largest = size(text)
    sizes = sweep_sizes(largest.binary)
    if len(sizes) < 2 or sizes[-1] != largest.binary:
        raise Refused(
            "takes 1 KiB times a power of 4: 4KiB, 16KiB, 64KiB, 256KiB, 1MiB, ... 1GiB,"
            f" not {text!r}"
        )
    return largest


def label(count: int, unit: tuple[int, Sequence[str]] = BINARY) -> str:
    """The count in the largest unit it fills, exactly, to three decimals at
    most; else in bytes."""
    base, names = unit
    for power in range(len(names) - 1, 0, -1):
        scale = base**power
        if count >= scale and count * 1000 % scale == 0:
            whole, thousandths = divmod(count * 1000 // scale, 1000)
            fraction = f"{thousandths:03d}".rstrip("0")
            return f"{whole}{'.' + fraction if fraction else ''} {names[power]}"
    return f"{count} {names[0]}"


@dataclass(frozen=True)
class Plan:
    size: Size
    runs: int
    sweep: tuple[int, ...]

    @classmethod
    def of(cls, given_size: Size | None, given_runs: int | None, largest: Size | None) -> Plan:
        chosen = given_size or size(DEFAULT_SIZE)
        # By default, the largest of the sweep's sizes that --size's reaches, but two sizes at least.
        end = largest.binary if largest else max(chosen.binary, 4 * KIB)
        return cls(chosen, FULL_RUNS if given_runs is None else given_runs, sweep_sizes(end))

    @property
    def full(self) -> bool:
        return self.size.binary == FULL_SIZE and self.runs == FULL_RUNS and self.sweep[-1] == GIB

    @property
    def startup_runs(self) -> int:
        return max(self.runs, FLOOR)

    @property
    def other_runs(self) -> int:
        """The alternatives' runs: a twentieth, as they take far longer."""
        return max(-(-self.runs // 20), FLOOR)

    @property
    def sweep_most(self) -> int:
        """The most runs of a sweep's point: a tenth of --runs, odd, for a
        median that is one run's; 7 at least."""
        tenth = self.runs // 10
        return tenth | 1 if tenth > 7 else 7

    def sweep_runs(self, size: int) -> int:
        """7 runs at 1 GiB, twice as many for each step down, up to sweep_most."""
        most, runs = self.sweep_most, 7
        while size < GIB and runs < most:
            size, runs = size * 4, runs * 2
        return most if runs > most else runs | 1

    def sweep_sets(self) -> list[tuple[int, tuple[int, ...]]]:
        """The sweep's sets of runs, each with its number of runs and the
        sizes in it. The two largest take turns in one set, so that a change
        in the machine's load cannot pass for a change in the time per byte
        between them, which is judged."""
        *alone, second, largest = self.sweep
        sets = [(self.sweep_runs(one), (one,)) for one in alone]
        return sets + [(self.sweep_runs(largest), (second, largest))]
