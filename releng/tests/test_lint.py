from __future__ import annotations

import json
import re
import subprocess
from pathlib import Path

import pytest

from releng.ci import lint
from releng.lib import steps


def tree(root: Path, files: dict[str, str]) -> lint.Tree:
    """A tree of these files, outside git, read as lint reads one."""
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text, encoding="utf-8")
    return lint.Tree.read(root)


def lines(count: int, first: str = "#!/bin/sh") -> str:
    return "".join(f"{first if number == 1 else ': line'}\n" for number in range(1, count + 1))


@pytest.mark.parametrize(
    "name, first, kind",
    [
        ("run", "#!/bin/sh", "shell"),
        ("run", "#!/usr/bin/env bash", "shell"),
        ("run", "#! /bin/dash -e", "shell"),
        ("run", "#!/bin/mksh", "shell"),
        ("lib.sh", "# sourced, so with no #! line", "shell"),
        ("platforms.bash", "", "shell"),
        ("odd.sh", "#!/usr/bin/python3", "shell"),  # its name says which
        ("tool", "#!/usr/bin/python3", "python"),
        ("tool", "#!/usr/bin/env python3.11", "python"),
        ("tool.py", "", "python"),
        ("rules", "#!/usr/bin/make -f", None),
        ("run", "#!/bin/shell", None),
        ("run", "#!/usr/bin/perl", None),
        ("notes.txt", "sh is a shell", None),
    ],
)
def test_a_script_is_found_by_its_name_or_its_first_line(
    tmp_path: Path, name: str, first: str, kind: str | None
) -> None:
    found = tree(tmp_path, {f"packaging/{name}": f"{first}\necho\n"})
    assert found.scripts == ([f"packaging/{name}"] if kind == "shell" else [])
    assert found.pythons == ([f"packaging/{name}"] if kind == "python" else [])


# sbuild's configuration is Perl: its syntax is checked like any script's.
@pytest.mark.parametrize(
    "text, finding",
    [("$conf = { 'a' => [1] };\n1;\n", False), ("$conf = { 'a' => [1] ;\n1;\n", True)],
    ids=["good", "unbalanced"],
)
def test_perl_checks_the_syntax_of_each_perl_file(tmp_path: Path, text: str, finding: bool) -> None:
    found = tree(tmp_path, {"releng/debian/build.pl": text, "releng/notes.txt": "not Perl\n"})
    assert found.perls == ["releng/debian/build.pl"]
    assert bool(lint.perl(tmp_path, found.perls).lines) == finding


def test_a_link_to_a_script_is_not_a_script_of_its_own(tmp_path: Path) -> None:
    (tmp_path / "link.sh").symlink_to("run.sh")
    found = tree(tmp_path, {"run.sh": "#!/bin/sh\n"})
    assert found.files == ["link.sh", "run.sh"]
    assert found.scripts == ["run.sh"]


def test_without_git_the_tree_is_every_file_but_the_builds(tmp_path: Path) -> None:
    found = tree(
        tmp_path,
        {
            "build/dev/made.sh": "",
            "obj-x86_64-linux-gnu/made.sh": "",
            "packaging/build/kept.sh": "",  # a build folder only at the top is a build
            "run.sh": "",
        },
    )
    assert found.files == ["packaging/build/kept.sh", "run.sh"]


@pytest.mark.needs("git")
def test_in_a_clone_the_tree_is_git_s_files_and_new_ones_not_ignored(tmp_path: Path) -> None:
    def git(*words: str) -> None:
        subprocess.run(["git", *words], cwd=tmp_path, check=True, capture_output=True)

    git("init", "-q")
    tree(
        tmp_path,
        {
            ".gitignore": "/build/\n",
            "tracked.sh": "",
            "deleted.sh": "",
            "new.sh": "",
            "build/made.sh": "",
        },
    )
    git("add", ".gitignore", "tracked.sh", "deleted.sh")
    (tmp_path / "deleted.sh").unlink()
    found = lint.Tree.read(tmp_path)
    assert found.files == [".gitignore", "deleted.sh", "new.sh", "tracked.sh"]
    assert found.scripts == ["new.sh", "tracked.sh"]


