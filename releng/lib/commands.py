"""The command line's commands, each a module: its docstring's first
paragraph is its line in the list of commands, the whole docstring its
--help; arguments(parser) declares its arguments and main(args) runs it. A
module whose arguments() sets its parser's default `commands` (each one's
name and module) is a group of them, run by the one its words name.

A command's module is imported only when the words name that command, or
when the list of commands is shown: a command that needs little (needs, on a
machine that has nothing installed yet) answers without what the others
import.
"""

from __future__ import annotations

import argparse
from collections.abc import Mapping, Sequence
from types import ModuleType


def summary(doc: str | None) -> str:
    """A docstring's first paragraph, as a line in the list of commands."""
    what = " ".join((doc or "").split("\n\n")[0].split()).rstrip(".")
    # A sentence's capital goes, an acronym's (CI's) stays.
    return what if what[1:2].isupper() else what[:1].lower() + what[1:]


def _imported(dotted: str) -> ModuleType:
    # As an import statement imports, so that -X importtime shows it too.
    return __import__(dotted, fromlist=["main"])


def run(prog: str, doc: str | None, commands: Mapping[str, str], words: Sequence[str]) -> int:
    """Runs the command that the words name, with the words after its name."""
    chooser = argparse.ArgumentParser(
        prog=prog, description=doc, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    chooser.add_argument("command", metavar="COMMAND", choices=commands, help="one of those below")
    # Not required: argparse takes it for missing when there are no words at all.
    chooser.add_argument(
        "words", nargs=argparse.REMAINDER, metavar="...", help="its own: COMMAND --help says which"
    ).required = False
    if words[:1] in (["-h"], ["--help"]):
        width = max(map(len, commands))
        chooser.epilog = "commands:\n" + "\n".join(
            f"  {name:{width}}  {summary(_imported(dotted).__doc__)}"
            for name, dotted in commands.items()
        )
    chosen = chooser.parse_args(words)
    command = _imported(commands[chosen.command])
    parser = argparse.ArgumentParser(
        prog=f"{prog} {chosen.command}",
        description=command.__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    command.arguments(parser)
    group = parser.get_default("commands")
    if group is not None:
        return run(parser.prog, command.__doc__, group, chosen.words)
    return int(command.main(parser.parse_args(chosen.words)))
