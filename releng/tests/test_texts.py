"""What the documents stage reads of the program's texts from src/, and where
it finds a text the program does not write: by the shapes of a diagnostic,
the prompt and the result, and by the words that an earlier commit's source
wrote, in small trees of the documents, the suite and the history."""

from __future__ import annotations

import dataclasses
import subprocess
from pathlib import Path

import pytest

from releng.ci import documents, texts
from releng.lib import ROOT

SOURCE = (ROOT / texts.SOURCE).read_text(encoding="utf-8")
OLD = "expected a whole number of feet"
NEW = "expected a number of whole feet"


def test_the_texts_are_those_that_the_source_declares() -> None:
    assert texts.read(SOURCE) == texts.Texts(
        prompt="Enter number of feet :",
        unit=" inches",
        prefix="feet_to_inches: ",
        messages=(
            OLD,
            "number of feet is too large (largest is 2147483647)",
            "number of feet is too small (smallest is -2147483648)",
        ),
        with_reason=("read error", "write error"),
    )


@pytest.mark.parametrize(
    "source",
    [
        SOURCE.replace("constexpr char prompt[]", "const char *prompt"),
        SOURCE.replace('"feet_to_inches: %s\\n"', '"feet-to-inches: %s\\n"'),
    ],
    ids=["no-prompt-declared", "two-prefixes"],
)
def test_a_source_that_declares_no_texts_so_is_refused(source: str) -> None:
    with pytest.raises(texts.TextError, match="should declare `prompt` and `unit`"):
        texts.read(source)


@pytest.mark.parametrize(
    "text, faulty",
    [
        (f"`feet_to_inches: {OLD}`", False),
        ("`feet_to_inches: number of feet is too large (largest is 2147483647)`", False),
        ("    feet_to_inches: number of feet is too small (smallest is -2147483648)\n", False),
        ("`feet_to_inches: write error: No space left on device`", False),
        # A line end within it, as a paragraph wraps; the prefix alone, quoted.
        ("(`feet_to_inches: read\nerror: Input/output error` to a terminal)", False),
        ("`feet_to_inches: write error: ` and the system's reason", False),
        ('return "feet_to_inches: " + message;', False),
        ("`feet_to_inches: expected a whole number`", True),
        (f"`feet_to_inches: {OLD}, such as 3`", True),
        ("`feet_to_inches: write error`", True),
        ("feet_to_inches: cannot read: Is a directory\n", True),
        # The prompt, then nothing, the typed number, a result or a diagnostic.
        ('.Dq Li "Enter number of feet :"', False),
        ("Enter number of feet :3\n36 inches$\n", False),
        ("bytes `Enter number of feet :36 inches`.", False),
        ("Enter number of feet :-25769803776 inches\n", False),
        (f"Enter number of feet :feet_to_inches: {OLD}\n", False),
        ("bytes `Enter number of feet :36 in`.", True),
        ("Enter number of feet :36 inches.\n", True),
        ("Enter number of feet :feet_to_inches: oops\n", True),
    ],
)
def test_a_diagnostic_the_prompt_and_a_result_are_as_the_program_writes_them(
    text: str, faulty: bool
) -> None:
    found = texts.Finder(texts.read(SOURCE), []).faults("README.md", f"A line.\n{text}")
    assert [line.split(": ")[0] for line in found] == (["README.md:2"] if faulty else [])


def commit(root: Path, files: dict[str, str]) -> None:
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text, encoding="utf-8")
    git = ["git", "-C", str(root), "-c", "user.name=A", "-c", "user.email=a@example.org"]
    subprocess.run([*git, "add", "-A"], check=True)
    subprocess.run([*git, "commit", "-q", "--allow-empty", "-m", "a step"], check=True)


