"""The command line's commands, each a module (Command): its docstring's first
paragraph is its line in the list of commands, the whole docstring its
--help; arguments(parser) declares its arguments and main(args) runs it.

A command's module is imported only when the words name that command, or
when the list of commands is shown: a command that needs little (needs, on a
machine that has nothing installed yet) answers without what the others
import.
"""

from __future__ import annotations

import argparse
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Protocol, cast


class Command(Protocol):
    """A module that is a command."""

    def arguments(self, parser: argparse.ArgumentParser) -> None:
        ...

    def main(self, args: argparse.Namespace) -> int:
        ...


def summary(doc: str | None) -> str:
    """A docstring's first paragraph, as a line in the list of commands."""
    what = " ".join((doc or "").split("\n\n")[0].split()).rstrip(".")
    # A sentence's capital goes, an acronym's (CI's) stays.
    return what if what[1:2].isupper() else what[:1].lower() + what[1:]


if TYPE_CHECKING:
    _Subcommands = argparse._SubParsersAction[argparse.ArgumentParser]
else:
    # Generic only to the type checker: the class itself takes no parameter.
    _Subcommands = argparse._SubParsersAction


class Commands(_Subcommands):
    """A parser's commands, one of which the words must name. Each has its
    parser from the start, so that argparse knows the names; what the
    module gives it, only when it is chosen or listed."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.modules: dict[str, str] = {}
        self.summaries: dict[str, str] = {}

    def made(self, name: str) -> argparse.ArgumentParser:
        """The command's parser, with what its module gives it."""
        parser = self._name_parser_map[name]
        if name not in self.summaries:
            # As an import statement imports, so that -X importtime shows it too.
            module = cast(Command, __import__(self.modules[name], fromlist=["main"]))
            self.summaries[name] = summary(module.__doc__)
            parser.description = module.__doc__
            parser.set_defaults(run=module.main)
            module.arguments(parser)
        return parser

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: str | Sequence[Any] | None,
        option_string: str | None = None,
    ) -> None:
        # argparse has checked the name against the choices already.
        assert isinstance(values, list)
        self.made(values[0])
        super().__call__(parser, namespace, values, option_string)

    def _get_subactions(self) -> list[argparse.Action]:
        # Asked for only by the list of commands in --help.
        for name in self.modules:
            self.made(name)
        return [
            argparse.Action([], dest=name, metavar=name, help=self.summaries[name])
            for name in self.modules
        ]


def group(parser: argparse.ArgumentParser, dest: str) -> Commands:
    """PARSER's commands, to add() to; the name chosen goes in args.DEST."""
    commands = parser.add_subparsers(action=Commands, dest=dest, required=True, metavar="COMMAND")
    assert isinstance(commands, Commands)
    return commands


def add(commands: Commands, name: str, module: str) -> None:
    """The command NAME, which the module of that dotted name is."""
    commands.modules[name] = module
    commands.add_parser(name, formatter_class=argparse.RawDescriptionHelpFormatter)
