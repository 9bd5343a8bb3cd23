"""check-arch tells a program built for its platform from one built for
another: by the ELF class, byte order and machine that file reports, and on
ARM by how floating-point arguments pass, each against the platform's own
crt1.o. Programs of each kind are built here by the cross compilers that the
dist stage installs."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

from releng.__main__ import main
from releng.check import arch
from releng.lib import platforms

# What file says of programs and start-up files of the release, and what of it counts.
FILE_SAYS = [
    (
        "ELF 64-bit LSB pie executable, x86-64, version 1 (GNU/Linux), static-pie linked,"
        " BuildID[sha1]=f286135062cc62c738d79c3f3b7fee4387187760, for GNU/Linux 3.2.0,"
        " not stripped",
        "ELF 64-bit LSB x86-64",
    ),
    (
        "ELF 64-bit LSB relocatable, x86-64, version 1 (SYSV), for GNU/Linux 3.2.0, not stripped",
        "ELF 64-bit LSB x86-64",
    ),
    (
        "ELF 32-bit LSB executable, ARM, EABI5 version 1 (GNU/Linux), statically linked,"
        " BuildID[sha1]=b8c40d6736a8b6db47751fd41919c6e45d59f7aa, for GNU/Linux 3.2.0,"
        " not stripped",
        "ELF 32-bit LSB ARM, EABI5",
    ),
    (
        "ELF 32-bit LSB relocatable, ARM, EABI5 version 1 (SYSV), for GNU/Linux 3.2.0,"
        " not stripped",
        "ELF 32-bit LSB ARM, EABI5",
    ),
    (
        "ELF 64-bit MSB executable, IBM S/390, version 1 (GNU/Linux), statically linked,"
        " for GNU/Linux 3.2.0, not stripped",
        "ELF 64-bit MSB IBM S/390",
    ),
    (
        "ELF 32-bit LSB executable, MIPS, MIPS32 rel2 version 1 (GNU/Linux), statically linked,"
        " for GNU/Linux 3.2.0, not stripped",
        "ELF 32-bit LSB MIPS, MIPS32 rel2",
    ),
    (
        "ELF 64-bit LSB executable, 64-bit PowerPC or cisco 7500, OpenPOWER ELF V2 ABI, version 1"
        " (GNU/Linux), statically linked, for GNU/Linux 3.10.0, not stripped",
        "ELF 64-bit LSB 64-bit PowerPC or cisco 7500, OpenPOWER ELF V2 ABI",
    ),
    # No ELF object: all of it, which no start-up file matches.
    ("POSIX shell script, ASCII text executable", "POSIX shell script, ASCII text executable"),
]


@pytest.mark.parametrize("described, machine", FILE_SAYS)
def test_the_machine_is_the_class_byte_order_and_cpu_file_names(
    described: str, machine: str
) -> None:
    assert arch.machine(described + "\n") == machine


def test_only_the_float_arguments_line_of_the_attributes_counts() -> None:
    attributes = (
        'Attribute Section: aeabi\nFile Attributes\n  Tag_CPU_name: "7-A"\n'
        "  Tag_ABI_VFP_args: VFP registers\n  Tag_CPU_unaligned_access: v6\n"
    )
    assert arch.float_arguments(attributes) == ["  Tag_ABI_VFP_args: VFP registers"]


@pytest.mark.needs("g++")
def test_a_platform_without_its_compiler_is_refused() -> None:
    nowhere = platforms.Platform("nowhere", "nowhere-linux-gnu", None, None, (), frozenset(), 12)
    with pytest.raises(
        arch.Mismatch, match=r"^no compiler for nowhere \(nowhere-linux-gnu-g\+\+\)$"
    ):
        arch.check("/bin/sh", nowhere)


def test_an_unknown_platform_is_refused(capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["check-arch", "/bin/sh", "nowhere"]) == 1
    assert capsys.readouterr().err == "check-arch: no platform nowhere in packaging/platforms\n"


def build(tmp_path: Path, triplet: str) -> Path:
    (tmp_path / "program.cpp").write_text("int main() { return 0; }\n")
    program = tmp_path / f"program-{triplet}"
    subprocess.run(
        [f"{triplet}-g++", str(tmp_path / "program.cpp"), "-o", str(program)], check=True
    )
    return program


def case(built: str, checked: str, said: str | None) -> object:
    """A program built by the compiler of the platform BUILT, checked as
    CHECKED's; skipped alone where the table has no row of either, as once
    an architecture is dropped."""
    triplets = {row.name: row.triplet for row in platforms.read()}
    dropped = sorted({built, checked} - set(triplets))
    if dropped:
        reason = f"packaging/platforms has no row {' or '.join(dropped)}"
        return pytest.param(
            built, checked, said, marks=pytest.mark.skip(reason=reason), id=f"{built} as {checked}"
        )
    needs = {f"{triplets[built]}-g++", f"{triplets[checked]}-g++"}
    return pytest.param(
        triplets[built],
        checked,
        said,
        marks=pytest.mark.needs(*sorted(needs)),
        id=f"{built} as {checked}",
    )


@pytest.mark.stage("dist")
@pytest.mark.needs("file", "readelf")
@pytest.mark.parametrize(
    "triplet, checked, said",
    [
        case("amd64", "amd64", None),
        case("armhf", "armhf", None),
        case("armel", "armel", None),
        case("mipsel", "mipsel", None),
        # The same ELF header: only the float ABI tells them apart.
        case("armel", "armhf", "passes floating-point arguments otherwise than armhf's"),
        case("armhf", "armel", "passes floating-point arguments otherwise than armel's"),
        case(
            "arm64", "amd64", "is for ELF 64-bit LSB ARM aarch64, not amd64's ELF 64-bit LSB x86-64"
        ),
        case("i386", "amd64", "is for ELF 32-bit LSB Intel 80386, not amd64's"),
        case(
            "amd64", "s390x", "is for ELF 64-bit LSB x86-64, not s390x's ELF 64-bit MSB IBM S/390"
        ),
        case("mips64el", "mipsel", "is for ELF 64-bit LSB MIPS, MIPS64 rel2, not mipsel's"),
    ],
)
def test_a_program_for_another_platform_is_named(
    tmp_path: Path, triplet: str, checked: str, said: str | None, capsys: pytest.CaptureFixture[str]
) -> None:
    program = build(tmp_path, triplet)
    status = main(["check-arch", str(program), checked])
    out, err = capsys.readouterr()
    if said is None:
        assert (status, err) == (0, "")
        assert out.startswith(f"check-arch: {program} is for {checked}: ELF ")
    else:
        assert status == 1 and err.startswith(f"check-arch: {program} {said}"), err


@pytest.mark.stage("dist")
@pytest.mark.needs("file", "readelf", "x86_64-linux-gnu-g++")
def test_a_script_is_no_program_for_any_platform(tmp_path: Path) -> None:
    script = tmp_path / "script"
    script.write_text("#!/bin/sh\n")
    said = f"^{script} is for POSIX shell script, ASCII text executable, not amd64's ELF 64-bit LSB"
    with pytest.raises(arch.Mismatch, match=said):
        arch.check(str(script), platforms.find("amd64"))
