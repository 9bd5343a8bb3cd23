"""Builds the Windows installer from the program and the three texts, at VERSION.

A per-machine install into C:\\Program Files\\feet_to_inches\\ that adds that
folder to the end of the system PATH, replaces any lower version and refuses
to go over a higher one. The same inputs give the same bytes, wherever and
whenever it runs: the times are SOURCE_DATE_EPOCH's (by default that of
debian/changelog's newest entry, as dpkg-buildpackage takes it), and the
product and package codes follow from the version and the files
(releng/windows/msi_codes.py). Needs wixl, msibuild (Debian's msitools) and
faketime, whose clock wixl writes the summary's times by.

  releng/__main__.py windows make-msi VERSION PROGRAM.exe README.txt LICENSE.txt
      THIRD-PARTY-LICENSES.txt OUT.msi                  (packaging/windows/make-msi)
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from releng.lib import ROOT, files, needs, project
from releng.windows import msi_codes

WXS = ROOT / "packaging" / "windows" / "feet_to_inches.wxs"
PUBLISHER = "The feet_to_inches authors"
# The names the four files have in the installer, in C's order, which the
# package code hashes them in whatever the builder's locale.
PACKED = ("LICENSE.txt", "README.txt", "THIRD-PARTY-LICENSES.txt", "feet_to_inches.exe")
# The command's arguments, in order: each one's name, as the usage says it,
# and the name it has in the installer.
ARGUMENTS = (
    ("program", "PROGRAM.exe", "feet_to_inches.exe"),
    ("readme", "README.txt", "README.txt"),
    ("license", "LICENSE.txt", "LICENSE.txt"),
    ("licenses", "THIRD-PARTY-LICENSES.txt", "THIRD-PARTY-LICENSES.txt"),
)
# The PATH entry, which wixl cannot make: '=' sets it at install, '-' takes it
# out at removal, '*' makes it the system's; "[~];" puts it after what is there.
ENVIRONMENT_TABLE = (
    "Environment\tName\tValue\tComponent_\n"
    "s72\tl255\tL255\ts72\n"
    "Environment\tEnvironment\n"
    "PathEntry\t=-*PATH\t[~];[INSTALLDIR]\tProgram\n"
)
# At Windows Installer's own places for the two actions in the sequence.
SEQUENCE = (
    "INSERT INTO InstallExecuteSequence (Action, Sequence)"
    " VALUES ('RemoveEnvironmentStrings', 3300)",
    "INSERT INTO InstallExecuteSequence (Action, Sequence)"
    " VALUES ('WriteEnvironmentStrings', 5200)",
)


class MakeError(ValueError):
    """Why the installer cannot be made."""


@dataclass(frozen=True)
class Made:
    product_code: str
    package_code: str


def version_numbers(version: str) -> tuple[int, int, int]:
    """VERSION's three numbers, which Windows Installer compares, the first
    two below 256 and the third below 65536."""
    match = re.fullmatch(r"([0-9]+)\.([0-9]+)\.([0-9]+)", version)
    numbers = tuple(int(number) for number in match.groups()) if match else ()
    if len(numbers) != 3 or numbers[0] > 255 or numbers[1] > 255 or numbers[2] > 65535:
        raise MakeError(f"version {version} is not MAJOR.MINOR.PATCH within 255.255.65535")
    return numbers[0], numbers[1], numbers[2]


def upgrade_code(wxs: Path) -> str:
    found = re.findall(r'UpgradeCode="([0-9A-F-]*)"', wxs.read_text(encoding="utf-8"))
    if len(found) != 1:
        raise MakeError(f"{wxs} holds {len(found)} UpgradeCodes, not one")
    return str(found[0])


def _run(words: list[str | Path], what: str) -> None:
    done = subprocess.run([str(word) for word in words])
    if done.returncode != 0:
        raise MakeError(f"{what} failed (status {done.returncode})")


def make(version: str, sources: dict[str, Path], out: Path, seconds: int | None = None) -> Made:
    """Writes OUT, the installer of VERSION holding each of SOURCES (by its
    name in PACKED) with the time SECONDS, by default epoch()'s, whole or not
    at all."""
    version_numbers(version)
    missing = needs.missing_tools(["wixl", "msibuild", "faketime"])
    if missing:
        tool, debian = missing[0]
        raise MakeError(f"{tool} is missing (Debian's {debian})")
    for name in PACKED:
        if not sources[name].is_file():
            raise MakeError(f"{sources[name]}: no such file")
    if seconds is None:
        try:
            seconds = project.source_date_epoch()
        except project.FactError as error:
            raise MakeError(str(error)) from error
    with tempfile.TemporaryDirectory() as scratch:
        work = Path(scratch)
        packed = work / "files"
        packed.mkdir()
        for name in PACKED:
            shutil.copyfile(sources[name], packed / name)
            # The cabinet keeps each file's time, as a local time.
            os.utime(packed / name, (seconds, seconds))
        product_code, package_code = msi_codes.codes(
            upgrade_code(WXS), version, [WXS, *(packed / name for name in PACKED)]
        )
        package = work / "package.msi"
        # Its summary's times are its clock's: it honours no SOURCE_DATE_EPOCH.
        wixl = subprocess.run(
            ["faketime", "-f", time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds))]
            + ["wixl", "--arch", "x64", "-D", f"Version={version}"]
            + ["-D", f"ProductCode={product_code}", "-D", f"PackageCode={package_code}"]
            + ["-o", str(package), str(WXS)],
            cwd=packed,
            env={**os.environ, "TZ": "UTC"},
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        said = wixl.stdout.decode("utf-8", "replace")
        # wixl says nothing unless something is wrong, if only a GLib warning.
        if wixl.returncode != 0 or said:
            print(said, end="", file=sys.stderr)
            raise MakeError("wixl failed" if wixl.returncode != 0 else "wixl complained")
        table = work / "Environment.idt"
        table.write_text(ENVIRONMENT_TABLE, encoding="utf-8")
        queries: list[str | Path] = [word for query in SEQUENCE for word in ("-q", query)]
        _run(["msibuild", package, "-i", table, *queries], what="msibuild -i Environment.idt")
        # wixl makes up a package code of its own.
        summary = [f"feet_to_inches {version} installer", PUBLISHER, "x64;1033"]
        _run(["msibuild", package, "-s", *summary, f"{{{package_code}}}"], what="msibuild -s")
        # Whole or not at all, even across file systems or on a full disk.
        try:
            out.parent.mkdir(parents=True, exist_ok=True)
            files.copy_whole(package, out)
        except OSError as error:
            raise MakeError(f"cannot write {out}: {error.strerror or error}") from error
    return Made(product_code, package_code)


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("version", metavar="VERSION")
    for dest, name, _ in ARGUMENTS:
        parser.add_argument(dest, metavar=name, type=Path)
    parser.add_argument("out", metavar="OUT.msi", type=Path)


def main(args: argparse.Namespace) -> int:
    sources = {packed: getattr(args, dest) for dest, _, packed in ARGUMENTS}
    try:
        made = make(args.version, sources, args.out)
    except MakeError as error:
        print(f"make-msi: {error}", file=sys.stderr)
        return 1
    print(
        f"make-msi: {args.out}, version {args.version},"
        f" ProductCode {{{made.product_code}}}, PackageCode {{{made.package_code}}}"
    )
    return 0
