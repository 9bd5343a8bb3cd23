"""check-rpms' lines: the README's, word for word, and how each runs into an empty root."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

from releng.check import rpms
from releng.lib import ROOT
from releng.make import rpm


def test_the_readme_gives_the_lines_it_runs() -> None:
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    address = rpm.address()
    for line in rpms.DNF + rpms.ZYPPER:
        assert f"\n{line.replace('ADDRESS', address)}\n" in readme
    # And the .repo file whole, for those who write it by hand.
    assert f"```ini\n{(ROOT / rpm.REPO_FILE).read_text(encoding='utf-8')}```\n" in readme
    # The later ones inline, where a line may break between words.
    flowed = " ".join(readme.split())
    for line in [*sum(rpms.UPGRADE.values(), ()), *rpms.REMOVE.values()]:
        assert f"`{line}`" in flowed


ROOT_ = Path("/r")


@pytest.mark.parametrize(
    "line, tool, arch, runs",
    [
        (rpms.DNF[0], "dnf", None, "rpm --root /r --import http://h/feet-to-inches.asc"),
        (
            rpms.DNF[1],
            "dnf",
            None,
            "curl -fsSL -o /r/etc/yum.repos.d/feet-to-inches.repo http://h/feet-to-inches.repo",
        ),
        (
            rpms.DNF[2],
            "dnf",
            "aarch64",
            "dnf -y --installroot /r --releasever 1 --forcearch aarch64 install feet-to-inches",
        ),
        (
            rpms.ZYPPER[1],
            "zypper",
            None,
            "zypper --non-interactive --root /r addrepo http://h/feet-to-inches.repo",
        ),
        (
            rpms.UPGRADE["dnf"][0],
            "dnf",
            None,
            "dnf -y --installroot /r --releasever 1 upgrade --refresh feet-to-inches",
        ),
    ],
)
def test_each_line_runs_into_its_root_at_the_served_address(
    line: str, tool: str, arch: str | None, runs: str
) -> None:
    assert " ".join(rpms.lines(line, "http://h", ROOT_, tool, arch)) == runs


@pytest.mark.parametrize(
    "status, output, refused",
    [
        (1, "Error: GPG check FAILED", True),
        (0, "GPG check FAILED, but installed", False),  # a refusal ends it
        (1, "Error: Failed to download metadata", False),  # not the damage's words
    ],
)
def test_a_refusal_is_a_failure_in_the_tools_words(status: int, output: str, refused: bool) -> None:
    done = subprocess.CompletedProcess(["dnf"], status, output)
    assert rpms.said(done, "GPG check FAILED") == refused
