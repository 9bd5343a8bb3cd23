from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

from releng.lib import ROOT

STANDIN = Path(__file__).parent / "standins" / "where_tmp_path_is.py"


@pytest.mark.parametrize("kept", [False, True], ids=["a-folder-of-its-own", "--basetemp"])
def test_a_run_s_temporary_files_are_its_own_and_go_with_it(tmp_path: Path, kept: bool) -> None:
    temporary, seen, chosen = tmp_path / "tmp", tmp_path / "seen", tmp_path / "chosen"
    temporary.mkdir()
    # An empty configuration of its own, so that the run loads the harness alone.
    (tmp_path / "pytest.ini").write_text("[pytest]\n", encoding="utf-8")
    subprocess.run(
        ["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider"]
        + ["-p", "releng.tests.harness", "-c", str(tmp_path / "pytest.ini"), str(STANDIN)]
        + ([f"--basetemp={chosen}"] if kept else []),
        cwd=ROOT,
        env={**os.environ, "TMPDIR": str(temporary), "SEEN": str(seen)},
        capture_output=True,
        check=True,
    )
    where = Path(seen.read_text(encoding="utf-8"))
    if kept:
        assert where.parent == chosen and (where / "made").is_file()
    else:
        assert where.parent.parent == temporary and where.parent.name.startswith("pytest-")
        assert list(temporary.iterdir()) == []


def test_a_test_that_hangs_fails_at_the_harness_s_time_limit(tmp_path: Path) -> None:
    (tmp_path / "pytest.ini").write_text("[pytest]\n", encoding="utf-8")
    done = subprocess.run(
        ["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider", "--limit=0.5"]
        + ["-p", "releng.tests.harness", "-c", str(tmp_path / "pytest.ini")]
        + [str(STANDIN.with_name("hanging.py"))],
        cwd=ROOT,
        env={**os.environ, "TMPDIR": str(tmp_path)},
        capture_output=True,
        text=True,
        timeout=25,  # without the harness's limit, it would hang for an hour
    )
    assert done.returncode == 1, done.stdout
    assert "Failed: Timeout >0.5s" in done.stdout
