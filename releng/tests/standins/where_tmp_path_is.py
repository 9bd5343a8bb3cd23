"""A test for a run of its own, under the harness: it makes a file in its
tmp_path and writes where that is into the file $SEEN."""

import os
from pathlib import Path


def test_where_tmp_path_is(tmp_path: Path) -> None:
    (tmp_path / "made").write_text("by the test\n", encoding="utf-8")
    Path(os.environ["SEEN"]).write_text(str(tmp_path), encoding="utf-8")