@pytest.mark.parametrize(
    "name, line, why",
    [
        ("run.sh", "# shellcheck disable=SC2086", "says not why"),
        ("run.sh", "#shellcheck disable=SC1090", "says not why"),
        ("run.sh", "    # shellcheck disable=SC2046,SC2086", "says not why"),
        ("run.sh", "# shellcheck disable=all  # quiet", "says not why"),
        ("run.sh", "# shellcheck disable=SC2086  # the words are meant to split", None),
        ("run.sh", "    # shellcheck disable=SC2046,SC2086 # split on purpose", None),
        ("run.sh", "# shellcheck source=packaging/helpers.bash", None),
        ("src/x.cpp", "int x;  // NOLINT", "names no check, or says not why"),
        ("src/x.cpp", "int x;  // NOLINT(cert-err58-cpp)", "names no check, or says not why"),
        ("src/x.cpp", "int x;  // NOLINT(cert-err58-cpp): made before main", None),
        ("tests/x.hpp", "// NOLINTNEXTLINE(misc-a,bugprone-*): both are meant", None),
        (
            "tests/x.hpp",
            "// NOLINTBEGIN(misc-a): a region hides too much",
            "names no check, or says not why",
        ),
    ],
)
def test_a_silenced_finding_names_its_check_and_says_why(
    tmp_path: Path, name: str, line: str, why: str | None
) -> None:
    found = tree(tmp_path, {name: f"// a first line\n{line}\n"})
    assert lint.silenced(found) == ([f"{name}:2:{line}  <- {why}"] if why else [])


@pytest.mark.parametrize(
    "name, text, outcome",
    [
        ("releng/tests/standins/long.sh", lines(101), "finding"),
        ("releng/tests/standins/long.sh", lines(100), None),
        ("packaging/helper.sh", lines(101, "# sourced"), "finding"),
        ("releng/tests/standins/long", lines(101), "finding"),  # a script by its first line
        ("packaging/check-something", lines(101, "#!/bin/bash"), "finding"),
        ("packaging/helpers.bash", lines(150, "# sourced"), "finding"),
        ("releng/tool.py", lines(500, "#!/usr/bin/python3"), None),
    ],
)
def test_a_shell_file_has_at_most_100_lines(
    tmp_path: Path, name: str, text: str, outcome: str | None
) -> None:
    length = text.count("\n")
    found = lint.long_shell_files(tree(tmp_path, {name: text}))
    why = "a shell file of over 100 lines: split it, or make it Python"
    assert found == ([f"{name}: {length} lines  <- {why}"] if outcome == "finding" else [])


# Each line is written with its interpreter apart, so that this file does
# not hand one a program itself.
@pytest.mark.parametrize(
    "line, interpreter, what",
    [
        ("{} -c 'import sys'", "python3", "a program handed to python3 inline (-c)"),
        (
            "/usr/bin/{} -Ic 'import os'",
            "python3",
            "a program handed to /usr/bin/python3 inline (-Ic)",
        ),
        ("{} -euc 'echo \"$1\"' sh x", "sh", "a program handed to sh inline (-euc)"),
        ("{} -o pipefail -c 'false | true'", "bash", "a program handed to bash inline (-c)"),
        ("{} -ce 'exit 1'", "dash", "a program handed to dash inline (-ce)"),
        ("{} -ne 'print if /x/' file", "perl", "a program handed to perl inline (-ne)"),
        ("{} -e 'console.log(1)'", "node", "a program handed to node inline (-e)"),
        (
            "run([{}, '-c', code])",
            "sys.executable",
            "a program handed to sys.executable inline (-c)",
        ),
        ('run(["{}", "-c", command])', "bash", "a program handed to bash inline (-c)"),
        ("`{} -c '...'` in a README", "python3", "a program handed to python3 inline (-c)"),
        ("{} - <<'EOF'", "python3", "a heredoc fed to python3 as its program"),
        ("{} <<EOF", "bash", "a heredoc fed to bash as its program"),
        ("{} -s one two <<EOF", "sh", "a heredoc fed to sh as its program"),
        ("cat <<EOF | {}", "python3", "a heredoc fed to python3 as its program"),
        ('{} <<<"$program"', "bash", "a heredoc fed to bash as its program"),
        # What only looks like one.
        ("ssh -c aes128-ctr host", "", None),
        ("release.sh -c", "", None),
        ("g++ -c src/feet_to_inches.cpp -o feet_to_inches.o", "", None),
        ("sed -e 's/a/b/' file", "", None),
        ("bash packaging/check-debs", "", None),
        ("python3 -m pytest -c pytest.ini", "", None),
        ("python3 tool.py <<EOF", "", None),  # the heredoc is the script's data
        ("cat >\"$work/bin/sbuild\" <<'EOF'", "", None),
        ("while stream.read(1 << 20):", "", None),
        ("diff - <(made trixie) <<'EOF'", "", None),
        ('exec /usr/bin/python3 "$(dirname "$0")/../releng/__main__.py" lint "$@"', "", None),
    ],
)
def test_an_inline_interpreter_is_found(line: str, interpreter: str, what: str | None) -> None:
    assert lint.inline_program(line.format(interpreter)) == what


