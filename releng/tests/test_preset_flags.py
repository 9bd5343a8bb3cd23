from __future__ import annotations

import json
from pathlib import Path

import pytest

from releng.__main__ import main
from releng.lib import ROOT, preset_flags

PRESETS = {
    "version": 6,
    "configurePresets": [
        {
            "name": "base",
            "hidden": True,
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
        {"name": "bare"},
        {
            "name": "loop",
            "environment": {"a": "$env{b}", "b": "x $env{a}"},
            "cacheVariables": {"CMAKE_CXX_FLAGS": "$env{a}"},
        },
    ],
}


@pytest.fixture
def tree(tmp_path: Path) -> preset_flags.Presets:
    (tmp_path / "CMakePresets.json").write_text(json.dumps(PRESETS), encoding="utf-8")
    return preset_flags.Presets(tmp_path)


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
        ("bare", "", ""),
    ],
)
def test_expands_as_cmake_does(tree: preset_flags.Presets, preset: str, cxx: str, ld: str) -> None:
    flags = [tree.cache_variable(preset, variable) for variable in preset_flags.FLAGS]
    assert flags == [cxx.replace("TOP", str(tree.root)), ld]


@pytest.mark.parametrize(
    "preset, said",
    [
        ("nope", "no configure preset 'nope' in CMakePresets.json"),
        ("loop", r"\$env\{a\} takes in itself"),
    ],
)
def test_refuses(tree: preset_flags.Presets, preset: str, said: str) -> None:
    with pytest.raises(preset_flags.PresetError, match=said):
        tree.cache_variable(preset, "CMAKE_CXX_FLAGS")


def test_prints_the_tree_s_flags_wherever_it_runs(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    monkeypatch.chdir(tmp_path)
    assert main(["preset-flags", "release"]) == 0
    cxx, ld = capsys.readouterr().out.splitlines()
    assert f"-ffile-prefix-map={ROOT}=." in cxx.split() and "-Wl,-z,now" in ld.split()
    assert main(["preset-flags", "nope"]) == 1
    assert (
        capsys.readouterr().err == "preset-flags: no configure preset 'nope' in CMakePresets.json\n"
    )
