"""Shellcheck, pyflakes3, mypy, black, reuse and clang-tidy on the tree, and
its own rules.

Shellcheck on every shell script in the tree, pyflakes3 on every Python
file, mypy --strict and black on the release machinery (releng/, with
pyproject.toml's settings), perl -c on its Perl (sbuild's configuration),
reuse lint on every file (each one's license and copyright, from
.reuse/dep5 and LICENSES/), clang-tidy on src/ and tests/ with the compile
commands of the dev preset;
and the tree's own rules: a finding silenced inline names its check and says
why, a shell file has at most 100 lines, and no program is handed to an
interpreter inline. Lists each finding, by its path from the top of the
tree, and fails if there is any.

Scripts are found by their name's ending or their first line, not by a list,
so that a new one is not missed. The checks run side by side, at most
LINT_JOBS at a time (default: the processors this process may use);
CLANG_TIDY names the clang-tidy program. Their settings are .shellcheckrc,
.clang-tidy, tests/.clang-tidy and pyproject.toml.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator, Mapping, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

from releng.lib import ROOT, needs, steps

PYTHON = "/usr/bin/python3"  # Debian's, whose mypy and black are the ones installed
DATABASE = "build/dev/compile_commands.json"
LONGEST_SHELL = 100

SHELL_LINE = re.compile(r"#!\s*\S*/(?:env\s+)?(?:sh|bash|dash|ksh|mksh|posh)(?:\s|$)")
PYTHON_LINE = re.compile(r"#!\s*\S*/(?:env\s+)?python[0-9.]*(?:\s|$)")
ANY = re.compile("")
MYPY_ERROR = re.compile(r"[^ ]+:[0-9]+: error: ")
BLACK_FINDING = re.compile("would reformat ")
TIDY_FINDING = re.compile(r"([^ ]+):([0-9]+):([0-9]+): (?:warning|error): ")
C_COMPILED = re.compile(r"(?:src|tests)/[^/]+\.(?:c|cc|cpp|cxx)")
C_SOURCE = re.compile(r"(?:src|tests)/[^/]+\.(?:c|cc|cpp|cxx|h|hpp)")
SHELLCHECK_DISABLE = re.compile(r"\s*#\s*shellcheck\s+disable=")
SHELLCHECK_SAYS_WHY = re.compile(r"disable=SC[0-9]+(?:,SC[0-9]+)*\s+#\s*\S")
NOLINT_SAYS_WHY = re.compile(r"NOLINT(?:NEXTLINE)?\([a-z0-9.*,-]+\):\s*\S")
REUSE_ERROR = re.compile(r"reuse\.[a-z_.]+ - ERROR - (.*)")


class LintError(Exception):
    """Lint fails: with findings, or unable to check (a tool missing, or one
    failing without a finding)."""

    def __init__(self, message: str, output: str = "") -> None:
        super().__init__(message)
        self.output = output  # what the tool said, for whoever has to fix it


@dataclass
class Found:
    lines: list[str] = field(default_factory=list)  # the findings, one a line
    aside: str = ""  # what the tool said besides, for stderr


# The tree and its scripts.


def _regular(path: Path) -> bool:
    # Not a link, and not deleted but still in git's index.
    return path.is_file() and not path.is_symlink()


def _lines(path: Path, data: bytes | None = None) -> list[str]:
    """The file's lines as grep numbers them: split at newlines only."""
    text = (path.read_bytes() if data is None else data).decode("utf-8", "replace")
    return text.removesuffix("\n").split("\n") if text else []


def tree_files(root: Path) -> list[str]:
    """The tree's files: in a clone, the tracked ones and any new ones not
    ignored, so that a script is linted before it is committed; in an
    unpacked tarball, all but the builds'."""
    if shutil.which("git"):
        command = ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"]
        listed = subprocess.run(command, cwd=root, capture_output=True)
        if listed.returncode == 0:  # not outside a clone
            return sorted({os.fsdecode(name) for name in listed.stdout.split(b"\0") if name})
    names: list[str] = []
    for folder, subfolders, files in os.walk(root):
        here = Path(folder).relative_to(root)
        if here == Path("."):
            subfolders[:] = [s for s in subfolders if s != "build" and not s.startswith("obj-")]
        names += [(here / name).as_posix() for name in files]
    return sorted(names)


