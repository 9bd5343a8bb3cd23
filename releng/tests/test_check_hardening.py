"""packaging/check-hardening tells a hardened static program from one that
lacks each protection, on every platform of packaging/platforms with a
static program: built with its static-ARCH preset's flags as they are, and
once without each item (hardening_variants.py builds and judges them)."""

from __future__ import annotations

import subprocess
from collections.abc import Callable

import pytest

from releng.lib import ROOT, platforms
from releng.tests.hardening_variants import (
    MISSING,
    Judged,
    from_json,
    judge_all,
    preset_flags,
    variants,
)

STATIC = platforms.with_files("static")
Judge = Callable[[platforms.Platform], dict[str, Judged]]


def _marks(row: platforms.Platform) -> list[pytest.MarkDecorator]:
    if platforms.builds_here(row):
        return [pytest.mark.needs(f"{row.triplet}-g++")]
    # What debian-qa run needs to start another Debian's testbed.
    return [pytest.mark.needs("unshare", "newuidmap", "mmdebstrap")]


HARDENED = [pytest.param(row, id=row.name, marks=_marks(row)) for row in STATIC]
BROKEN = [
    pytest.param(row, variant, id=f"{row.name}-{variant}", marks=_marks(row))
    for row in STATIC
    for variant in variants(row)
    if variant != "hardened"
]


def _in_testbed(row: platforms.Platform) -> dict[str, Judged]:
    """The variants built and judged by the compiler and the tools of the
    Debian that builds the platform's program, in its testbed."""
    module = "releng.tests.hardening_variants"
    run = subprocess.run(
        [str(ROOT / "packaging" / "with-toolchain"), row.name, "python3", "-B", "-m", module]
        + [row.name],
        cwd=ROOT,
        capture_output=True,
        text=True,
    )
    lines = run.stdout.splitlines()
    assert run.returncode == 0 and lines, f"{row.name}'s testbed failed:\n{run.stdout}{run.stderr}"
    return from_json(lines[-1])


@pytest.fixture(scope="module")
def judged() -> Judge:
    """Each platform's variants, all built side by side when its first test asks."""
    known: dict[str, dict[str, Judged]] = {}

    def of(row: platforms.Platform) -> dict[str, Judged]:
        if row.name not in known:
            known[row.name] = judge_all(row) if platforms.builds_here(row) else _in_testbed(row)
        return known[row.name]

    return of


def _built(judged: Judge, row: platforms.Platform, variant: str) -> Judged:
    one = judged(row)[variant]
    assert one.built, f"{row.triplet}-g++ failed:\n{one.said}"
    return one


@pytest.mark.stage("dist")
@pytest.mark.parametrize("row", HARDENED)
def test_passes_the_hardened_program(judged: Judge, row: platforms.Platform) -> None:
    one = _built(judged, row, "hardened")
    assert one.status == 0, one.said


@pytest.mark.stage("dist")
@pytest.mark.parametrize("row, variant", BROKEN)
def test_names_the_missing_item(judged: Judge, row: platforms.Platform, variant: str) -> None:
    one = _built(judged, row, variant)
    assert one.status != 0, f"passed: {one.said}"
    assert MISSING[variant][1] in one.said


# CMake's configure needs the compiler the preset names: a platform whose
# compiler is not here, such as loong64's on Debian 12, is skipped, and the
# dist stage's tests above build it in its Debian's testbed.
CONFIGURED = [
    pytest.param(row, id=row.name, marks=pytest.mark.needs("cmake", "ninja", f"{row.triplet}-g++"))
    for row in STATIC
]


@pytest.mark.parametrize("row", CONFIGURED)
def test_the_preset_links_as_the_table_says(row: platforms.Platform) -> None:
    # What check-hardening asks of a program depends on how it is linked,
    # which the table tells the tests and the preset tells the build.
    cxxflags, ldflags = preset_flags(row.name)
    assert cxxflags, f"static-{row.name} has no compile flags"
    assert {"pie": "-static-pie", "plain": "-static"}[str(row.static)] in ldflags
