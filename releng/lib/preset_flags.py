"""A configure preset's CMAKE_CXX_FLAGS, then its CMAKE_EXE_LINKER_FLAGS,
as CMake expands them from CMakePresets.json.

The configure presets of CMakePresets.json, read as CMake reads them: each
value looked up through what the preset inherits, with its $env{} entries
and ${sourceDir} expanded; each of those two lines empty where no preset of
the chain sets it.
"""

from __future__ import annotations

import argparse
import json
import re
import sys
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

from releng.lib import ROOT

# What the hardening checks build with: the compiler's flags, then the linker's.
FLAGS = ("CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS")


class PresetError(ValueError):
    """A preset that is not there, or a value of it that cannot be expanded."""


@dataclass(frozen=True)
class Preset:
    name: str
    inherits: tuple[str, ...]
    environment: dict[str, str]
    cache_variables: dict[str, str]


def _strings(name: str, field: str, entries: object) -> dict[str, str]:
    if not isinstance(entries, dict):
        raise PresetError(f"{name}: its {field} is not an object")
    strings: dict[str, str] = {}
    for key, value in entries.items():
        # A cache variable may be given with its type.
        if isinstance(value, dict):
            value = value.get("value")
        if not isinstance(value, str):
            raise PresetError(f"{name}: {field} {key} is not a string")
        strings[str(key)] = value
    return strings


def _preset(entry: dict[str, object]) -> Preset:
    name = str(entry["name"])
    inherits = entry.get("inherits", [])
    parents = [inherits] if isinstance(inherits, str) else inherits
    if not isinstance(parents, list):
        raise PresetError(f"{name}: inherits neither a name nor a list of them")
    return Preset(
        name=name,
        inherits=tuple(str(parent) for parent in parents),
        environment=_strings(name, "environment", entry.get("environment", {})),
        cache_variables=_strings(name, "cacheVariables", entry.get("cacheVariables", {})),
    )


class Presets:
    """The configure presets of the tree at ROOT, hidden ones too."""

    def __init__(self, root: Path = ROOT) -> None:
        self.root = root
        with open(root / "CMakePresets.json", encoding="utf-8") as file:
            entries: list[dict[str, object]] = json.load(file)["configurePresets"]
        self.table = {preset.name: preset for preset in map(_preset, entries)}

    def chain(self, name: str) -> Iterator[Preset]:
        """The preset, then what it inherits, in the order CMake looks."""
        if name not in self.table:
            raise PresetError(f"no configure preset {name!r} in CMakePresets.json")
        preset = self.table[name]
        yield preset
        for parent in preset.inherits:
            yield from self.chain(parent)

    def _expand(self, name: str, text: str, seen: tuple[str, ...]) -> str:
        def environment(match: re.Match[str]) -> str:
            variable = match.group(1)
            if variable in seen:
                raise PresetError(f"{name}: $env{{{variable}}} takes in itself")
            value = next(
                (p.environment[variable] for p in self.chain(name) if variable in p.environment),
                "",
            )
            return self._expand(name, value, seen + (variable,))

        text = re.sub(r"\$env\{(\w+)\}", environment, text)
        return text.replace("${sourceDir}", str(self.root))

    def cache_variable(self, name: str, variable: str) -> str:
        """The variable as a configure with the preset NAME sets it; "" where none sets it."""
        value = next(
            (
                p.cache_variables[variable]
                for p in self.chain(name)
                if variable in p.cache_variables
            ),
            "",
        )
        return self._expand(name, value, ())


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("preset", metavar="PRESET")


def main(args: argparse.Namespace) -> int:
    try:
        known = Presets()
        lines = [known.cache_variable(args.preset, variable) for variable in FLAGS]
    except PresetError as error:
        print(f"preset-flags: {error}", file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0