@dataclass(frozen=True)
class Tree:
    root: Path
    files: list[str]
    scripts: list[str]  # the shell scripts, by name or first line
    pythons: list[str]
    perls: list[str]  # such as sbuild's configuration

    @classmethod
    def read(cls, root: Path) -> Tree:
        files = tree_files(root)
        scripts: list[str] = []
        pythons: list[str] = []
        perls: list[str] = []
        for name in files:
            if not _regular(root / name):
                continue
            with open(root / name, "rb") as file:
                first = file.readline().decode("utf-8", "replace").rstrip("\n")
            if name.endswith((".sh", ".bash")) or SHELL_LINE.match(first):
                scripts.append(name)
            elif name.endswith(".py") or PYTHON_LINE.match(first):
                pythons.append(name)
            elif name.endswith(".pl"):
                perls.append(name)
        return cls(root, files, scripts, pythons, perls)


# The tools, each run on its share of the tree.


def find_tools(env: Mapping[str, str]) -> str:
    """The clang-tidy program; refuses a linter that is missing, naming its package."""
    clang_tidy = (
        env.get("CLANG_TIDY") or shutil.which("clang-tidy") or shutil.which("clang-tidy-14")
    )
    lacking = needs.missing_tools(["shellcheck", "pyflakes3", "reuse", PYTHON])
    if not clang_tidy:
        lacking.insert(0, ("clang-tidy", needs.TOOLS["clang-tidy"]))
    for module in [] if lacking else ["mypy", "black"]:
        if _run([PYTHON, "-m", module, "--version"], ROOT).returncode != 0:
            lacking.append((module, needs.MODULES[module]))
    if lacking:
        raise LintError("no {} (apt-get install {})".format(*lacking[0]))
    return clang_tidy or ""


def jobs(env: Mapping[str, str]) -> int:
    """How many checks run at a time: LINT_JOBS, or as many as the processors."""
    wanted = env.get("LINT_JOBS") or str(steps.usable_processors())
    if not re.fullmatch(r"[1-9][0-9]*", wanted):
        raise LintError("LINT_JOBS must be a whole number from 1")
    return int(wanted)


def _run(
    command: Sequence[str], root: Path, stderr: int = subprocess.STDOUT
) -> subprocess.CompletedProcess[str]:
    try:
        return subprocess.run(
            command,
            cwd=root,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=stderr,
            text=True,
            errors="replace",
        )
    except OSError as error:
        raise LintError(f"cannot run {command[0]}: {error.strerror}") from None


def tool_findings(
    name: str, done: subprocess.CompletedProcess[str], finding: re.Pattern[str] = ANY
) -> list[str]:
    """The lines of a tool's output that are findings, if it failed; one
    that failed without a finding could not check."""
    if done.returncode == 0:
        return []
    found = [line for line in done.stdout.splitlines() if finding.match(line)]
    if not found:
        raise LintError(f"{name} failed without a finding", done.stdout + (done.stderr or ""))
    return found


def shellcheck(root: Path, scripts: Sequence[str]) -> Found:
    # -x: it follows what a script sources.
    done = _run(["shellcheck", "-x", "-f", "gcc", *scripts], root, subprocess.PIPE)
    return Found(tool_findings("shellcheck", done), done.stderr)


def pyflakes(root: Path, pythons: Sequence[str]) -> Found:
    return Found(tool_findings("pyflakes3", _run(["pyflakes3", *pythons], root)) if pythons else [])


