from __future__ import annotations

from collections.abc import Callable
from pathlib import Path

import pytest

from releng.ci import documents
from releng.lib import ROOT, needs

LICENSE = "MIT License\n\nCopyright (c) 2026 The authors\n\nPermission is hereby granted\n"
HEAD = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
ALL = f"{HEAD}\nFiles: *\nCopyright: 2026 The authors\nLicense: MIT\n"
AGREEING = {
    "LICENSE": LICENSE,
    "LICENSES/MIT.txt": LICENSE,
    ".reuse/dep5": ALL,
    "debian/copyright": ALL.replace("MIT", "Expat"),
}


@pytest.mark.parametrize(
    "files, faults",
    [
        ({}, []),
        # Another paragraph's copyright is not the whole tree's.
        (
            {".reuse/dep5": f"{HEAD}\nFiles: bench/*\nCopyright: 2020 Others\nLicense: MIT\n{ALL}"},
            [],
        ),
        ({"LICENSES/MIT.txt": LICENSE.replace("granted", "given")}, ["LICENSES/MIT.txt is not"]),
        ({"LICENSES/MIT.txt": LICENSE.replace("\n", "\r\n")}, ["LICENSES/MIT.txt is not"]),
        ({"LICENSES/MIT.txt": None}, ["LICENSES/MIT.txt is missing"]),
        (
            {".reuse/dep5": ALL.replace("2026", "2025")},
            [".reuse/dep5's Files: * gives the copyright '2025 The authors', LICENSE '2026 The"],
        ),
        (
            {"debian/copyright": ALL.replace("Files: *", "Files: src/*")},
            ["debian/copyright's Files: * gives the copyright None"],
        ),
        ({".reuse/dep5": None}, [".reuse/dep5's Files: * gives the copyright None"]),
        (
            {
                "LICENSE": LICENSE.replace("(c) ", ""),
                "LICENSES/MIT.txt": LICENSE.replace("(c) ", ""),
            },
            ["LICENSE has no line 'Copyright (c) YEAR HOLDERS'"],
        ),
    ],
    ids=[
        "agreeing",
        "another-paragraph",
        "other-words",
        "other-line-ends",
        "no-copy",
        "other-year",
        "no-files-star",
        "no-dep5",
        "no-notice",
    ],
)
def test_the_license_s_copy_and_copyright_are_license_s(
    tmp_path: Path, files: dict[str, str | None], faults: list[str]
) -> None:
    given: dict[str, str | None] = {**AGREEING, **files}
    for name, text in given.items():
        if text is not None:
            (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / name).write_bytes(text.encode())
    found = documents.license_faults(tmp_path)
    assert len(found) == len(faults)
    assert all(line.startswith(fault) for line, fault in zip(found, faults))


@pytest.mark.parametrize(
    "length, faulty",
    # lintian's "very-long-line-length-in-source-file 513 > 512" was of a line
    # of 512 characters and its end.
    [(510, False), (511, False), (512, True), (600, True)],
)
def test_a_line_is_too_long_as_lintian_counts_it(tmp_path: Path, length: int, faulty: bool) -> None:
    path = tmp_path / "NOTES.md"
    path.write_text(f"short\n{'x' * length}\nshort\n", encoding="utf-8")
    found = documents.long_lines(path)
    assert found == (
        [f"{path}:2: {length + 1} characters with its end, more than lintian allows"]
        if faulty
        else []
    )


@pytest.fixture
def quoting(tmp_path: Path) -> Path:
    """The three files that quote what the README's commands need, as the tree has them."""
    for name in "README.md", "CONTRIBUTING.md", "tests/CMakeLists.txt":
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text((ROOT / name).read_text(encoding="utf-8"))
    return tmp_path


