"""Checks that each program has every protection of Debian's hardening=+all.

That is each that applies to it: position independence, stack protector, fortified
functions, read-only relocations and immediate binding. A static program
that is not PIE has no PIE and nothing bound at run time, so only the rest.
Programs of any architecture of packaging/platforms: a foreign one needs an
objdump that reads it, binutils-multiarch's or the cross binutils-TRIPLET
that g++-TRIPLET brings.

  check-hardening PROGRAM...    (packaging/check-hardening)
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from releng.lib import platforms

ITEMS = (
    "Position Independent Executable",
    "Stack protected",
    "Fortify Source functions",
    "Read-only relocations",
    "Immediate binding",
)
OWN = re.compile(r"^<(main|_ZN12_GLOBAL__N_1[^>]*)>:$")


class Unhardened(RuntimeError):
    pass


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("programs", nargs="+", type=Path, metavar="PROGRAM")


def output(*words: str | Path, env: dict[str, str] | None = None) -> str:
    return subprocess.run(words, capture_output=True, text=True, env=env).stdout


def disassembler(program: Path) -> str:
    """The first objdump that knows the program's architecture: this
    machine's, then each platform's TRIPLET-objdump that is installed."""
    for tool in ["objdump"] + [f"{row.triplet}-objdump" for row in platforms.read()]:
        if shutil.which(tool) and re.search(
            r"^architecture: [^U]", output(tool, "-f", program), re.MULTILINE
        ):
            return tool
    raise Unhardened(f"{program}: no objdump here reads its architecture (binutils-multiarch does)")


def own_code(objdump: str, program: Path) -> str:
    """The program's own code: main and the functions of its anonymous namespace."""
    lines, own = [], False
    for line in output(objdump, "-d", program).splitlines():
        header = re.match(r"^[0-9a-f]+ (<[^>]+>:)$", line)
        if header:
            own = bool(OWN.match(header.group(1)))
        if own:
            lines.append(line)
    return "\n".join(lines)


def own_code_calls(function: str, program: Path) -> bool:
    """A static program holds the C library's __stack_chk_fail and fortified
    functions whatever its own flags, since Debian builds libc.a with the
    stack protector, and Debian 13's with _FORTIFY_SOURCE as well; what shows
    the program's is that its own code calls them."""
    code = own_code(disassembler(program), program)
    # By any of its names (the C library's ___fprintf_chk is __fprintf_chk),
    # or past its start (ppc64el's local entry point).
    if re.search(rf"<_*{re.escape(function.lstrip('_'))}[@>+]", code):
        return True
    # MIPS calls through the GOT: the code loads $t9 from a slot holding its address.
    targets = [
        fields[0]
        for fields in map(str.split, output("nm", program).splitlines())
        if len(fields) == 3 and fields[2] == function
    ]
    if not targets:
        return False
    for fields in map(str.split, output("readelf", "-AW", program).splitlines()):
        if len(fields) < 3:
            continue
        access, initial = fields[1], fields[2]
        if not (re.fullmatch(r"-?[0-9]+\(gp\)", access) and re.fullmatch(r"[0-9a-f]+", initial)):
            continue
        if int(initial, 16) == int(targets[0], 16) and f"t9,{access}" in code:
            return True
    return False


def check(program: Path) -> str:
    headers = output("readelf", "-lW", program)
    if "INTERP" in headers:
        # Its status also counts the items outside hardening=+all (stack clash
        # protection, control-flow integrity), so the five are read instead.
        # hardening-check disassembles with the objdump on PATH, for the two
        # items beyond the five; one that reads the program stands in for it.
        objdump = disassembler(program)
        with tempfile.TemporaryDirectory() as stand_in:
            os.symlink(str(shutil.which(objdump)), Path(stand_in) / "objdump")
            env = {**os.environ, "PATH": f"{stand_in}:{os.environ.get('PATH', '')}"}
            done = subprocess.run(
                ["hardening-check", program], capture_output=True, text=True, env=env
            )
        report = (done.stdout + done.stderr).rstrip("\n")
        print(report, flush=True)
        for item in ITEMS:
            if not re.search(rf"^ {re.escape(item)}: yes", report, re.MULTILINE):
                raise Unhardened(f"{program}: {item} is missing")
        return ""
    # hardening-check reads only dynamic symbols, which a static program has
    # none of; its ELF headers, symbols and code tell instead.
    if "GNU_RELRO" not in headers:
        raise Unhardened(f"{program} lacks RELRO")
    if re.search(r"Type:\s*DYN", output("readelf", "-hW", program)):
        if not re.search(r"FLAGS.*BIND_NOW", output("readelf", "-dW", program)):
            raise Unhardened(f"{program} binds lazily")
        kind = "static PIE, RELRO, BIND_NOW"
    else:
        # Linked at fixed addresses, and with no dynamic section there is
        # nothing to bind, lazily or not; the C library still applies RELRO.
        if "DYNAMIC" in headers:
            raise Unhardened(f"{program} is dynamic but names no interpreter")
        kind = "static (not PIE), RELRO"
    if not own_code_calls("__stack_chk_fail", program):
        raise Unhardened(f"{program}: no stack protector")
    if not own_code_calls("__fprintf_chk", program):
        raise Unhardened(f"{program}: not fortified")
    return f"{program}: {kind}, stack protector, fortified functions"


def main(args: argparse.Namespace) -> int:
    for program in args.programs:
        try:
            said = check(program)
        except Unhardened as unhardened:
            print(f"check-hardening: {unhardened}", file=sys.stderr)
            return 1
        if said:
            print(said, flush=True)
    return 0
