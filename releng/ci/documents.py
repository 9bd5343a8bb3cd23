"""CI's documents stage: what the documents say of the project is so."""

from __future__ import annotations

import os
import re
import subprocess
from collections.abc import Callable
from pathlib import Path

from releng.ci import architectures
from releng.lib import needs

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


class Unsaid(RuntimeError):
    pass


def tracked(*patterns: str) -> list[Path]:
    listed = subprocess.run(
        ["git", "ls-files", "-z", "--", *patterns], capture_output=True, check=True
    ).stdout
    return [Path(name) for name in listed.decode().split("\0") if name]


def apt_line(text: str) -> list[str]:
    """The packages of CONTRIBUTING.md's apt-get install line."""
    line = re.search(r"^sudo apt-get install (.*?[^\\])$", text, re.MULTILINE | re.DOTALL)
    if not line:
        raise Unsaid("CONTRIBUTING.md has no apt-get install line")
    words = line.group(1).replace("\\", " ").split()
    return sorted(word for word in words if not word.startswith("-"))


def _copyright_of_all(text: str) -> str | None:
    """The Copyright field of a copyright file's `Files: *` paragraph, its
    lines joined."""
    for paragraph in re.split(r"\n\s*\n", text):
        if re.search(r"^Files:\s*\*\s*$", paragraph, re.MULTILINE):
            field = re.search(r"^Copyright:(.*(?:\n[ \t].*)*)", paragraph, re.MULTILINE)
            return None if field is None else " ".join(field.group(1).split())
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
        path = root / name
        stated = _copyright_of_all(path.read_text(encoding="utf-8")) if path.is_file() else None
        if stated != notice.group(1):
            faults.append(
                f"{name}'s Files: * gives the copyright {stated!r}, LICENSE {notice.group(1)!r}"
            )
    return faults


def said_by_the_program(program: str) -> list[str]:
    """The prompt, a result and each diagnostic, as the program writes them."""

    def ran(stdin: bytes | int, stdout: int | None = subprocess.PIPE) -> tuple[str, str]:
        done = subprocess.run(
            [program],
            input=stdin if isinstance(stdin, bytes) else None,
            stdin=None if isinstance(stdin, bytes) else stdin,
            stdout=stdout,
            stderr=subprocess.PIPE,
        )
        return (done.stdout or b"").decode(), done.stderr.decode().rstrip("\n")

    prompt, _ = ran(subprocess.DEVNULL)
    result = ran(b"3\n")[0].removeprefix(prompt)
    lines = [prompt, result]
    lines += [ran(f"{word}\n".encode())[1] for word in ("abc", "2147483648", "-2147483649")]
    with open("/dev/full", "wb") as full:
        lines.append(ran(b"3\n", full.fileno())[1])
    directory = os.open("/", os.O_RDONLY)
    try:
        lines.append(ran(directory, subprocess.DEVNULL)[1])
    finally:
        os.close(directory)
    return lines


def check(build: Callable[[str], None]) -> None:
    faults: list[str] = []
    for path in tracked("*.md", "*.in", "man", "debian"):
        faults += long_lines(path)
    named, said = architectures.check()
    faults += named
    if not named:
        print(said)

    documented, wanted = apt_line(Path("CONTRIBUTING.md").read_text()), needs.all_packages()
    if documented != wanted:
        faults.append(
            "CONTRIBUTING.md's apt-get line and the stages' packages differ: it lacks "
            f"{sorted(set(wanted) - set(documented))} and has {sorted(set(documented) - set(wanted))} too"
        )
    else:
        print(f"CONTRIBUTING.md names the {len(wanted)} packages that the stages need")
    unlicensed = license_faults()
    faults += unlicensed
    if not unlicensed:
        print("LICENSES/MIT.txt is LICENSE; .reuse/dep5 and debian/copyright give its copyright")
    # CI runs the README's test command, so the README must still give it.
    if "cmake --workflow --preset dev" not in Path("README.md").read_text().splitlines():
        faults.append("the README's test command changed")
    warnings = subprocess.run(
        ["man", "--warnings", "-l", "man/feet_to_inches.1"], capture_output=True, text=True
    ).stderr
    if warnings:
        faults.append(f"the man page has warnings:\n{warnings}")
    else:
        print("the man page renders without warnings")

    # What the program writes, exactly as the README and the man page quote it.
    build("release")
    lines = said_by_the_program("build/release/feet_to_inches")
    page = subprocess.run(
        ["man", "-l", "man/feet_to_inches.1"],
        capture_output=True,
        text=True,
        env={**os.environ, "MANWIDTH": "1000", "LC_ALL": "C"},
    ).stdout
    readme = Path("README.md").read_text()
    # The Windows README, but for reading a directory, which a Windows console cannot give.
    windows = Path("packaging/windows/README.txt.in").read_text()
    for number, line in enumerate(lines):
        for name, text in (("README", readme), ("man page", page)) + (
            (("Windows README", windows),) if number < 6 else ()
        ):
            if line not in text:
                faults.append(f"the {name} does not quote: {line}")
    if faults:
        raise Unsaid("\n".join(faults))
    print("the README and the man page quote:", *lines, sep="\n")
    print("the Windows README quotes the first six")