def test_an_inline_interpreter_is_found_in_any_file_of_the_tree(tmp_path: Path) -> None:
    program = "exec {} \\\n    -c 'import sys'\n".format("python3")
    names = ["packaging/old", ".ci/run", "releng/old.py", "man/page.1"]
    found = lint.inline_interpreters(
        tree(tmp_path, {name: f"# a first line\n{program}" for name in names})
    )
    what = "a program handed to python3 inline (-c): put it in a file of its own"
    assert found == [f"{name}:2:exec python3 \\  <- {what}" for name in sorted(names)]


def test_the_compiled_sources_are_those_of_src_and_tests(tmp_path: Path) -> None:
    top = tmp_path.resolve()
    commands = [
        {"directory": f"{top}/build/dev", "file": f"{top}/src/a.cpp"},
        {"directory": f"{top}/build/dev", "file": "../../tests/b.cpp"},
        {"directory": f"{top}/build/dev", "file": f"{top}/tests/b.cpp"},
        {"directory": f"{top}/build/dev", "file": f"{top}/build/dev/generated.cpp"},
        {"directory": "/usr/src", "file": "/usr/src/googletest/gtest-all.cc"},
    ]
    found = tree(
        tmp_path,
        {
            lint.DATABASE: json.dumps(commands),
            "src/a.cpp": "",
            "tests/b.cpp": "",
            "tests/c.cpp": "",
            "tests/c.hpp": "",
        },
    )
    sources = lint.compiled(tmp_path)
    assert sources == ["src/a.cpp", "tests/b.cpp"]
    assert lint.uncompiled(found, sources) == [
        "tests/c.cpp: not in the dev build's compile commands, so clang-tidy cannot check it"
    ]


@pytest.mark.parametrize(
    "text, error",
    [
        (None, "is missing: the dev preset must set CMAKE_EXPORT_COMPILE_COMMANDS"),
        ('[{"directory": "/usr/src", "file": "/usr/src/x.cpp"}]', "names no file of src/"),
        ('{"file": "src/a.cpp"}', "not a list of compile commands"),
        ("[{", "Expecting"),
    ],
)
def test_compile_commands_that_name_nothing_to_check_stop_lint(
    tmp_path: Path, text: str | None, error: str
) -> None:
    if text is not None:
        tree(tmp_path, {lint.DATABASE: text})
    with pytest.raises(lint.LintError, match=error):
        lint.compiled(tmp_path)


def test_clang_tidy_s_findings_are_from_the_top_in_order_and_each_once(tmp_path: Path) -> None:
    top = tmp_path.resolve()
    finding = "warning: a finding [misc-x,-warnings-as-errors]"
    found = [
        f"{top}/tests/run_program.hpp:10:5: {finding}",
        f"{top}/tests/run_program.hpp:9:12: {finding}",
        f"{top}/tests/run_program.hpp:9:3: error: another [bugprone-y]",
        f"{top}/tests/run_program.hpp:10:5: {finding}",  # from a second source that includes it
        f"{top}/src/feet_to_inches.cpp:100:1: {finding}",
    ]
    assert lint.tidy_findings(tmp_path, found) == [
        "src/feet_to_inches.cpp:100:1: warning: a finding [misc-x]",
        "tests/run_program.hpp:9:3: error: another [bugprone-y]",
        "tests/run_program.hpp:9:12: warning: a finding [misc-x]",
        "tests/run_program.hpp:10:5: warning: a finding [misc-x]",
    ]


