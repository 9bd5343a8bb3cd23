"""Fails unless PROGRAM is built for the platform ARCH of packaging/platforms.

Its ELF class, byte order and machine, and on ARM how it passes
floating-point arguments (soft- or hard-float, which the ELF header does not
say), must be those of ARCH's own C start-up file, crt1.o. Needs file,
readelf and ARCH's compiler (g++-TRIPLET, or g++ for this machine's)."""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from releng.lib import platforms

# What file says of an object, such as "ELF 32-bit LSB pie executable, ARM,
# EABI5 version 1 (SYSV), ...": of it, the class, byte order and machine.
MACHINE = re.compile(
    r"^(ELF [0-9]+-bit [LM]SB) (relocatable|pie executable|executable), (.*[^,]),? version 1 .*"
)


def machine(described: str) -> str:
    """The ELF class, byte order and machine in what file says, such as
    "ELF 32-bit LSB ARM, EABI5"; what it says, if it is no ELF object."""
    return MACHINE.sub(r"\1 \3", described.rstrip("\n"))


def float_arguments(attributes: str) -> list[str]:
    """The lines of readelf -A that say how floating-point arguments pass."""
    return [line for line in attributes.splitlines() if "Tag_ABI_VFP_args" in line]


def _output(*command: str) -> str:
    return subprocess.run(command, stdout=subprocess.PIPE, text=True).stdout


def _described(path: str) -> tuple[str, list[str]]:
    return machine(_output("file", "-b", path)), float_arguments(_output("readelf", "-A", path))


class Mismatch(ValueError):
    """A program not for the platform, or no compiler to tell."""


def check(program: str, row: platforms.Platform) -> str:
    """The program's ELF class, byte order and machine, which are its platform's;
    else Mismatch says how."""
    triplet = row.triplet
    compiler = f"{triplet}-g++" if shutil.which(f"{triplet}-g++") else "g++"
    if not shutil.which(compiler) or _output(compiler, "-dumpmachine").strip() != triplet:
        raise Mismatch(f"no compiler for {row.name} ({triplet}-g++)")
    # As realpath -s: absolute, but its links not followed.
    start = os.path.abspath(_output(compiler, "-print-file-name=crt1.o").strip())
    if not Path(program).exists():
        raise Mismatch(f"{program}: no such file")
    (its, its_floats), (wanted, wanted_floats) = _described(program), _described(start)
    if its != wanted:
        raise Mismatch(f"{program} is for {its}, not {row.name}'s {wanted} ({start})")
    if its_floats != wanted_floats:
        raise Mismatch(
            f"{program} passes floating-point arguments otherwise than {row.name}'s {start}"
        )
    return its


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("program", metavar="PROGRAM")
    parser.add_argument("arch", metavar="ARCH", help="a platform of packaging/platforms")


def main(args: argparse.Namespace) -> int:
    rows = {row.name: row for row in platforms.read()}
    try:
        if args.arch not in rows:
            raise Mismatch(f"no platform {args.arch} in packaging/platforms")
        its = check(args.program, rows[args.arch])
    except Mismatch as error:
        print(f"check-arch: {error}", file=sys.stderr)
        return 1
    print(f"check-arch: {args.program} is for {args.arch}: {its}")
    return 0
