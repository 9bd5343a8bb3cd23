"""CI's documents stage: what the documents say of the project is so.

- CONTRIBUTING.md's apt-get line names exactly the stages' packages;
- LICENSES/MIT.txt is LICENSE, byte for byte, and .reuse/dep5 and
  debian/copyright give its copyright;
- the README's From source gives its build and test commands, each installing
  by needs.py's list, as CONTRIBUTING.md's preset table and CMake's refusal
  do; the man page renders without warnings;
- the release build writes the texts that src/ declares (releng/ci/texts.py),
  and its prompt, a result and each diagnostic stand in the README and the
  man page, and all but the read error in the Windows README;
- no document, the man page as man renders it, the Windows README, the
  suite, debian/tests or the benchmark's alternatives holds a text that the
  program does not write, by releng/ci/texts.py's rules; NEWS.md and the
  changelog aside;
- no document names another version of the project than the changelog's
  newest: each writes VERSION, or is set by new-version. NEWS.md and the
  changelog are history, whose newest entries check-release holds to it;
- the tree names no architecture but packaging/platforms' rows, and lists
  only the table's lists (releng/ci/architectures.py);
- no line is too long for lintian.
"""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

from debian.deb822 import Deb822

from releng import new_version
from releng.ci import HISTORY, Failed, architectures, build, output, texts, tracked
from releng.lib import needs, project

# lintian calls a line of a source file a fault when it is over 512
# characters long with its line end counted, as lintian counts it.
LONGEST = 512


def long_lines(path: Path) -> list[str]:
    """Each line of PATH that lintian calls too long, as its fault."""
    return [
        f"{path}:{number}: {len(line) + 1} characters with its end, more than lintian allows"
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
        if len(line) + 1 > LONGEST
    ]


def apt_faults(text: str) -> list[str]:
    """Where CONTRIBUTING.md's apt-get install line, TEXT's, names other
    packages than the stages' (needs.py's)."""
    line = re.search(r"^sudo apt-get install (.*?[^\\])$", text, re.MULTILINE | re.DOTALL)
    if not line:
        return ["CONTRIBUTING.md has no apt-get install line"]
    words = line.group(1).replace("\\", " ").split()
    documented = sorted(word for word in words if not word.startswith("-"))
    wanted = needs.all_packages()
    if documented == wanted:
        return []
    lacks, more = sorted(set(wanted) - set(documented)), sorted(set(documented) - set(wanted))
    return [
        f"CONTRIBUTING.md's apt-get line and the stages' packages differ: it lacks {lacks}"
        f" and has {more} too"
    ]


def from_source(readme: str) -> list[list[str]]:
    """The shell blocks of the README's "From source" paragraphs, up to its
    next section, each as its commands: a line continued by a backslash is
    joined to the next, as the shell joins them."""
    start = re.search(r"^\*\*From source\*\*", readme, re.MULTILINE)
    if start is None:
        raise Failed("README.md has no paragraph that begins **From source**")
    end = re.search(r"^## ", readme[start.end() :], re.MULTILINE)
    section = readme[start.end() : start.end() + end.start() if end else len(readme)]
    found = [
        [command for command in body.replace("\\\n", "").splitlines() if command.strip()]
        for body in re.findall(r"^```sh\n(.*?)^```$", section, re.MULTILINE | re.DOTALL)
    ]
    if not found:
        raise Failed("README.md's From source paragraphs give no ```sh block")
    return found


