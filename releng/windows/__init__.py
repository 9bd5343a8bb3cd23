"""The Windows program, its .zip and its installer.

What builds and checks them, each a command of its own: windows COMMAND.
"""

from __future__ import annotations

import argparse

from releng.lib.commands import add, group


def arguments(parser: argparse.ArgumentParser) -> None:
    windows = group(parser, "windows")
    add(windows, "check-exe", "releng.windows.execheck")
    add(windows, "check-msi", "releng.windows.msicheck")
    add(windows, "check-rebuild", "releng.windows.rebuildcheck")
    add(windows, "check-zip", "releng.windows.zipcheck")
    add(windows, "make-msi", "releng.windows.msimake")
    add(windows, "msi-codes", "releng.windows.msicodes")
    add(windows, "msi-set-times", "releng.windows.msitimes")
    add(windows, "read-resources", "releng.windows.resources")
    add(windows, "sign", "releng.windows.sign")


def main(args: argparse.Namespace) -> int:
    # The command chosen sets its own main() after this one (argparse requires
    # one), so that runs instead.
    raise AssertionError("a windows command runs in this one's place")
