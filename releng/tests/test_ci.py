"""CI's own handling: a failing or warning command fails its stage, named
with its status; jobs side by side each into its log, every failure named;
the stages chosen, listed or refused."""

from __future__ import annotations

import argparse
from collections.abc import Callable
from pathlib import Path
from typing import TextIO

import pytest

import releng.ci as ci
from releng.lib import ROOT, needs

STANDINS = ROOT / "releng" / "tests" / "standins"


@pytest.mark.parametrize(
    "script, warnings, said",
    [
        ("echo built", True, None),
        # A word that holds "warning" is none; the word alone, any case, is.
        ("echo no_warnings_here; echo forewarning", True, None),
        ("echo 'ld: Warning: x'", True, "printed the warnings above"),
        ("echo 'CMake Warning at CMakeLists.txt'", False, None),
        ("echo 'warnings: 2'", True, "printed the warnings above"),
        ("exit 3", False, "failed with status 3"),
        ("echo warning; exit 4", True, "failed with status 4"),
    ],
    ids=["clean", "within-a-word", "linker", "not-searched", "plural", "status", "both"],
)
def test_a_command_fails_on_its_status_and_a_build_step_on_a_warning(
    tmp_path: Path, script: str, warnings: bool, said: str | None
) -> None:
    step = tmp_path / "step.sh"
    step.write_text(f"{script}\n")
    with open(tmp_path / "log", "w") as log:
        if said is None:
            ci.run("sh", step, log=log, warnings=warnings)
        else:
            with pytest.raises(ci.Failed, match=said) as failed:
                ci.run("sh", step, log=log, warnings=warnings)
            assert f"'sh {step}'" in str(failed.value)
    # What it wrote is in the log, warnings or not, and the warnings again after it.
    if said == "printed the warnings above":
        written = (tmp_path / "log").read_text().splitlines()
        assert len(written) == 2 and written[0] == written[1]


def test_output_is_what_a_command_writes_and_fails_on_its_status() -> None:
    assert ci.output("printf", "a\\0b") == "a\0b"
    with pytest.raises(ci.Failed, match="'false' failed with status 1"):
        ci.output("false")


def test_jobs_side_by_side_each_log_shown_and_each_failure_named(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    def job(status: int) -> Callable[[TextIO], None]:
        return lambda log: ci.run("sh", STANDINS / "failing.sh", str(status), log=log)

    jobs = [("first", job(0)), ("second", job(5)), ("third", job(0)), ("fourth", job(6))]
    with pytest.raises(ci.Failed, match="^these jobs failed: second, fourth; their logs are above"):
        ci.side_by_side("these jobs", jobs, tmp_path / "logs", 2)
    shown = capsys.readouterr().out
    for name in "first", "second", "fourth":
        log = (tmp_path / "logs" / f"{name}.log").read_text()
        assert log.startswith("compiling\n") and log in shown
    assert "failed with status 5" in (tmp_path / "logs" / "second.log").read_text()
    assert "ci: first done in" in shown and "ci: second failed in" in shown
    # Each log, in the order given, whichever ended first.
    assert shown.index("first.log:") < shown.index("second.log:") < shown.index("fourth.log:")


def test_the_stages_are_needs_py_s_in_its_order() -> None:
    assert tuple(ci.STAGES) == needs.STAGES
    assert all(ci.STAGES[name].__name__ == f"stage_{name}" for name in ci.STAGES)


@pytest.mark.parametrize(
    "words, status, said",
    [
        (["--list"], 0, "\n".join(needs.STAGES) + "\n"),
        (["--list", "dist"], 2, "--list takes no more words, not 'dist'"),
        (["documents", "nonesuch"], 2, "no stage 'nonesuch'; .ci/run --list lists them"),
    ],
)
def test_the_stages_are_listed_and_an_unknown_one_refused_before_any_runs(
    capsys: pytest.CaptureFixture[str], words: list[str], status: int, said: str
) -> None:
    assert ci.main(argparse.Namespace(words=words)) == status
    shown = capsys.readouterr()
    assert said in (shown.out if status == 0 else shown.err)
    assert "ci: stage" not in shown.out
