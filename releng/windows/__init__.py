"""The Windows program, its .zip and its installer.

What builds and checks them, each a command of its own: windows COMMAND.
"""

from __future__ import annotations

import argparse

from releng.lib.commands import add, group

# Each in the module of its name, with _ for -.
COMMANDS = ("check-exe", "check-msi", "check-rebuild", "check-zip", "make-msi", "msi-codes", "sign")


def arguments(parser: argparse.ArgumentParser) -> None:
    windows = group(parser, "windows")
    for command in COMMANDS:
        add(windows, command, f"releng.windows.{command.replace('-', '_')}")


def main(args: argparse.Namespace) -> int:
    # The command chosen sets its own main() after this one (argparse requires
    # one), so that runs instead.
    raise AssertionError("a windows command runs in this one's place")