def needs_faults(root: Path = Path(".")) -> list[str]:
    """Where the README, CONTRIBUTING.md's preset table or CMake's refusal
    give other packages than releng/lib/needs.py for the README's build
    command (BUILD) and test command (SUITE), each fault naming its file."""
    faults = []
    install, suite = (
        f"sudo apt-get install {' '.join(each)}" for each in (needs.BUILD, needs.SUITE)
    )
    wanted = {"cmake --workflow --preset release": install, "cmake --workflow --preset dev": suite}
    try:
        found = from_source((root / "README.md").read_text(encoding="utf-8"))
    except Failed as failed:
        return [str(failed)]
    for command, line in wanted.items():
        blocks = [block for block in found if any(c.startswith(command) for c in block)]
        if not blocks or line not in blocks[0]:
            faults.append(f"README.md: the block of `{command}` does not install by `{line}`")
    beyond, dev = " ".join(needs.BUILD), " ".join(needs.SUITE[len(needs.BUILD) :])
    table = (root / "CONTRIBUTING.md").read_text(encoding="utf-8").splitlines()
    header = [line for line in table if line.startswith("| preset |")]
    row = [line for line in table if line.startswith("| `dev` |")]
    if not header or not header[0].endswith(f"| needs, beyond `{beyond}` |"):
        faults.append(f"CONTRIBUTING.md: the preset table's needs are not beyond `{beyond}`")
    if not row or not row[0].endswith(f"| `{dev}` |"):
        faults.append(f"CONTRIBUTING.md: the preset table's `dev` does not need `{dev}`")
    if f'{suite}")' not in (root / "tests" / "CMakeLists.txt").read_text(encoding="utf-8"):
        faults.append(f"tests/CMakeLists.txt: GoogleTest's refusal does not say `{suite}`")
    return faults


def _copyright_of_all(path: Path) -> str | None:
    """The Copyright field of a copyright file's `Files: *` paragraph, its
    lines joined, as python3-debian reads the file."""
    if path.is_file():
        with open(path, encoding="utf-8") as file:
            for paragraph in Deb822.iter_paragraphs(file):
                if paragraph.get("Files", "").split() == ["*"]:
                    return " ".join(paragraph.get("Copyright", "").split()) or None
    return None


def license_faults(root: Path = Path(".")) -> list[str]:
    """Where the license's copy, by the name the REUSE tools read, is not
    LICENSE, and where the copyright files give another copyright than its."""
    missing = [name for name in ("LICENSE", "LICENSES/MIT.txt") if not (root / name).is_file()]
    if missing:
        return [f"{name} is missing" for name in missing]
    text = (root / "LICENSE").read_bytes()
    same = (root / "LICENSES/MIT.txt").read_bytes() == text
    faults = [] if same else ["LICENSES/MIT.txt is not LICENSE, byte for byte"]
    notice = re.search(r"^Copyright \(c\) (.+)$", text.decode(), re.MULTILINE)
    if notice is None:
        return faults + ["LICENSE has no line 'Copyright (c) YEAR HOLDERS'"]
    for name in ".reuse/dep5", "debian/copyright":
        stated = _copyright_of_all(root / name)
        if stated != notice.group(1):
            faults.append(
                f"{name}'s Files: * gives the copyright {stated!r}, LICENSE {notice.group(1)!r}"
            )
    return faults


# The project's version wherever a document writes one: three numbers, as
# new-version takes it, not part of a longer run of numbers and dots.
NAMED_VERSION = re.compile(rf"(?<![0-9.])(?:{new_version.VERSION.pattern})(?!\.?[0-9])")
# Debian Policy's versions, which debian/control and RELEASING.md name beside the word.
POLICY = re.compile(r"policy|standards-version", re.IGNORECASE)


def version_faults(newest: str, paths: list[Path], root: Path = Path(".")) -> list[str]:
    """Each line of PATHS that names another version than NEWEST, the
    changelog's, but Debian Policy's, and but the history of earlier ones."""
    faults = []
    for path in (path for path in paths if path.as_posix() not in HISTORY):
        lines = (root / path).read_text(encoding="utf-8").splitlines()
        for number, line in enumerate(lines, 1):
            named = {found for found in NAMED_VERSION.findall(line) if found != newest}
            if named and not POLICY.search(line):
                faults.append(
                    f"{path}:{number}: names {', '.join(sorted(named))}, not {newest},"
                    " the changelog's newest: write VERSION, or have new-version set it"
                )
    return faults


# Where the program's texts are quoted: the documents, the suite, the
# installed package's tests and the benchmark's alternatives; the history aside.
QUOTING = (
    "*.md",
    "packaging/windows/README.txt.in",
    "debian",
    "tests",
    "bench/one_liner.*",
    "bench/scanf_reader.c",
)
MAN = "man/feet_to_inches.1"


