"""What the documents stage finds of the architectures a tree names: one
that is no row, a compiler's triplet that is none, a list that is none of
the table's; and in a copy of this tree with an architecture dropped by its
row and its presets, each file that still names it."""

from __future__ import annotations

import json
import re
from pathlib import Path

import pytest

from releng.ci import architectures
from releng.lib import ROOT, platforms
from releng.make import apt_repository
from releng.tests.harness import TreeCopy

ROWS = """\
amd64    x86_64-linux-gnu     x86_64   pie    12,13  deb,static  12
arm64    aarch64-linux-gnu    aarch64  pie    12,13  deb,static  12
armel    arm-linux-gnueabi    arm      plain  12,13  deb,static  12
armhf    arm-linux-gnueabihf  arm      plain  12,13  deb,static  12
i386     i686-linux-gnu       i386     pie    12,13  deb,static  12
mipsel   mipsel-linux-gnu     mipsel   plain  12     deb,static  12
riscv64  riscv64-linux-gnu    riscv64  plain  13     deb,static  12
"""
NO_ROW = "names {0}, which packaging/platforms has no row for"
NO_TRIPLET = "names the triplet {0}, which no row of packaging/platforms has"
NO_LIST = "lists {0}, which is none of packaging/platforms' lists"


@pytest.fixture
def rows(tmp_path: Path) -> list[platforms.Platform]:
    (tmp_path / "platforms").write_text(ROWS, encoding="utf-8")
    return platforms.read(tmp_path / "platforms")


@pytest.mark.parametrize(
    "text, said",
    [
        ("Debian 12, on amd64, arm64, armel, armhf, i386 or mipsel.\n", None),
        ("\n159 on mips64el and mipsel, where SIGXFSZ is 31\n", "2: " + NO_ROW.format("mips64el")),
        ("the static-ppc64el preset\n", "1: " + NO_ROW.format("ppc64el")),
        # The cross builds': every .deb's architecture but the machine's own.
        ("`arm64`, `armel`, `armhf`, `i386`, `mipsel`, `riscv64`\n", None),
        ("armel, armhf, mipsel and riscv64 are plain, amd64, arm64 and i386 pie\n", None),
        (
            "Debian 12, on amd64, arm64,\narmel, i386 or mipsel\n",
            "1: " + NO_LIST.format("amd64, arm64, armel, i386, mipsel"),
        ),
        ("apt-get install g++-x86-64-linux-gnu g++-arm-linux-gnueabihf\n", None),
        ("g++-powerpc64le-linux-gnu\n", "1: " + NO_TRIPLET.format("powerpc64le-linux-gnu")),
        # Words that hold a name are not names.
        ("amd64el, 0x32, a.mipsel.b\n", None),
    ],
)
def test_an_architecture_or_list_the_table_lacks_is_named_with_its_line(
    rows: list[platforms.Platform], text: str, said: str | None
) -> None:
    found = architectures.faults({"README.md": text}, rows)
    if said is None:
        assert found == []
    else:
        assert len(found) == 1 and found[0].startswith(f"README.md:{said}"), found


def test_this_tree_names_only_the_table_s_architectures() -> None:
    found, _ = architectures.check(ROOT)
    assert found == []


@pytest.mark.needs("git")
def test_an_architecture_dropped_by_its_row_and_presets_is_named_where_it_stays(
    tree_copy: TreeCopy,
) -> None:
    tree = tree_copy("tree", clone=True)
    table = tree / "packaging" / "platforms"
    dropped = platforms.with_files("deb", platforms.read(table))[-1].name
    named = re.compile(rf"(?<![\w.]){dropped}(?!\w)")
    holding = {name for name, text in architectures.read(tree).items() if named.search(text)}
    lines = table.read_text().splitlines(True)
    table.write_text("".join(line for line in lines if not line.startswith(f"{dropped} ")))
    presets = json.loads((tree / "CMakePresets.json").read_text())
    presets["configurePresets"] = [
        preset
        for preset in presets["configurePresets"]
        if preset.get("cacheVariables", {}).get("FEET_TO_INCHES_ARCH") != dropped
    ]
    (tree / "CMakePresets.json").write_text(json.dumps(presets, indent=2))
    found, _ = architectures.check(tree)
    files = {line.split(":")[0] for line in found if f" names {dropped}," in line}
    assert files == holding - {"CMakePresets.json"}, found
    assert f"{apt_repository.SOURCES} is not the apt source" in "\n".join(found)
