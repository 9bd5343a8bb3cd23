"""The machinery's test harness, a pytest plugin (pyproject.toml loads it):
the CI stage of each test, the skips for what a machine lacks,
each saying why, and fixtures that lay out small trees and tables."""

from __future__ import annotations

import os
import shutil
from pathlib import Path

import pytest


def _unmet(need: str) -> str | None:
    if need == "root":
        return None if os.geteuid() == 0 else "needs root"
    if shutil.which(need) is None:
        return f"needs {need}, which is not on PATH"
    return None


# The CI stage that runs a test: quick ones in "test"; those marked
# stage("dist"), say, only when asked for with --stage=dist, as they take
# minutes or need what only that stage installs.
STAGES = ("test", "release", "windows", "dist", "debian")


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--stage",
        choices=STAGES,
        default="test",
        help="run the tests of this CI stage (default: test, the quick ones)",
    )


def _stage(item: pytest.Item) -> str:
    marker = item.get_closest_marker("stage")
    if marker is None:
        return "test"
    (stage,) = marker.args
    if stage not in STAGES:
        raise pytest.UsageError(f"{item.nodeid}: no stage {stage!r}; the stages are {STAGES}")
    return str(stage)


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    wanted = config.getoption("--stage")
    chosen = [item for item in items if _stage(item) == wanted]
    config.hook.pytest_deselected(items=[item for item in items if _stage(item) != wanted])
    items[:] = chosen


def pytest_runtest_setup(item: pytest.Item) -> None:
    for marker in item.iter_markers("needs"):
        for need in marker.args:
            why = _unmet(need)
            if why is not None:
                pytest.skip(why)


@pytest.fixture
def table(tmp_path: Path) -> Path:
    """An empty platform table, for a test to write rows into."""
    path = tmp_path / "platforms"
    path.write_text("# name triplet qemu static debian files gcc\n", encoding="utf-8")
    return path