def rendered(page: Path) -> str:
    """The man page as man renders it, each paragraph on one line."""
    return output("man", "-l", page, env={**os.environ, "MANWIDTH": "1000", "LC_ALL": "C"})


def text_faults(root: Path = Path("."), find: texts.Finder | None = None) -> list[str]:
    """Each file of the tree at ROOT that holds a text the program does not write."""
    find = texts.finder(root) if find is None else find
    faults = []
    for path in tracked(*QUOTING, root=root):
        if path.as_posix() not in HISTORY:
            faults += find.faults(str(path), (root / path).read_text(encoding="utf-8"))
    return faults + find.faults(f"{MAN}, as man renders it", rendered(root / MAN))


def said_by_the_program(program: str) -> list[str]:
    """The prompt, a result and each diagnostic, as the program writes them."""

    def ran(
        typed: bytes | None, stdin: int | None = None, stdout: int = subprocess.PIPE
    ) -> tuple[str, str]:
        done = subprocess.run(
            [program], input=typed, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE
        )
        return (done.stdout or b"").decode(), done.stderr.decode().rstrip("\n")

    prompt, _ = ran(b"")
    result = ran(b"3\n")[0].removeprefix(prompt)
    lines = [prompt, result]
    lines += [ran(f"{word}\n".encode())[1] for word in ("abc", "2147483648", "-2147483649")]
    with open("/dev/full", "wb") as full:
        lines.append(ran(b"3\n", stdout=full.fileno())[1])
    directory = os.open("/", os.O_RDONLY)
    try:
        lines.append(ran(None, directory, subprocess.DEVNULL)[1])
    finally:
        os.close(directory)
    return lines


def stage() -> None:
    faults: list[str] = []

    def told(found: list[str], said: str) -> None:
        faults.extend(found)
        if not found:
            print(said)

    documents = tracked("*.md", "*.in", "man", "debian")
    faults += [fault for path in documents for fault in long_lines(path)]
    newest = project.read(Path(".")).changelog_version
    told(
        version_faults(newest, documents),
        f"every document names {newest}, the changelog's newest, or no version",
    )
    told(*architectures.check())
    told(
        apt_faults(Path("CONTRIBUTING.md").read_text()),
        f"CONTRIBUTING.md names the {len(needs.all_packages())} packages that the stages need",
    )
    told(
        needs_faults(),
        "the README, CONTRIBUTING.md and CMake give what the README's commands need",
    )
    told(
        license_faults(),
        "LICENSES/MIT.txt is LICENSE; .reuse/dep5 and debian/copyright give its copyright",
    )
    warnings = subprocess.run(
        ["man", "--warnings", "-l", MAN], capture_output=True, text=True
    ).stderr
    told(
        [f"the man page has warnings:\n{warnings}"] if warnings else [],
        "the man page renders without warnings",
    )

    # What the program writes, as src/ declares it and as the release build writes it.
    find = texts.finder(Path("."))
    build("release")
    lines = said_by_the_program("build/release/feet_to_inches")
    if lines[:2] != [find.now.prompt, f"36{find.now.unit}"] or find.faults(
        "the release program", "\n".join(lines[2:])
    ):
        faults.append(f"the release program writes what {texts.SOURCE} does not declare: {lines}")
    told(
        text_faults(Path("."), find),
        f"the documents, the suite and the benchmark hold no text but {texts.SOURCE}'s",
    )
    # Exactly as the README and the man page quote it.
    page = rendered(Path(MAN))
    readme = Path("README.md").read_text()
    windows = Path("packaging/windows/README.txt.in").read_text()
    for number, line in enumerate(lines):
        # The Windows README, but for reading a directory, which a Windows console cannot give.
        for name, text in ("README", readme), ("man page", page), ("Windows README", windows):
            if line not in text and (number < 6 or name != "Windows README"):
                faults.append(f"the {name} does not quote: {line}")
    if faults:
        raise Failed("\n".join(faults))
    print("the README and the man page quote:", *lines, sep="\n")
    print("the Windows README quotes the first six")
