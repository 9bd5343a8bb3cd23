"""The documents stage's check of the architectures that the tree names:
each is a row of packaging/platforms, and each list of them is one of the
table's, so that a row added or dropped cannot leave a file that says
otherwise. NEWS.md and the changelog tell history, and the machinery's
tests name platforms of their own; neither is read."""

from __future__ import annotations

import re
from pathlib import Path

from releng.ci import HISTORY, tracked
from releng.lib import platforms
from releng.make import apt_repository

# Debian's architectures, released or ports, but those that are English
# words: a name of these that no row has is an architecture that went.
DEBIAN = (
    "amd64 arm64 armel armhf hppa i386 ia64 loong64 m68k mips64el mipsel powerpc ppc64"
    " ppc64el riscv64 s390x sh4 sparc64 x32"
).split()
# Nor the table, nor this file, whose list of Debian's is of every architecture.
NOT_READ = ("releng/tests/", "packaging/platforms", "releng/ci/architectures.py")
# A list: architectures one after another, apart by commas, "and" or "or".
SEPARATOR = r"`?(?:,\s+|\s+(?:and|or)\s+|,\s+(?:and|or)\s+)`?"
SHORTEST_LIST = 5
# A GNU triplet, alone or in a package's name (g++-TRIPLET), where _ is -.
TRIPLET = re.compile(
    r"(?<![\w+-])(?:g\+\+-)?([a-z0-9_]+(?:-[a-z0-9_]+)*?-linux-gnu[a-z0-9]*)(?![\w-])"
)


def read(root: Path) -> dict[str, str]:
    """The tree's tracked text files but those it does not read, by name."""
    texts = {}
    for name in map(Path.as_posix, tracked(root=root)):
        if name not in HISTORY and not name.startswith(NOT_READ):
            try:
                texts[name] = (root / name).read_text(encoding="utf-8")
            except (UnicodeError, OSError):
                pass  # no text, or a link to none
    return texts


def table_lists(rows: list[platforms.Platform]) -> list[set[str]]:
    """The lists of architectures that the table gives, which a document may
    give whole: those with .debs, of each Debian release, all but one (the
    cross builds', all but the native), and those with a static program of
    each kind."""
    debs = [row for row in rows if "deb" in row.files]
    wanted = [{row.name for row in debs}]
    wanted += [{row.name for row in debs if number in row.debian} for number in platforms.CODENAMES]
    wanted += [{other.name for other in debs} - {row.name} for row in debs]
    wanted += [{row.name for row in rows if row.static == kind} for kind in platforms.STATIC_KINDS]
    return wanted


def line_of(text: str, at: int) -> int:
    return text.count("\n", 0, at) + 1


def faults(texts: dict[str, str], rows: list[platforms.Platform]) -> list[str]:
    """Where TEXTS name an architecture that is no row, a compiler's triplet
    that is none of a row's, or list five or more that are not one of the
    table's lists, each as FILE:LINE."""
    names = {row.name for row in rows}
    known = sorted(names | set(DEBIAN), key=len, reverse=True)
    word = "(?:" + "|".join(re.escape(name) for name in known) + ")"
    named = re.compile(rf"(?<![\w.])({word})(?![\w])")
    listed = re.compile(rf"(?<![\w.-])`?{word}(?:{SEPARATOR}{word})+(?![\w-])")
    triplets = {row.triplet for row in rows} | {row.triplet.replace("_", "-") for row in rows}
    unknown = (
        (named, names, "names {}, which packaging/platforms has no row for"),
        (TRIPLET, triplets, "names the triplet {}, which no row of packaging/platforms has"),
    )
    lists = table_lists(rows)
    found: list[str] = []
    for name, text in sorted(texts.items()):
        for pattern, allowed, says in unknown:
            found += [
                f"{name}:{line_of(text, match.start())}: {says.format(match.group(1))}"
                for match in pattern.finditer(text)
                if match.group(1) not in allowed
            ]
        for match in listed.finditer(text):
            given = re.findall(word, match.group(0))
            if len(given) >= SHORTEST_LIST and set(given) not in lists:
                found.append(
                    f"{name}:{line_of(text, match.start())}: lists {', '.join(given)}, which is"
                    " none of packaging/platforms' lists (the .debs' of each Debian, the cross"
                    " builds', the static programs' of each kind)"
                )
    return found


def check(root: Path = Path(".")) -> tuple[list[str], str]:
    """The faults of the tree at ROOT, and what it says when there are none."""
    rows = platforms.read(root / "packaging" / "platforms")
    found = faults(read(root), rows)
    try:
        wrong = apt_repository.apt_source_fault(root, rows)
    except apt_repository.Refused as refused:
        wrong = str(refused)
    found += [wrong] if wrong else []
    return found, (
        f"the tree names no architecture but packaging/platforms' {len(rows)} rows, lists only"
        f" the table's, and {apt_repository.SOURCES} is the table's"
    )
