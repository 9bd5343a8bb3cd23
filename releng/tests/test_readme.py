"""releng/README.md's table names each file of the package, and no file that
has gone: a module added, moved or renamed without it fails here."""

from __future__ import annotations

import re
import subprocess
from fnmatch import fnmatch

from releng.lib import ROOT

# Named by a pattern row of the table rather than one by one.
BY_PATTERN = ("tests/test_*.py", "tests/standins/*", "tests/__init__.py", "__init__.py")


def package_files() -> set[str]:
    listed = subprocess.run(
        ["git", "-C", str(ROOT / "releng"), "ls-files", "-z", "."], capture_output=True, check=True
    ).stdout.decode()
    return {name for name in listed.split("\0") if name and name != "README.md"}


def rows() -> set[str]:
    text = (ROOT / "releng/README.md").read_text(encoding="utf-8")
    return set(re.findall(r"^\| `([^`]+)` \|", text, re.MULTILINE))


def test_the_table_names_each_file_of_the_package_and_no_other() -> None:
    named = {row for row in rows() if "NAME" not in row and not row.endswith("/")}
    files = package_files()
    unnamed = {name for name in files if not any(fnmatch(name, p) for p in BY_PATTERN)}
    assert sorted(unnamed - named) == [], "files the table does not name"
    assert sorted(named - files) == [], "rows of files that are not there"
