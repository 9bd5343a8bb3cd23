"""Prints the .msi's product code and package code, in that order.

Each version is a product of its own, which a major upgrade replaces, so the
product code is a name-based UUID of the version under the fixed upgrade
code; each different package of it has a package code of its own, one of the
version and the packed files."""

from __future__ import annotations

import argparse
import hashlib
import uuid
from collections.abc import Sequence
from pathlib import Path


def codes(upgrade_code: str, version: str, files: Sequence[Path]) -> tuple[str, str]:
    """The product code and the package code, as wixl and msibuild take them."""
    contents = hashlib.sha256()
    for path in files:
        contents.update(path.read_bytes())
    namespace = uuid.UUID(upgrade_code)
    product = uuid.uuid5(namespace, f"ProductCode {version}")
    package = uuid.uuid5(namespace, f"PackageCode {version} {contents.hexdigest()}")
    return str(product).upper(), str(package).upper()


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("upgrade_code", metavar="UPGRADE_CODE")
    parser.add_argument("version", metavar="VERSION")
    parser.add_argument("files", metavar="FILE", nargs="*", type=Path, help="the packed files")


def main(args: argparse.Namespace) -> int:
    print(*codes(args.upgrade_code, args.version, args.files))
    return 0