def perl(root: Path, perls: Sequence[str]) -> Found:
    """Perl's own check of each file's syntax."""
    lines: list[str] = []
    for name in perls:
        done = _run(["perl", "-c", "--", name], root, subprocess.PIPE)
        if done.returncode != 0:
            lines += done.stderr.splitlines() or [f"{name}: perl -c failed"]
    return Found(lines)


def mypy(root: Path) -> Found:
    # No cache, so that lint leaves nothing in the tree: mypy writes none to /dev/null.
    done = _run([PYTHON, "-m", "mypy", "--cache-dir", "/dev/null", "releng"], root)
    return Found(tool_findings("mypy", done, MYPY_ERROR))


def black(root: Path) -> Found:
    # Not --quiet, which keeps back even the names of the files to reformat.
    done = _run([PYTHON, "-m", "black", "--check", "releng"], root)
    top, said = f"{root.resolve()}/", len("would reformat ")
    found = tool_findings("black", done, BLACK_FINDING)
    return Found([f"black would reformat: {line[said:].removeprefix(top)}" for line in found])


def reuse(tree: Tree, work: Path) -> Found:
    """reuse lint on the tree's files, those the other checks see. Without
    git, in an unpacked tarball, reuse would read every file under the top,
    the builds' too: so it reads a copy of these alone, in a clone as well."""
    copy = work / "reuse"
    for name in tree.files:
        if _regular(tree.root / name):  # reuse passes over links itself
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(tree.root / name, copy / name)
    # One process: its many would only contend with the other checks.
    command = ["reuse", "--no-multiprocessing", "--root", ".", "lint"]
    done = _run(command, copy, subprocess.PIPE)
    found = reuse_findings(done.stdout, done.stderr)
    if done.returncode != 0 and not found:
        raise LintError("reuse lint failed without a finding", done.stdout + done.stderr)
    return Found(found)


def reuse_findings(report: str, errors: str) -> list[str]:
    """Each file or license that reuse lint's report lists, under the
    sentence that says what is wrong with it, and each error it logs once
    (a broken .reuse/dep5 is logged for every file, with its traceback)."""
    found: list[str] = []
    heading = sentence = ""
    for line in report.splitlines():
        if line.startswith("# "):
            heading, sentence = line[2:].lower(), ""
            if heading == "summary":
                break
        elif line.startswith("* "):
            # "'GPL-3.0-only' found in:" says what only under its heading.
            said = f"{heading}: {sentence}" if sentence.startswith("'") else sentence
            found.append(f"reuse: {said} {line[2:]}")
        elif line:
            sentence = line
    for line in errors.splitlines():
        error = REUSE_ERROR.match(line)
        if error and f"reuse: {error.group(1)}" not in found:
            found.append(f"reuse: {error.group(1)}")
    return found


def configure(root: Path) -> None:
    done = _run(["cmake", "--preset", "dev"], root)
    if done.returncode != 0:
        raise LintError("cmake --preset dev failed", done.stdout)


