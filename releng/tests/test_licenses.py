from __future__ import annotations

from pathlib import Path

import pytest

from releng.__main__ import main
from releng.make import embedded_licenses
from releng.lib import project

GCC = "/usr/lib/gcc/x86_64-linux-gnu/12"
# As GNU ld writes a map, cut down to a line or two of each part.
MAP = f"""\
Archive member included to satisfy reference by file (symbol)

{GCC}/../../../x86_64-linux-gnu/libc.a(libc-start.o)
                              {GCC}/../../../x86_64-linux-gnu/rcrt1.o (__libc_start_main)
{GCC}/libgcc_eh.a(unwind-dw2.o)
                              {GCC}/../../../x86_64-linux-gnu/libc.a(libc-start.o) (_Unwind_Find_FDE)

Discarded input sections

 .note.GNU-stack
                0x0000000000000000        0x0 {GCC}/libgcc.a(_muldi3.o)

Memory Configuration

Name             Origin             Length             Attributes
*default*        0x0000000000000000 0xffffffffffffffff

Linker script and memory map

LOAD {GCC}/../../../x86_64-linux-gnu/rcrt1.o
LOAD {GCC}/crtbeginS.o
LOAD program.o
LOAD {GCC}/libstdc++.a
LOAD {GCC}/../../../x86_64-linux-gnu/libc.a
 .text          0x0000000000001000       0x26 {GCC}/libgcc.a(_divdi3.o)
"""


def test_takes_what_the_linker_took_in_and_no_more() -> None:
    # Not libgcc.a, of which nothing was kept; not libstdc++.a, which it
    # only looked in; not the program's own object.
    assert set(embedded_licenses.linked(MAP)) == {
        "/usr/lib/x86_64-linux-gnu/libc.a",
        f"{GCC}/libgcc_eh.a",
        "/usr/lib/x86_64-linux-gnu/rcrt1.o",
        f"{GCC}/crtbeginS.o",
    }


def test_refuses_a_file_without_a_program(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    deb = project.read().deb("amd64")
    assert main(["check-licenses", str(tmp_path), deb]) == 1
    said = capsys.readouterr().err
    assert said.startswith(f"check-licenses: {deb} is no release file with a program; those are: ")
    named = said.split(": ")[-1].split()
    assert project.read().windows("windows-x64", "msi") in named and deb not in named
