"""The presets' flags are read from what CMake made of them: a configure
with the preset, in a scratch folder, then its cache."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from releng.lib import ROOT
from releng.tests.hardening_variants import PresetError, preset_cache

PRESETS: list[dict[str, object]] = [
    {
        "name": "base",
        "hidden": True,
        "generator": "Ninja",
        "environment": {
            "common": "-O2 $env{prefix}",
            "prefix": "-ffile-prefix-map=${sourceDir}=.",
        },
    },
    {
        "name": "hardened",
        "hidden": True,
        "inherits": "base",
        "environment": {"harden": "-fstack-protector-strong"},
    },
    {
        "name": "other",
        "hidden": True,
        "environment": {"harden": "-fno-stack-protector", "x86": "-fcf-protection"},
    },
    {
        "name": "release",
        "inherits": ["hardened", "other"],
        "cacheVariables": {
            "CMAKE_CXX_FLAGS": "$env{harden} $env{x86} $env{common}",
            "CMAKE_EXE_LINKER_FLAGS": {"type": "STRING", "value": "-pie"},
        },
    },
    {
        "name": "static",
        "inherits": "release",
        "environment": {"harden": "-fstack-protector-all"},
        "cacheVariables": {"CMAKE_EXE_LINKER_FLAGS": "-static-pie"},
    },
    {"name": "bare", "inherits": "base"},
]
LOOP: dict[str, object] = {
    "name": "loop",
    "inherits": "base",
    "environment": {"a": "$env{b}", "b": "x $env{a}"},
    "cacheVariables": {"CMAKE_CXX_FLAGS": "$env{a}"},
}


def tree(top: Path, presets: list[dict[str, object]]) -> Path:
    """A project that enables no language, so that no compiler is needed."""
    (top / "CMakePresets.json").write_text(
        json.dumps({"version": 6, "configurePresets": presets}), encoding="utf-8"
    )
    (top / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(fixture NONE)\n", encoding="utf-8"
    )
    return top


@pytest.mark.needs("cmake", "ninja")
@pytest.mark.parametrize(
    "preset, cxx, ld",
    [
        # The first parent that has an entry gives it; ${sourceDir} is the tree's top.
        ("release", "-fstack-protector-strong -fcf-protection -O2 -ffile-prefix-map=TOP=.", "-pie"),
        # $env{} is looked up from the preset configured, not from the one
        # whose variable takes it in.
        (
            "static",
            "-fstack-protector-all -fcf-protection -O2 -ffile-prefix-map=TOP=.",
            "-static-pie",
        ),
        ("bare", None, None),
    ],
)
def test_reads_the_flags_as_cmake_expands_them(
    tmp_path: Path, preset: str, cxx: str | None, ld: str | None
) -> None:
    cache = preset_cache(preset, tree(tmp_path, PRESETS))
    assert cache.get("CMAKE_CXX_FLAGS") == (cxx and cxx.replace("TOP", str(tmp_path)))
    assert cache.get("CMAKE_EXE_LINKER_FLAGS") == ld


@pytest.mark.needs("cmake", "ninja")
@pytest.mark.parametrize(
    "preset, presets, said",
    [
        ("nope", PRESETS, 'No such preset in .*: "nope"'),
        ("base", PRESETS, 'Cannot use hidden preset in .*: "base"'),
        # CMake refuses the whole file, not only the preset that loops.
        ("release", PRESETS + [LOOP], "Invalid macro expansion"),
    ],
)
def test_refuses_what_cmake_refuses(
    tmp_path: Path, preset: str, presets: list[dict[str, object]], said: str
) -> None:
    with pytest.raises(PresetError, match=f"cmake --preset {preset} failed:\n(.|\n)*{said}"):
        preset_cache(preset, tree(tmp_path, presets))


@pytest.mark.needs("cmake", "ninja", "g++")
def test_reads_the_tree_s_presets_wherever_it_runs(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(tmp_path)
    cache = preset_cache("release")
    assert f"-ffile-prefix-map={ROOT}=." in cache["CMAKE_CXX_FLAGS"].split()
    assert "-Wl,-z,now" in cache["CMAKE_EXE_LINKER_FLAGS"].split()
