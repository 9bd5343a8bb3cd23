"""The Windows program, its .zip and its installer.

What builds and checks them, each a command of its own: windows COMMAND.
"""

from __future__ import annotations

import argparse

from releng.lib.commands import add, group


def arguments(parser: argparse.ArgumentParser) -> None:
    windows = group(parser, "windows")
    add(windows, "check-exe", "releng.windows.check_exe")
    add(windows, "check-msi", "releng.windows.check_msi")
    add(windows, "check-rebuild", "releng.windows.check_rebuild")
    add(windows, "check-zip", "releng.windows.check_zip")
    add(windows, "make-msi", "releng.windows.make_msi")
    add(windows, "msi-codes", "releng.windows.msi_codes")
    add(windows, "sign", "releng.windows.sign")


def main(args: argparse.Namespace) -> int:
    # The command chosen sets its own main() after this one (argparse requires
    # one), so that runs instead.
    raise AssertionError("a windows command runs in this one's place")
