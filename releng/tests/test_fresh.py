"""The fresh stage runs the README's From source lines as the README gives
them, and names the line that fails; its run in a testbed is the stage's."""

from __future__ import annotations

from pathlib import Path

import pytest

from releng.ci import Failed, fresh
from releng.lib import ROOT

README = """\
# a README

```sh
echo not from source
```

**From source**, on Debian 12. To build:

```sh
sudo apt-get install g++ \\
    cmake
cmake --workflow --preset release && build/release/feet_to_inches
```

**The Debian package**:

```sh
sudo apt install ../feet-to-inches_*.deb
```

## Input

```sh
echo nor this
```
"""
LINES = [
    "sudo apt-get install g++     cmake",
    "cmake --workflow --preset release && build/release/feet_to_inches",
    "sudo apt install ../feet-to-inches_*.deb",
]


def test_the_lines_are_the_from_source_blocks_up_to_the_next_section() -> None:
    assert fresh.commands(README) == LINES
    assert fresh.program_line(LINES) == 1


def test_the_readmes_own_lines_install_build_run_and_package() -> None:
    lines = fresh.commands((ROOT / "README.md").read_text(encoding="utf-8"))
    assert "cmake --workflow --preset dev" in lines
    assert "dpkg-buildpackage -b -us -uc" in lines
    assert lines[fresh.program_line(lines)].startswith("cmake --workflow --preset release")


@pytest.mark.parametrize(
    "readme, said",
    [
        (README.replace("**From source**", "From source"), "no paragraph that begins"),
        (README.replace("```sh\nsudo apt-get", "```\nsudo apt-get").split("**The")[0], "no ```sh"),
        (README.replace("&& build/release/feet_to_inches", ""), "no line of README.md's"),
    ],
    ids=["no-paragraph", "no-block", "no-program"],
)
def test_a_readme_without_what_runs_is_refused(readme: str, said: str) -> None:
    with pytest.raises(Failed, match=said):
        fresh.program_line(fresh.commands(readme))


def ran(work: Path, results: list[tuple[int, bytes, bytes]], debs: list[str]) -> Path:
    """What the testbed's script leaves: each line's status, output and errors,
    and the source unpacked with the packages built beside it."""
    (work / "out").mkdir(parents=True)
    (work / "src" / "feet_to_inches-1.0.0").mkdir(parents=True)
    for name in debs:
        (work / "src" / name).write_bytes(b"")
    for number, (status, stdout, stderr) in enumerate(results, 1):
        (work / "out" / f"{number}.status").write_text(f"{status}\n")
        (work / "out" / f"{number}.stdout").write_bytes(stdout)
        (work / "out" / f"{number}.stderr").write_bytes(stderr)
    return work


BUILT = b"-- Configuring done\n[2/2] Linking CXX executable feet_to_inches\n"
GOOD = [(0, b"", b""), (0, BUILT + fresh.expected(), b""), (0, b"", b"")]
DEBS = ["feet-to-inches_1.0.0_amd64.deb", "feet-to-inches-archive-keyring_1.0.0_all.deb"]


@pytest.mark.parametrize(
    "results, debs, said",
    [
        (GOOD, DEBS + ["feet-to-inches-dbgsym_1.0.0_amd64.deb"], None),
        (
            [(100, b"", b"E: Unable to locate package g++\n")],
            DEBS,
            "README.md's line `sudo apt-get install g++     cmake` failed with status 100:\n"
            "E: Unable to locate package g++",
        ),
        (GOOD[:2], DEBS, "README.md's line `sudo apt install ../feet-to-inches_*.deb` was not"),
        (
            [GOOD[0], (0, BUILT + fresh.expected() + b"\n", b"")],
            DEBS,
            "README.md's line `cmake --workflow --preset release && build/release/feet_to_inches`"
            " wrote b'' after the build, not",
        ),
        (
            [GOOD[0], (0, BUILT + b"Enter number of feet :", b"")],
            DEBS,
            "wrote b'Enter number of feet :' after the build",
        ),
        (GOOD, DEBS[1:], "../feet-to-inches_*.deb names 0 files, not one"),
        (GOOD, DEBS + ["feet-to-inches_1.0.1_amd64.deb"], "../feet-to-inches_*.deb names 2 files"),
    ],
    ids=["passed", "failed", "not-run", "line-end", "no-result", "no-deb", "two-debs"],
)
def test_each_fault_of_a_run_names_its_line(
    tmp_path: Path, results: list[tuple[int, bytes, bytes]], debs: list[str], said: str | None
) -> None:
    work = ran(tmp_path, results, debs)
    if said is None:
        fresh.judge(LINES, work)
        return
    with pytest.raises(Failed) as failed:
        fresh.judge(LINES, work)
    assert said in str(failed.value), failed.value