@pytest.mark.parametrize("setting, jobs", [("3", 3), ("12", 12), ("", None)])
def test_lint_jobs_says_how_many_checks_run_at_a_time(setting: str, jobs: int | None) -> None:
    assert lint.jobs({"LINT_JOBS": setting}) == (jobs or steps.usable_processors())


@pytest.mark.parametrize("setting", ["0", "03", "-1", "1.5", "all"])
def test_lint_jobs_is_a_whole_number_from_1(setting: str) -> None:
    with pytest.raises(lint.LintError, match="LINT_JOBS must be a whole number from 1"):
        lint.jobs({"LINT_JOBS": setting})


@pytest.mark.needs("shellcheck")
def test_shellcheck_s_findings_are_one_a_line(tmp_path: Path) -> None:
    tree(tmp_path, {"quoted.sh": '#!/bin/sh\necho "$1"\n', "unquoted.sh": "#!/bin/sh\necho $1\n"})
    assert lint.shellcheck(tmp_path, ["quoted.sh"]).lines == []
    (finding,) = lint.shellcheck(tmp_path, ["quoted.sh", "unquoted.sh"]).lines
    assert finding.startswith("unquoted.sh:2:6: ") and finding.endswith("[SC2086]")


@pytest.mark.needs("black")
def test_black_names_each_file_it_would_reformat(tmp_path: Path) -> None:
    tree(tmp_path, {"releng/good.py": "x = 1\n", "releng/bad.py": "x=1\n"})
    assert lint.black(tmp_path).lines == ["black would reformat: releng/bad.py"]


def dep5(files: str = "*", license: str = "MIT", copyright: bool = True) -> str:
    """A .reuse/dep5 of one paragraph, which gives these files a license."""
    held = "Copyright: 2026 The authors\n" if copyright else ""
    return (
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
        f"Files: {files}\n{held}License: {license}\n"
    )


# reuse passes over empty files: each of these has a line.
LICENSED = {
    "LICENSES/MIT.txt": "MIT License\n",
    ".reuse/dep5": dep5(),
    "src/a.cpp": "int a;\n",
    "run.sh": "#!/bin/sh\n",
}
NONE = "The following files have no copyright and licensing information:"


@pytest.mark.needs("reuse")
@pytest.mark.parametrize(
    "files, findings",
    [
        ({}, []),
        ({".reuse/dep5": dep5("src/*")}, [f"{NONE} run.sh"]),
        (
            {".reuse/dep5": dep5("src/*"), "run.sh": "#!/bin/sh\n# Copyright 2026 Someone\n"},
            ["The following files have no licensing information: run.sh"],
        ),
        # LICENSE is for people: reuse reads only LICENSES/.
        (
            {"LICENSES/MIT.txt": None, "LICENSE": "MIT License\n"},
            [
                "missing licenses: 'MIT' found in: run.sh",
                "missing licenses: 'MIT' found in: src/a.cpp",
            ],
        ),
        (
            {".reuse/dep5": dep5(license="MIT AND GPL-3.0-only")},
            [
                "missing licenses: 'GPL-3.0-only' found in: run.sh",
                "missing licenses: 'GPL-3.0-only' found in: src/a.cpp",
            ],
        ),
        (
            {".reuse/dep5": dep5(license="Nonsense-1")},
            [
                "bad licenses: 'Nonsense-1' found in: run.sh",
                "bad licenses: 'Nonsense-1' found in: src/a.cpp",
                "missing licenses: 'Nonsense-1' found in: run.sh",
                "missing licenses: 'Nonsense-1' found in: src/a.cpp",
                "The following licenses are not used: MIT",
            ],
        ),
        (
            {"LICENSES/Apache-2.0.txt": "Apache License\n"},
            ["The following licenses are not used: Apache-2.0"],
        ),
        # A paragraph without its Copyright breaks the whole file, which
        # reuse logs for every file it reads: the error is named once.
        (
            {".reuse/dep5": dep5(copyright=False)},
            [
                "The following licenses are not used: MIT",
                f"{NONE} run.sh",
                f"{NONE} src/a.cpp",
                ".reuse/dep5 has syntax errors",
            ],
        ),
    ],
    ids=[
        "licensed",
        "outside-dep5",
        "copyright-only",
        "LICENSE-alone",
        "license-not-in-LICENSES",
        "not-an-SPDX-license",
        "unused-license",
        "broken-dep5",
    ],
)
def test_reuse_names_each_file_and_license_at_fault(
    tmp_path: Path, files: dict[str, str | None], findings: list[str]
) -> None:
    root = tmp_path / "tree"
    given: dict[str, str | None] = {**LICENSED, **files}
    tree(root, {name: text for name, text in given.items() if text is not None})
    found = lint.reuse(lint.Tree.read(root), tmp_path / "work")
    assert found.lines == [f"reuse: {finding}" for finding in findings]


