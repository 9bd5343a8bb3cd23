"""A platform's static program built with its static-ARCH preset's flags as
they are and without each hardening item, each judged by
packaging/check-hardening: what test_check_hardening.py reads. The flags are
CMake's: its cache after a configure with the preset, in a scratch folder.

Where another Debian's compiler builds the platform, the test runs this in
that Debian's testbed, which has python3 but not pytest:

    packaging/with-toolchain ARCH python3 -B -m releng.tests.hardening_variants ARCH

and reads the judgements from the last line it prints, as JSON.
"""

from __future__ import annotations

import concurrent.futures
import json
import subprocess
import sys
import tempfile
from dataclasses import asdict, dataclass
from pathlib import Path

from releng.lib import ROOT, platforms

# The flag that takes each item away (last on the command line, so that it
# wins), and what check-hardening must say of the program without it; the
# variant "hardened" is built with the preset's flags alone.
MISSING = {
    "no-stack-protector": ("-fno-stack-protector", "no stack protector"),
    "not-fortified": ("-U_FORTIFY_SOURCE", "not fortified"),
    "no-relro": ("-Wl,-z,norelro", "lacks RELRO"),
    "lazy": ("-Wl,-z,lazy", "binds lazily"),
}


@dataclass(frozen=True)
class Judged:
    built: bool
    status: int  # check-hardening's, or the compiler's where it was not built
    said: str


class PresetError(ValueError):
    """A configure that CMake refused: no such preset, or presets it cannot read."""


def preset_cache(preset: str, root: Path = ROOT) -> dict[str, str]:
    """The cache of the tree at ROOT configured with PRESET in a scratch
    binary folder: each entry's value, as CMake expanded the presets."""
    with tempfile.TemporaryDirectory(prefix="preset.") as scratch:
        configure = subprocess.run(
            ["cmake", "-S", str(root), "-B", scratch, "--preset", preset],
            cwd=root,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        if configure.returncode != 0:
            raise PresetError(f"cmake --preset {preset} failed:\n{configure.stdout}")
        text = (Path(scratch) / "CMakeCache.txt").read_text(encoding="utf-8")
    entries = {}
    for line in text.splitlines():
        # NAME:TYPE=VALUE, between comments that start with // or #.
        if line and not line.startswith(("//", "#")):
            name, _, value = line.partition("=")
            entries[name.partition(":")[0]] = value
    return entries


def preset_flags(arch: str) -> tuple[list[str], list[str]]:
    """The compile and the link flags of the static-ARCH preset."""
    cache = preset_cache(f"static-{arch}")
    return cache.get("CMAKE_CXX_FLAGS", "").split(), cache.get("CMAKE_EXE_LINKER_FLAGS", "").split()


def variants(row: platforms.Platform) -> list[str]:
    # Lazy binding needs a dynamic section, which only static PIE has.
    return ["hardened"] + [name for name in MISSING if name != "lazy" or row.static == "pie"]


def judge(
    row: platforms.Platform, flags: tuple[list[str], list[str]], variant: str, folder: Path
) -> Judged:
    cxxflags, ldflags = flags
    change = [MISSING[variant][0]] if variant in MISSING else []
    program = folder / f"{row.name}-{variant}"
    build = subprocess.run(
        [f"{row.triplet}-g++", "-std=c++20", "-O2", *cxxflags, *ldflags]
        + change
        + ["src/feet_to_inches.cpp", "-o", str(program)],
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    if build.returncode != 0:
        return Judged(False, build.returncode, build.stdout)
    check = subprocess.run(
        [str(ROOT / "packaging" / "check-hardening"), str(program)],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    return Judged(True, check.returncode, check.stdout)


def judge_all(row: platforms.Platform) -> dict[str, Judged]:
    """Every variant of the platform's program, built side by side."""
    flags = preset_flags(row.name)
    with tempfile.TemporaryDirectory() as folder:
        with concurrent.futures.ThreadPoolExecutor() as pool:
            futures = {
                name: pool.submit(judge, row, flags, name, Path(folder)) for name in variants(row)
            }
            return {name: future.result() for name, future in futures.items()}


def from_json(line: str) -> dict[str, Judged]:
    return {name: Judged(**fields) for name, fields in json.loads(line).items()}


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print("usage: python3 -m releng.tests.hardening_variants ARCH", file=sys.stderr)
        return 2
    judged = judge_all(platforms.find(argv[0]))
    print(json.dumps({name: asdict(one) for name, one in judged.items()}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
