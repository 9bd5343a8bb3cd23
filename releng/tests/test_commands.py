from __future__ import annotations

import argparse
import importlib
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

from releng.__main__ import COMMANDS, main
from releng.lib import ROOT, needs


def every_command(
    table: dict[str, str] = COMMANDS, words: tuple[str, ...] = ()
) -> Iterator[tuple[tuple[str, ...], str]]:
    """Each command's words and module, a group's own among them, as the
    command line has them: a new command is in the list without a word here."""
    for name, module in table.items():
        yield (*words, name), module
        parser = argparse.ArgumentParser()
        importlib.import_module(module).arguments(parser)
        if parser.get_default("commands") is not None:
            yield from every_command(parser.get_default("commands"), (*words, name))


@pytest.mark.parametrize(
    "words, module", [pytest.param(*case, id=" ".join(case[0])) for case in every_command()]
)
def test_each_command_s_help_is_its_module_s_docstring(
    words: tuple[str, ...],
    module: str,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    with pytest.raises(SystemExit) as done:
        main([*words, "--help"])
    assert done.value.code == 0
    said = capsys.readouterr().out
    doc = sys.modules[module].__doc__
    assert doc, f"{module} has no docstring to be its command's help"
    assert said.startswith(f"usage: releng {' '.join(words)} ")
    assert doc in said
    # Its line in its group's list: the first paragraph, less its stop, on one line
    # (argparse would break it at a hyphen).
    monkeypatch.setenv("COLUMNS", "10000")
    with pytest.raises(SystemExit):
        main([*words[:-1], "--help"])
    listed = " ".join(capsys.readouterr().out.split())
    first = " ".join(doc.split("\n\n")[0].split()).rstrip(".")
    assert f" {words[-1]} {first} ".casefold() in f" {listed} ".casefold()


def test_needs_answers_with_the_standard_library_alone_importing_no_other_command() -> None:
    # -S: without the site's packages, as on a machine that has none installed yet.
    done = subprocess.run(
        ["/usr/bin/python3", "-I", "-S", "-X", "importtime"]
        + [str(ROOT / "releng" / "__main__.py"), "needs", "format"],
        capture_output=True,
        text=True,
    )
    assert (done.returncode, done.stdout) == (0, "\n".join(needs.stage_packages("format")) + "\n")
    imported = {
        line.rsplit("|", 1)[1].strip()
        for line in done.stderr.splitlines()
        if line.startswith("import time:")
    }
    assert {name for name in imported if name.startswith("releng")} == {
        "releng",
        "releng.lib",
        "releng.lib.commands",
        "releng.lib.needs",
    }


def named_by(module: str) -> set[str]:
    """The command names a module's name gives: its own, or its folder's and
    its own joined (releng.check.arch is check-arch), with - for _."""
    parts = module.removeprefix("releng.").replace("_", "-").split(".")
    return {parts[-1], "-".join(parts[-2:])}


@pytest.mark.parametrize(
    "words, module", [pytest.param(*case, id=" ".join(case[0])) for case in every_command()]
)
def test_each_command_s_module_bears_its_name(words: tuple[str, ...], module: str) -> None:
    assert words[-1] in named_by(module), f"{' '.join(words)} is {module}"


def entry_points() -> list[str]:
    listed = subprocess.run(
        ["git", "-C", str(ROOT), "ls-files", "-z", ".ci", "bench", "packaging"],
        capture_output=True,
        check=True,
    ).stdout.decode()
    return [name for name in listed.split("\0") if name and "releng/__main__.py" in read(name)]


def read(name: str) -> str:
    try:
        return (ROOT / name).read_text(encoding="utf-8")
    except UnicodeDecodeError:
        return ""


@pytest.mark.parametrize("name", entry_points())
def test_each_entry_point_bears_its_command_s_name(name: str) -> None:
    # Its one exec line runs the command of its own name, or, for a folder's
    # `run` (.ci/run, bench/run), of the folder's.
    (line,) = [line for line in read(name).splitlines() if line.startswith("exec ")]
    words = line.split('__main__.py"', 1)[1].split()
    command = [word for word in words if word != '"$@"']
    path = Path(name)
    own = path.parent.name.lstrip(".") if path.name == "run" else path.name
    assert command[-1] == own, f"{name} runs {' '.join(command)}"


@pytest.mark.parametrize(
    "words, refusal",
    [
        ([], "the following arguments are required: COMMAND"),
        (["no-such-command"], "argument COMMAND: invalid choice: 'no-such-command'"),
        (["windows"], "the following arguments are required: COMMAND"),
        (["windows", "facts"], "argument COMMAND: invalid choice: 'facts'"),
        (["needs", "--no-such-option"], "unrecognized arguments: --no-such-option"),
    ],
)
def test_words_that_name_no_command_are_refused_with_the_usage(
    words: list[str], refusal: str, capsys: pytest.CaptureFixture[str]
) -> None:
    with pytest.raises(SystemExit) as done:
        main(words)
    assert done.value.code == 2
    said = capsys.readouterr().err
    assert said.startswith("usage: releng ")
    assert refusal in said