# Without git, reuse by itself would read the builds' files as the project's.
@pytest.mark.needs("reuse")
def test_without_git_reuse_reads_every_file_but_the_builds(tmp_path: Path) -> None:
    unlicensed = ["build/dev/made.cpp", "obj-x86_64-linux-gnu/made.o", "packaging/build/kept.sh"]
    root = tmp_path / "tree"
    found = tree(
        root,
        {**LICENSED, ".reuse/dep5": dep5("src/* run.sh")} | {name: "x\n" for name in unlicensed},
    )
    assert lint.reuse(found, tmp_path / "work").lines == [f"reuse: {NONE} packaging/build/kept.sh"]


@pytest.mark.needs("reuse", "git")
def test_in_a_clone_reuse_reads_git_s_files_and_new_ones_not_ignored(tmp_path: Path) -> None:
    def git(*words: str) -> None:
        subprocess.run(["git", *words], cwd=root, check=True, capture_output=True)

    root = tmp_path / "tree"
    root.mkdir()
    git("init", "-q")
    unlicensed = ["tracked.txt", "deleted.txt", "new/made.txt", "made/x.txt"]
    tree(
        root,
        {**LICENSED, ".reuse/dep5": dep5("src/* run.sh .gitignore"), ".gitignore": "/made/\n"}
        | {name: "x\n" for name in unlicensed},
    )
    git("add", "tracked.txt", "deleted.txt")
    (root / "deleted.txt").unlink()
    found = lint.reuse(lint.Tree.read(root), tmp_path / "work")
    assert found.lines == [f"reuse: {NONE} new/made.txt", f"reuse: {NONE} tracked.txt"]


@pytest.mark.parametrize(
    "on_path, clang_tidy, refusal",
    [
        (["pyflakes3", "reuse"], "clang-tidy", "no shellcheck (apt-get install shellcheck)"),
        (["shellcheck", "reuse"], "clang-tidy", "no pyflakes3 (apt-get install pyflakes3)"),
        (["shellcheck", "pyflakes3"], "", "no clang-tidy (apt-get install clang-tidy)"),
    ],
)
def test_a_missing_linter_is_named_with_its_package(
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    on_path: list[str],
    clang_tidy: str,
    refusal: str,
) -> None:
    for name in [*on_path, clang_tidy]:
        if name:
            (tmp_path / name).write_text("#!/bin/sh\n")
            (tmp_path / name).chmod(0o755)
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(lint.LintError, match=rf"^{re.escape(refusal)}$"):
        lint.find_tools({"CLANG_TIDY": str(tmp_path / clang_tidy)} if clang_tidy else {})


MYPY_SAID = "a.py:3: error: Name 'x' is not defined\na.py:3: note: see\nFound 1 error in 1 file\n"


# A tool's findings are only the lines in their form; one that fails with
# none could not check, and says so with what it said.
@pytest.mark.parametrize(
    "status, said, findings",
    [
        (0, "Success: no issues found\n", []),
        (1, MYPY_SAID, ["a.py:3: error: Name 'x' is not defined"]),
        (2, "mypy: can't read file 'releng': No such file or directory\n", None),
        (1, "", None),
    ],
    ids=["clean", "a-finding", "failed-without-one", "failed-silent"],
)
def test_a_tool_s_findings_are_its_lines_in_their_form(
    status: int, said: str, findings: list[str] | None
) -> None:
    done = subprocess.CompletedProcess(["mypy"], status, said, "")
    if findings is None:
        with pytest.raises(lint.LintError, match="^mypy failed without a finding$") as failed:
            lint.tool_findings("mypy", done, lint.MYPY_ERROR)
        assert failed.value.output == said
    else:
        assert lint.tool_findings("mypy", done, lint.MYPY_ERROR) == findings
