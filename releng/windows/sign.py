"""Signs Windows files in place with the release's Authenticode certificate, if its settings name one.

Each FILE, an unsigned .exe or .msi, by osslsigncode, as
releng/lib/authenticode.py says; dated the time of debian/changelog's newest
entry, unless a timestamp server is set.
Without the settings RELEASE_AUTHENTICODE_PKCS12 and
RELEASE_AUTHENTICODE_PASSWORD_FILE it changes nothing and says nothing; with
one alone, or one that cannot sign, it fails, naming it. CPack's pre-build
script and the msi target run it (packaging/windows/sign.cmake,
CMakeLists.txt).

  releng/__main__.py windows sign [--kept DIR] FILE...     (packaging/windows/sign)

--kept keeps each .exe's signed copy in DIR, so that the .zip's and the
.msi's are the same bytes even where a timestamp server's would differ.
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

from releng.lib import authenticode, project


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--kept", type=Path, metavar="DIR", help="where each signed .exe is kept, by what it signs"
    )
    parser.add_argument("files", metavar="FILE", type=Path, nargs="+")


def main(args: argparse.Namespace) -> int:
    chosen, refused = authenticode.settings(os.environ)
    for line in refused:
        print(f"sign: {line}", file=sys.stderr)
    if refused:
        return 1
    if chosen is None:
        return 0
    epoch = project.read().epoch
    for path in args.files:
        try:
            print(f"sign: {authenticode.sign(path, chosen, epoch, args.kept)}")
        except (authenticode.SignError, OSError, ValueError) as error:
            print(f"sign: {error}", file=sys.stderr)
            return 1
    return 0