@pytest.mark.parametrize(
    "name, old, new, fault",
    [
        (
            "README.md",
            "install g++ cmake ninja-build libgtest-dev\n",
            "install g++ cmake ninja-build libgtest-dev python3-pytest\n",
            "README.md: the block of `cmake --workflow --preset dev` does not install by",
        ),
        (
            "README.md",
            "install g++ cmake ninja-build\ncmake --workflow --preset release",
            "install g++ cmake\ncmake --workflow --preset release",
            "README.md: the block of `cmake --workflow --preset release` does not install by",
        ),
        (
            "CONTRIBUTING.md",
            "| the suite | `libgtest-dev` |",
            "| the suite | `libgtest-dev python3-pytest` |",
            "CONTRIBUTING.md: the preset table's `dev` does not need `libgtest-dev`",
        ),
        (
            "CONTRIBUTING.md",
            "| needs, beyond `g++ cmake ninja-build` |",
            "| needs, beyond `g++ cmake` |",
            "CONTRIBUTING.md: the preset table's needs are not beyond `g++ cmake ninja-build`",
        ),
        (
            "tests/CMakeLists.txt",
            'ninja-build libgtest-dev")',
            'ninja-build libgtest-dev python3-debian")',
            "tests/CMakeLists.txt: GoogleTest's refusal does not say `sudo apt-get install g++",
        ),
    ],
    ids=["readme-test", "readme-build", "contributing-dev", "contributing-header", "cmake"],
)
def test_each_file_that_quotes_another_list_than_the_needs_table_is_named(
    quoting: Path, name: str, old: str, new: str, fault: str
) -> None:
    assert documents.needs_faults(quoting) == []
    text = (quoting / name).read_text()
    assert old in text
    (quoting / name).write_text(text.replace(old, new))
    (said,) = documents.needs_faults(quoting)
    assert said.startswith(fault), said


@pytest.mark.parametrize(
    "name, text, fault",
    [
        ("README.md", "Take `feet_to_inches-2.0.0-linux-ARCH.tar.gz`.\n", None),
        ("README.md", "Take `feet_to_inches-VERSION-linux-ARCH.tar.gz`.\n", None),
        (
            "README.md",
            "A line.\nTake `feet_to_inches-1.9.9-linux-ARCH.tar.gz`.\n",
            "README.md:2: names 1.9.9, not 2.0.0,",
        ),
        ("man/feet_to_inches.1", ".Os feet_to_inches 1.9.9\n", "man/feet_to_inches.1:1: names"),
        (
            "debian/control",
            "Description: 2.0.0 and 2.0.1\n",
            "debian/control:1: names 2.0.1, not 2.0.0,",
        ),
        # Debian Policy's versions, and numbers that are no version of three parts.
        ("debian/control", "Standards-Version: 4.7.2\n", None),
        ("RELEASING.md", "follows Policy 4.7.2: from 4.6.2 to 4.7.2\n", None),
        ("CONTRIBUTING.md", "CMake 3.25, Windows 10.0.19041.1, 1.2.3.4\n", None),
        # History: earlier entries stay as they were.
        ("NEWS.md", "# News\n\n## 2.0.0 (2027-01-01)\n\n## 1.9.9 (2026-12-20)\n", None),
        ("debian/changelog", "feet-to-inches (1.9.9) unstable; urgency=medium\n", None),
    ],
)
def test_a_document_names_the_changelog_s_newest_version_or_none(
    tmp_path: Path, name: str, text: str, fault: str | None
) -> None:
    (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / name).write_text(text, encoding="utf-8")
    found = documents.version_faults("2.0.0", [Path(name)], tmp_path)
    assert len(found) == (fault is not None)
    assert all(line.startswith(str(fault)) for line in found)


@pytest.mark.parametrize(
    "change, fault",
    [
        (lambda words: words, None),
        (lambda words: words[1:], "it lacks ['{first}'] and has [] too"),
        (lambda words: [*words, "cowsay"], "it lacks [] and has ['cowsay'] too"),
        # Twice is no package more, but not the list either.
        (lambda words: [*words, words[0]], "it lacks [] and has [] too"),
        (lambda words: [], "CONTRIBUTING.md has no apt-get install line"),
    ],
    ids=["same", "lacking", "more", "twice", "none"],
)
def test_contributing_s_apt_get_line_names_exactly_the_stages_packages(
    change: Callable[[list[str]], list[str]], fault: str | None
) -> None:
    words = change(needs.all_packages())
    # Continued over lines, with an option, as CONTRIBUTING.md writes it.
    line = (
        " \\\n    ".join(["sudo apt-get install --no-install-recommends", *words]) if words else ""
    )
    found = documents.apt_faults(f"Everything:\n\n```sh\n{line}\n```\n")
    if fault is None:
        assert found == []
    else:
        (said,) = found
        assert said.endswith(fault.format(first=needs.all_packages()[0])), said
