from __future__ import annotations

import pytest

from releng.lib import needs, platforms
from releng.tests import harness


@pytest.mark.needs("dpkg")
def test_the_cross_stage_installs_a_compiler_for_each_platform_built_here() -> None:
    native = needs.native_architecture()
    packages = needs.stage_packages("cross")
    for row in platforms.with_files("static"):
        compiler = "g++-" + row.triplet.replace("_", "-")
        assert (compiler in packages) == (row.name != native and platforms.builds_here(row))
    assert len(packages) == len(set(packages))


@pytest.mark.needs("dpkg-query")
def test_uninstalled_names_only_what_dpkg_lacks() -> None:
    assert needs.uninstalled(["dpkg", "no-such-package-here", "coreutils"]) == [
        "no-such-package-here"
    ]


def test_a_missing_tool_is_named_with_its_package() -> None:
    assert needs.missing_tools(["git", "wixl"], path="/nonexistent") == [
        ("git", "git"),
        ("wixl", "wixl"),
    ]


@pytest.mark.parametrize(
    "need, why",
    [
        ("olefile", "needs the Python module olefile, from Debian's python3-olefile"),
        (
            "dpkg-parsechangelog",
            "needs dpkg-parsechangelog, which is not on PATH (Debian's dpkg-dev)",
        ),
        ("no-such-tool", "needs no-such-tool, which is not on PATH"),
        ("pytest", None),
    ],
)
def test_what_a_test_needs_and_the_machine_lacks_is_named_with_its_package(
    monkeypatch: pytest.MonkeyPatch, need: str, why: str | None
) -> None:
    # As on a fresh Debian 12 without python3-olefile and dpkg-dev.
    harness.hide_module(monkeypatch, "olefile")
    monkeypatch.setenv("PATH", "/nonexistent")
    assert harness.unmet(need) == why