def compiled(root: Path, database: str = DATABASE) -> list[str]:
    """The files of src/ and tests/ that the dev build compiles, as its
    compile commands name them."""
    path, top = root / database, root.resolve()
    if not path.is_file():
        raise LintError(
            f"{database} is missing: the dev preset must set CMAKE_EXPORT_COMPILE_COMMANDS"
        )
    try:
        commands = json.loads(path.read_text(encoding="utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise LintError(f"{database}: {error}") from None
    try:
        # A file named from the top is itself: Path(folder, "/x") is /x.
        files = [Path(str(each.get("directory", top)), each["file"]).resolve() for each in commands]
    except (AttributeError, KeyError, TypeError):
        raise LintError(
            f"{database}: not a list of compile commands, each naming its file"
        ) from None
    # Those outside the tree are not ours to check.
    names = {file.relative_to(top).as_posix() for file in files if file.is_relative_to(top)}
    sources = sorted(name for name in names if name.startswith(("src/", "tests/")))
    if not sources:
        raise LintError(f"{database} names no file of src/ or tests/")
    return sources


def uncompiled(tree: Tree, sources: Sequence[str]) -> list[str]:
    """The sources that no build compiles, which clang-tidy would pass over
    without a word."""
    return [
        f"{name}: not in the dev build's compile commands, so clang-tidy cannot check it"
        for name in tree.files
        if C_COMPILED.fullmatch(name) and _regular(tree.root / name) and name not in sources
    ]


def clang_tidy_on(program: str, root: Path, source: str) -> list[str]:
    """clang-tidy's findings on one source, as it prints them."""
    done = _run([program, "-p", "build/dev", "--quiet", source], root)
    return tool_findings(f"clang-tidy on {source}", done, TIDY_FINDING)


def tidy_findings(root: Path, found: Sequence[str]) -> list[str]:
    """clang-tidy's findings by their paths from the top of the tree, in the
    order of their places, each once: a header's shows up for each source that
    includes it."""
    top = f"{root.resolve()}/"
    lines = {re.sub(r",-warnings-as-errors\]$", "]", line.removeprefix(top)) for line in found}

    def place(line: str) -> tuple[str, int, int, str]:
        where = TIDY_FINDING.match(line)
        assert where is not None
        return where.group(1), int(where.group(2)), int(where.group(3)), line

    return sorted(lines, key=place)


# The tree's own rules.


def silenced(tree: Tree) -> list[str]:
    """Each finding silenced inline without naming its check and saying why
    on the same line."""
    found: list[str] = []
    for name in tree.scripts:
        for number, line in enumerate(_lines(tree.root / name), 1):
            if SHELLCHECK_DISABLE.match(line) and not SHELLCHECK_SAYS_WHY.search(line):
                found.append(f"{name}:{number}:{line}  <- says not why")
    for name in tree.files:
        if not (C_SOURCE.fullmatch(name) and _regular(tree.root / name)):
            continue
        for number, line in enumerate(_lines(tree.root / name), 1):
            if "NOLINT" in line and not NOLINT_SAYS_WHY.search(line):
                found.append(f"{name}:{number}:{line}  <- names no check, or says not why")
    return found


def long_shell_files(tree: Tree) -> list[str]:
    """The shell files over the limit, each with its length."""
    found: list[str] = []
    for name in tree.scripts:
        length = len(_lines(tree.root / name))
        if length > LONGEST_SHELL:
            found.append(
                f"{name}: {length} lines  <- a shell file of over {LONGEST_SHELL} lines:"
                " split it, or make it Python"
            )
    return found


@dataclass(frozen=True)
class Language:
    names: re.Pattern[str]  # its interpreter's program, without the folder
    program_options: str  # the letters of the options whose argument is a program
    shell: bool = False  # a shell's options are flags, which may be bundled: -euc


# The interpreters of general-purpose languages. Not awk or sed: a line of
# either is the shell's own way with text.
LANGUAGES = (
    Language(re.compile(r"sh|bash|dash|ksh|mksh|posh|zsh"), "c", shell=True),
    Language(re.compile(r"(?:python|pypy)[0-9.]*|sys\.executable"), "c"),
    Language(re.compile(r"perl"), "eE"),
    Language(re.compile(r"ruby"), "e"),
    Language(re.compile(r"node(?:js)?"), "ep"),
    Language(re.compile(r"lua[0-9.]*"), "e"),
    Language(re.compile(r"php[0-9.]*"), "r"),
)
# A command's words, near enough for shell, Python and prose alike: a
# redirection with its target, or a run of what no operator, bracket, comma
# or equals sign breaks (so that a Python list's items are words too).
WORD = re.compile(r"[0-9]*(?:<<<|<<-?|>>|[<>]&?)\s*[^\s;|&()<>`]*|[^\s;|&()<>`{}\[\],=]+")
REDIRECTION = re.compile(r"[0-9]*[<>]")


def _unquoted(word: str) -> str:
    return word.strip("'\"")


def _language(word: str) -> Language | None:
    program = _unquoted(word).rsplit("/", 1)[-1]
    return next((one for one in LANGUAGES if one.names.fullmatch(program)), None)


def _program_from(language: Language, words: Sequence[str]) -> tuple[str | None, bool]:
    """How an interpreter, these words after its program, is handed its
    program: the option that hands it one inline, if one does; and whether
    it reads one from its standard input, rather than running a script or a
    module, whose data that input is."""
    words = [_unquoted(word) for word in words if not REDIRECTION.match(_unquoted(word))]
    inline, stdin, index = None, False, 0
    while index < len(words):
        word = words[index]
        flag = word[:1] == "-" or language.shell and word[:1] == "+"
        if len(word) < 2 or word == "--" or not flag:
            break
        letters = word[1:] if word[0] == "-" and word[1] != "-" else ""
        if language.shell:
            # Flags, which may be bundled (-euc); sh -s WORD...: the words
            # are the program's arguments.
            inline = inline or (word if set(letters) & set(language.program_options) else None)
            stdin = stdin or "s" in letters
        elif letters.isalpha() and letters[-1] in language.program_options:
            inline = inline or word  # -Ic: the one that takes the program ends a bundle
        # A shell's -o takes the next word. Another option that takes one ends
        # the options: its argument counts as the first word after them.
        index += 2 if language.shell and word in ("-o", "+o") else 1
    after = words[index:]
    return inline, stdin or not after or after[0] in ("-", "/dev/stdin")


def _fed_from_heredoc(line: str) -> str | None:
    """The interpreter that a heredoc or a here-string on the line is the
    program of, given to it directly or down a pipe."""
    for command in re.split(r";|&&|\|\|", line):
        segments = command.split("|")
        fed = [index for index, segment in enumerate(segments) if "<<" in segment]
        for segment in segments[fed[0] :] if fed else []:
            words = WORD.findall(segment)
            for index, word in enumerate(words):
                language = _language(word)
                if language is not None:
                    if _program_from(language, words[index + 1 :])[1]:
                        return _unquoted(word)
                    break
    return None


def inline_program(line: str) -> str | None:
    """What hands an interpreter a program inline on the line, if anything."""
    words = WORD.findall(line)
    for index, word in enumerate(words):
        language = _language(word)
        option = language and _program_from(language, words[index + 1 :])[0]
        if option:
            return f"a program handed to {_unquoted(word)} inline ({option})"
    fed = _fed_from_heredoc(line) if "<<" in line else None
    return None if fed is None else f"a heredoc fed to {fed} as its program"


def _logical_lines(lines: Sequence[str]) -> Iterator[tuple[int, str, str]]:
    """Each line's number, the line, and the whole command that it starts,
    with the lines that trailing backslashes carry it on to."""
    number = 0
    while number < len(lines):
        first = number
        whole = lines[number]
        while whole.endswith("\\") and number + 1 < len(lines):
            number += 1
            whole = f"{whole[:-1]} {lines[number]}"
        yield first + 1, lines[first], whole
        number += 1


def inline_interpreters(tree: Tree) -> list[str]:
    """Each line of the tree's text files that hands a program to an interpreter."""
    found: list[str] = []
    for name in tree.files:
        path = tree.root / name
        data = path.read_bytes() if _regular(path) else b"\0"
        if b"\0" in data:
            continue  # gone, or not text
        for number, line, whole in _logical_lines(_lines(path, data)):
            what = inline_program(whole)
            if what is not None:
                found.append(f"{name}:{number}:{line}  <- {what}: put it in a file of its own")
    return found


# The whole run.


def _say(line: str, error: bool = False) -> None:
    print(line, file=sys.stderr if error else sys.stdout, flush=True)


def _aside(text: str) -> None:
    if text:
        sys.stderr.write(text if text.endswith("\n") else f"{text}\n")
        sys.stderr.flush()


def _show(found: Found | list[str]) -> int:
    """Shows the findings; their number."""
    if isinstance(found, list):
        found = Found(found)
    _aside(found.aside)
    for line in found.lines:
        _say(line)
    return len(found.lines)


def _checks(tree: Tree, clang_tidy: str, jobs: int, work: Path) -> tuple[int, int]:
    """Runs every check, at most JOBS at a time, and shows its findings;
    their number, and the number of sources clang-tidy checked."""
    root = tree.root
    pool = ThreadPoolExecutor(max_workers=jobs)
    try:
        # All at once, clang-tidy's as soon as the configure has written their
        # compile commands; each is shown in its turn.
        configured = pool.submit(configure, root)
        shell = pool.submit(shellcheck, root, tree.scripts)
        flakes = pool.submit(pyflakes, root, tree.pythons)
        perls = pool.submit(perl, root, tree.perls)
        typed = pool.submit(mypy, root)
        formatted = pool.submit(black, root)
        licensed = pool.submit(reuse, tree, work)
        sources: list[str] = []
        tidy: list[Future[list[str]]] = []
        late: LintError | None = None
        try:
            configured.result()
            # The largest first, so that the longest run does not start last.
            sources = sorted(compiled(root), key=lambda name: (-(root / name).stat().st_size, name))
            tidy = [pool.submit(clang_tidy_on, clang_tidy, root, source) for source in sources]
        except LintError as error:
            late = error  # raised in its turn, after the findings of the checks before it
        _say(f"lint: shellcheck on {len(tree.scripts)} scripts: {' '.join(tree.scripts)}")
        findings = _show(shell.result())
        _say(f"lint: pyflakes3 on {len(tree.pythons)} Python files: {' '.join(tree.pythons)}")
        findings += _show(flakes.result())
        _say(f"lint: perl -c on {len(tree.perls)} Perl files: {' '.join(tree.perls)}")
        findings += _show(perls.result())
        _say("lint: mypy --strict and black on releng/")
        findings += _show(typed.result()) + _show(formatted.result())
        _say("lint: reuse lint on the tree's files, against .reuse/dep5 and LICENSES/")
        findings += _show(licensed.result())
        _say("lint: configuring the dev preset for its compile commands")
        if late is not None:
            raise late
        findings += _show(uncompiled(tree, sources))
        _say(f"lint: clang-tidy on {len(sources)} sources, {jobs} at a time: {' '.join(sources)}")
        findings += _show(tidy_findings(root, [line for run in tidy for line in run.result()]))
    finally:
        pool.shutdown(cancel_futures=True)
    findings += _show(silenced(tree))
    findings += _show(long_shell_files(tree))
    findings += _show(inline_interpreters(tree))
    return findings, len(sources)


def arguments(parser: argparse.ArgumentParser) -> None:
    """None: it lints the tree it is in, all of it."""


def main(args: argparse.Namespace) -> int:
    """Lints the tree: 0 if it is clean, 1 if it is not or lint could not tell."""
    started = time.monotonic()
    try:
        clang_tidy = find_tools(os.environ)
        tree = Tree.read(ROOT)
        if not tree.scripts:
            raise LintError("found no shell scripts, which cannot be right")
        with tempfile.TemporaryDirectory(prefix="lint.") as work:
            findings, sources = _checks(tree, clang_tidy, jobs(os.environ), Path(work))
        if findings:
            plural = "" if findings == 1 else "s"
            raise LintError(
                f"{findings} finding{plural} above"
                " (see .shellcheckrc and .clang-tidy for what is checked)"
            )
    except LintError as error:
        _aside(error.output)
        _say(f"lint: {error}", error=True)
        return 1
    _say(
        f"lint: no findings in {len(tree.scripts)} scripts, {len(tree.pythons)} Python files"
        f" and {sources} sources, in {time.monotonic() - started:.0f} s"
    )
    return 0
