from __future__ import annotations

from pathlib import Path

import pytest

from releng.lib import platforms

ROWS = """\
amd64        x86_64-linux-gnu         x86_64       pie     12,13   deb,static  12
riscv64      riscv64-linux-gnu        riscv64      plain   13      deb,static  12
loong64      loongarch64-linux-gnu    loongarch64  pie     -       static      13
windows-x64  x86_64-w64-mingw32       -            -       -       msi,zip     12
"""


def test_reads_each_column(table: Path) -> None:
    table.write_text(table.read_text() + ROWS)
    amd64, riscv64, loong64, windows = platforms.read(table)
    assert amd64 == platforms.Platform(
        "amd64", "x86_64-linux-gnu", "x86_64", "pie", (12, 13), frozenset({"deb", "static"}), 12
    )
    assert (riscv64.deb_release, amd64.deb_release) == ("trixie", "bookworm")
    assert (loong64.debian, loong64.gcc) == ((), 13)
    assert (windows.qemu, windows.static, windows.field("files")) == (None, None, "msi,zip")
    assert [row.name for row in platforms.with_files("static", [amd64, loong64, windows])] == [
        "amd64",
        "loong64",
    ]


@pytest.mark.parametrize(
    "row, said",
    [
        ("amd64 x86_64-linux-gnu x86_64 pie 12,13 deb,static", "6 columns, not 7"),
        ("amd64 x86_64-linux-gnu x86_64 pi 12,13 deb,static 12", "static kind 'pi'"),
        ("amd64 x86_64-linux-gnu x86_64 pie 12,13 deb,apk 12", "file kinds 'deb,apk'"),
        ("amd64 x86_64-linux-gnu x86_64 pie 12,13 deb,rpm 12", "an RPM with no static program"),
        ("sparc64 sparc64-linux-gnu sparc64 pie - static,rpm 12", "an RPM with no RPM arch"),
        ("amd64 x86_64-linux-gnu x86_64 pie 12,14 deb 12", "Debian releases '12,14'"),
        ("amd64 x86_64-linux-gnu x86_64 pie 13,12 deb 12", "releases out of order"),
        ("amd64 x86_64-linux-gnu x86_64 pie 12 deb twelve", "compiler's Debian 'twelve'"),
    ],
)
def test_refuses_a_row_naming_its_line(table: Path, row: str, said: str) -> None:
    table.write_text(table.read_text() + row + "\n")
    with pytest.raises(platforms.TableError, match=f"^{table}:2: .*{said}"):
        platforms.read(table)


def test_refuses_a_platform_twice(table: Path) -> None:
    table.write_text(table.read_text() + ROWS + ROWS.splitlines()[1] + "\n")
    with pytest.raises(platforms.TableError, match="more than one row for riscv64$"):
        platforms.read(table)


def test_the_tree_s_table_is_whole() -> None:
    rows = platforms.read()
    assert rows, "packaging/platforms has no rows"
    for row in rows:
        # qemu-user runs every Linux program of the release, and each of its
        # static programs is linked one of the two ways.
        if "deb" in row.files or "static" in row.files:
            assert row.qemu and row.static, row.name


@pytest.mark.parametrize(
    "debian_version, gcc, here",
    [("12.11", 12, True), ("12.11", 13, False), ("13.0", 13, True), ("trixie/sid", 13, False)],
)
def test_builds_here_only_with_that_debian_s_compiler(
    tmp_path: Path, debian_version: str, gcc: int, here: bool
) -> None:
    (tmp_path / "debian_version").write_text(debian_version + "\n")
    row = platforms.Platform(
        "loong64", "loongarch64-linux-gnu", "loongarch64", "pie", (), frozenset({"static"}), gcc
    )
    assert platforms.builds_here(row, tmp_path / "debian_version") is here
