"""The Windows program, its .zip and its installer.

What builds and checks them, each a command of its own: windows COMMAND.
"""

from __future__ import annotations

import argparse

# Each in the module of its name, with _ for -.
COMMANDS = ("check-exe", "check-msi", "check-rebuild", "check-zip", "make-msi", "msi-codes", "sign")


def arguments(parser: argparse.ArgumentParser) -> None:
    windows = {command: f"releng.windows.{command.replace('-', '_')}" for command in COMMANDS}
    parser.set_defaults(commands=windows)
