"""What the program writes, read from its source, and each file that holds
a text it no longer writes.

The texts are src/feet_to_inches.cpp's `constexpr char NAME[] = "...";`:
`prompt`; `unit`, which follows the number in the result; and every other
one a diagnostic's message. A diagnostic is the prefix of the source's
`fprintf(stderr, ...)` formats, `feet_to_inches: `, then a message; the
messages that the source hands on with `errno` go on with `: ` and the
system's reason.

Old texts are found by these rules, which need no knowledge of them (white
space of any length, line ends too, is as good as one space within a text):

- a diagnostic: every prefix in a file starts one, so what follows it is a
  message that ends there (at a line end, the file's end or a quote:
  `` ` " ' \\ ``), a message that takes a reason followed by `:`, or nothing
  (the prefix alone, quoted, as the suite joins its lines);
- the prompt and the result: wherever the prompt stands, what follows it on
  its line is nothing, the typed number, a result (a number, then the unit)
  or a diagnostic, each ending as a message does;
- and, for words the program once wrote anywhere else: every text that an
  earlier commit's src/feet_to_inches.cpp declared and the program no
  longer writes, wherever it stands outside the texts of now: the prompt, a
  message (one that takes a reason, with its `:`), and the unit after a
  number, `%d` or an opening quote, not run on into a lower-case letter.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

from releng.ci import output

SOURCE = "src/feet_to_inches.cpp"
DECLARED = re.compile(r'^constexpr char (\w+)\[\] = "([^"\\]*)";', re.MULTILINE)
FORMAT = re.compile(r'fprintf\(stderr,\s*"([^"%]*)%s')
# Where a quoted text ends.
END = r"(?=[\n`\"'\\]|\Z)"


class TextError(ValueError):
    """A source that does not declare its texts as this module reads them."""


@dataclass(frozen=True)
class Texts:
    prompt: str
    unit: str
    prefix: str
    messages: tuple[str, ...]  # the whole of a diagnostic after the prefix
    with_reason: tuple[str, ...]  # followed by ": " and the system's reason


def read(source: str) -> Texts:
    declared = dict(DECLARED.findall(source))
    prefixes = set(FORMAT.findall(source))
    if "prompt" not in declared or "unit" not in declared or len(prefixes) != 1:
        raise TextError(
            f"{SOURCE} should declare `prompt` and `unit` as constexpr char arrays and write"
            f" every diagnostic with one prefix; it gives {sorted(declared)} and {sorted(prefixes)}"
        )
    names = [name for name in declared if name not in ("prompt", "unit")]
    reason = [name for name in names if re.search(rf"\b{name}\s*,\s*errno\b", source)]
    return Texts(
        prompt=declared["prompt"],
        unit=declared["unit"],
        prefix=prefixes.pop(),
        messages=tuple(declared[name] for name in names if name not in reason),
        with_reason=tuple(declared[name] for name in reason),
    )


def spaced(text: str) -> str:
    """TEXT as a pattern in which each run of white space is any run of it."""
    return r"\s+".join(re.escape(word) for word in text.split(" "))


def earlier(root: Path) -> list[Texts]:
    """The texts of each committed version of the source that declares them."""
    found = []
    # Each commit that changed it, but one that removed it, which holds none.
    for commit in output(
        "git", "-C", root, "log", "--diff-filter=ACMRT", "--format=%H", "--", SOURCE
    ).split():
        try:
            found.append(read(output("git", "-C", root, "show", f"{commit}:{SOURCE}")))
        except TextError:
            pass  # written before its texts were declared so
    return found


@dataclass(frozen=True)
class Finder:
    """The patterns of what a file may hold of the program's texts, now and before."""

    now: Texts
    before: list[Texts]

    def _old(self) -> re.Pattern[str] | None:
        now = self.now
        patterns = set()
        for texts in self.before:
            if texts.prompt != now.prompt:
                patterns.add(spaced(texts.prompt))
            for message in set(texts.messages) - set(now.messages):
                patterns.add(rf"(?<!\w){spaced(message)}(?!\w)")
            for message in set(texts.with_reason) - set(now.with_reason):
                patterns.add(rf"(?<!\w){spaced(message)}:")
            if texts.unit != now.unit and texts.unit.strip():
                patterns.add(rf"(?:[0-9]|%d|[\"'])\s*{spaced(texts.unit.strip())}(?![a-z])")
        return re.compile("|".join(sorted(patterns))) if patterns else None

    def faults(self, name: str, text: str) -> list[str]:
        """Where TEXT, the file NAME's, holds what the program does not write."""
        now = self.now
        found: dict[int, str] = {}

        def fault(start: int, why: str) -> None:
            # One fault a line: the first rule that finds it says why.
            line = text.count("\n", 0, start) + 1
            said = text[start:].partition("\n")[0][:100]
            found.setdefault(line, f"{name}:{line}: {said!r} {why}")

        prefix = re.compile(spaced(now.prefix.rstrip()) + r"\s")
        messages = [spaced(message) + END for message in now.messages]
        messages += [spaced(message) + ":" for message in now.with_reason]
        diagnostic = re.compile("|".join([END, *messages]))
        for match in prefix.finditer(text):
            if not diagnostic.match(text, match.end()):
                fault(match.start(), "is no diagnostic that the program writes")
        number, unit = r"-?[0-9]+", spaced(now.unit)
        after_prompt = re.compile(rf"{END}|{number}{END}|{number}{unit}{END}|\s*{prefix.pattern}")
        for match in re.finditer(spaced(now.prompt), text):
            if not after_prompt.match(text, match.end()):
                fault(match.start(), "is not the prompt then a number, a result or a diagnostic")
        old = self._old()
        if old is not None:
            texts = [now.prompt, *now.messages, *now.with_reason]
            written = re.compile("|".join([*map(spaced, texts), rf"{number}{unit}(?![a-z])"]))
            current = [match.span() for match in written.finditer(text)]
            for match in old.finditer(text):
                if not any(start <= match.start() and match.end() <= end for start, end in current):
                    fault(match.start(), "holds words that the program no longer writes")
        return [found[line] for line in sorted(found)]


def finder(root: Path) -> Finder:
    return Finder(read((root / SOURCE).read_text(encoding="utf-8")), earlier(root))