# Each place that quotes the refusal, in the files of a small tree.
FILES = {
    "README.md": "| no number | `feet_to_inches: {readme}` |\n",
    "man/feet_to_inches.1": """\
.Dd January 4, 2027
.Dt FEET_TO_INCHES 1
.Os feet_to_inches 1.0.0
.Sh NAME
.Nm feet_to_inches
.Nd convert a length in whole feet to inches
.Sh DIAGNOSTICS
.Bl -tag -width Ds
.It Li "feet_to_inches: {man_diagnostics}"
There is no number.
.El
.Sh EXAMPLES
.Bd -literal -offset indent
$ echo 5.5 | feet_to_inches
Enter number of feet :feet_to_inches: {man_examples}
.Ed
""",
    "packaging/windows/README.txt.in": "  No number:\n\n    feet_to_inches: {windows}\n\n",
    "tests/suite.hpp": 'inline const std::string not_whole = "{suite}";\n',
    "debian/tests/convert-three-feet": "printf 'Enter number of feet :36 inches' >expected\n",
    # History: what an earlier version wrote stays there.
    "NEWS.md": "# News\n\n## 1.0.0 (2026-12-20)\n\n- It says `feet_to_inches: {news}`.\n",
}
PLACES = ("readme", "man_diagnostics", "man_examples", "windows", "suite")


@pytest.mark.needs("git", "man")
@pytest.mark.parametrize(
    "stale, named",
    [
        (None, None),
        ("readme", "README.md:1: "),
        ("man_diagnostics", "man/feet_to_inches.1, as man renders it:"),
        ("man_examples", "man/feet_to_inches.1, as man renders it:"),
        ("windows", "packaging/windows/README.txt.in:3: "),
        ("suite", "tests/suite.hpp:1: "),
    ],
)
def test_a_reworded_refusal_left_anywhere_is_named_there(
    tmp_path: Path, stale: str | None, named: str | None
) -> None:
    subprocess.run(["git", "init", "-q", str(tmp_path)], check=True)

    def tree(source: str, words: dict[str, str]) -> dict[str, str]:
        laid = {name: text.format(news=OLD, **words) for name, text in FILES.items()}
        return {texts.SOURCE: source, **laid}

    commit(tmp_path, tree(SOURCE, {place: OLD for place in PLACES}))
    assert documents.text_faults(tmp_path) == []

    commit(
        tmp_path,
        tree(SOURCE.replace(OLD, NEW), {place: OLD if place == stale else NEW for place in PLACES}),
    )
    found = documents.text_faults(tmp_path)
    if named is None:
        assert found == []
    else:
        assert found and all(line.startswith(named) for line in found), found
        assert any(OLD in line for line in found)


NOW = texts.read(SOURCE)


def texts_with(**changes: str | tuple[str, ...]) -> texts.Texts:
    return dataclasses.replace(NOW, **changes)


INPUT_ERROR = texts_with(with_reason=("input error", "write error"))
IN = texts_with(unit=" in")


@pytest.mark.parametrize(
    "old, now, text, faulty",
    [
        (texts_with(prompt="Enter feet: "), NOW, "printf 'Enter feet: 36 inches' >out\n", True),
        (
            texts_with(prompt="Enter feet: "),
            NOW,
            "printf 'Enter number of feet :36 inches'\n",
            False,
        ),
        # A result's old unit: after a number, %d or a quote, not in prose.
        (IN, NOW, "`36 inches`, and prose in inches\n", False),
        (NOW, IN, "36 inchesC:\\Users\\you>\n", True),
        (NOW, IN, 'print(feet * 12, "inches", end="")\n', True),
        (NOW, IN, 'printf("%d inches", feet * 12);\n', True),
        (NOW, IN, "writes it in inches, exactly\n", False),
        # A message that takes a reason, where one follows it; not in prose.
        (NOW, INPUT_ERROR, "a read error wins\n", False),
        (NOW, INPUT_ERROR, '.message = "read error: Is a directory"},\n', True),
        # An old message within one of now's is now's.
        (
            texts_with(messages=("expected a whole number",)),
            NOW,
            f"`feet_to_inches: {OLD}`\n",
            False,
        ),
        (
            texts_with(messages=("expected a whole number",)),
            NOW,
            '"expected a whole number"\n',
            True,
        ),
    ],
)
def test_words_that_an_earlier_source_wrote_are_found_where_they_stay(
    old: texts.Texts, now: texts.Texts, text: str, faulty: bool
) -> None:
    found = texts.Finder(now, [old]).faults("tests/suite.hpp", text)
    assert [line.split(": ")[0] for line in found] == (["tests/suite.hpp:1"] if faulty else [])
