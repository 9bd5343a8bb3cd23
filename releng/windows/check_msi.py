"""Installs the Windows installer under Wine as a user would, and checks each step.

In a fresh prefix: the files in C:\\Program Files\\feet_to_inches\\, that
folder at the end of the system PATH, the entry in Settings' list of apps,
the whole suite against the installed program, an upgrade from a lower
version and the lower one refused after it, and removal, after which no
file and no PATH entry is left and the rest of PATH is as before. The lower
version's installer (0.9.0 by default) is made by make-msi from the files
in PACKAGE.msi. Needs Wine, msitools, wixl and the suite, built by cmake
--workflow --preset dev. Works in build/check-msi/, with Wine in a session
of tests/wine-session.sh, as the suite's under CTest.

  releng/__main__.py windows check-msi PACKAGE.msi [LOWER_VERSION]
                                                        (packaging/windows/check-msi)
"""

from __future__ import annotations

import argparse
import filecmp
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from types import FrameType
from typing import NamedTuple

from releng.lib import ROOT, needs
from releng.windows import make_msi, msitools

SUITE = ROOT / "build" / "dev" / "tests" / "feet_to_inches_tests"
WINE_SESSION = ROOT / "tests" / "wine-session.sh"
WINE = "/usr/lib/wine/wine64"
WINESERVERS = ("/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver")
TOOLS = (WINE, *msitools.TOOLS, "wixl", "msibuild")
WORK = ROOT / "build" / "check-msi"

NAME = "feet_to_inches"
FOLDER = "C:\\Program Files\\feet_to_inches\\"
ENVIRONMENT = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment"
UNINSTALL = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
CONVERTED = "Enter number of feet :36 inches"
# 1603, a fatal error, which Linux cuts to its low byte.
FATAL = 1603 % 256


class Failed(Exception):
    """A step that did not go as a user's would."""


def properties(rows: Sequence[Sequence[str]]) -> dict[str, str]:
    """The Property table, by name."""
    return {row[0]: row[1] for row in rows if len(row) == 2}


def file_names(rows: Sequence[Sequence[str]]) -> list[str]:
    """The name of each file in the File table: its long one, where it has
    a short one before it."""
    return [row[2].rsplit("|", 1)[-1] for row in rows if len(row) > 2]


def below(lower: str, version: str) -> bool:
    """Whether Windows Installer takes LOWER for an older version than
    VERSION; raises make_msi.MakeError for what is no version of ours."""
    return make_msi.version_numbers(lower) < make_msi.version_numbers(version)


def values(queried: str) -> dict[str, str]:
    """The strings in what reg query wrote of a key, by their names in capitals."""
    found = re.findall(r"^ *(\S+) +REG_[A-Z_]*SZ *(.*?)\r?$", queried, re.M)
    return {name.upper(): value for name, value in found}


def reg_value(queried: str, name: str) -> str | None:
    """The string NAME in what reg query wrote, or None if it lists none."""
    return values(queried).get(name.upper())


def entries(path: str) -> list[str]:
    """PATH's entries. Wine 8's msiexec takes an entry out of PATH but
    leaves its separator, so empty entries are dropped."""
    return [entry for entry in path.split(";") if entry]


class App(NamedTuple):
    """An entry of Settings' apps: its key under Uninstall and what it shows."""

    key: str
    name: str = ""
    version: str = ""
    publisher: str = ""
    location: str = ""

    def __str__(self) -> str:
        return "|".join(self)


SHOWN = ("DISPLAYNAME", "DISPLAYVERSION", "PUBLISHER", "INSTALLLOCATION")


def apps(queried: str) -> list[App]:
    """Our entries of Settings' apps, from reg query UNINSTALL /s: each key
    is a block of its values, a key under it a block of its own."""
    found = []
    for block in re.split(r"^(?=HKEY_)", queried, flags=re.M)[1:]:
        shown = values(block)
        if shown.get("DISPLAYNAME") == NAME:
            key = block.splitlines()[0].rsplit("\\", 1)[-1]
            found.append(App(key, *(shown.get(name, "") for name in SHOWN)))
    return found


def listing(listed: Sequence[App]) -> str:
    return "\n".join(map(str, listed)) or "nothing"


def apps_fault(listed: Sequence[App], version: str, code: str) -> str | None:
    """What is wrong with Settings' apps when VERSION, of product CODE, is installed."""
    if list(listed) == [App(code, NAME, version, make_msi.PUBLISHER, FOLDER)]:
        return None
    return (
        f"Settings' apps should list {NAME} {version} once, by {make_msi.PUBLISHER}, in {FOLDER},"
        f" under {code}; they list: {listing(listed)}"
    )


def installed_path_fault(path: str, before: str) -> str | None:
    """What is wrong with the system PATH once installed, given what it was before."""
    if not path.endswith(";" + FOLDER):
        return f"the system PATH does not end with ;{FOLDER}: {path}"
    if entries(path) != entries(before) + [FOLDER]:
        return f"the system PATH should be what it was with {FOLDER} after it, once; it is: {path}"
    return None


def removed_path_fault(path: str, wanted: Sequence[str]) -> str | None:
    """What is wrong with the system PATH once removed, which should have the entries WANTED."""
    if entries(path) != list(wanted):
        return (
            f"the system PATH should have the entries {''.join(f'{e};' for e in wanted)} again;"
            f" it is: {path}"
        )
    return None


def separator_left(path: str) -> bool:
    """Whether PATH has an empty entry, as Wine's msiexec leaves and Windows' does not."""
    return ";;" in path or path.endswith(";")


@dataclass
class Trial:
    """The checks of one .msi, with Wine in tests/wine-session.sh's session
    of a prefix of its own."""

    msi: Path
    payload: Path  # the folder in which the files of the .msi are unpacked
    say: Callable[[str], None]
    wineserver: str
    prefix: Path = WORK / "prefix"
    path_before: str = ""

    @property
    def installed(self) -> Path:
        return self.prefix / "drive_c" / "Program Files" / NAME

    def words(self, action: str, *args: str | Path) -> list[str]:
        return [str(WINE_SESSION), str(self.prefix), WINE, self.wineserver, action, *map(str, args)]

    def run(self, *args: str | Path, given: bytes = b"", log: str = "") -> tuple[int, str]:
        """Runs a Windows program with GIVEN on its stdin: its status and its
        output, both streams, less the last line end, if LOG names a file in
        WORK to keep them in, else stdout, stderr left to the caller's."""
        if not log:
            done = subprocess.run(self.words("run", *args), input=given, stdout=subprocess.PIPE)
            return done.returncode, done.stdout.decode("utf-8", "replace")
        with open(WORK / log, "wb") as output:
            done = subprocess.run(
                self.words("run", *args), input=given, stdout=output, stderr=subprocess.STDOUT
            )
        said = (WORK / log).read_text(encoding="utf-8", errors="replace")
        return done.returncode, said.rstrip("\n")

    def system_path(self) -> str:
        return reg_value(self.run("reg", "query", ENVIRONMENT, "/v", "PATH")[1], "PATH") or ""

    def set_system_path(self, path: str) -> None:
        set_path = ("reg", "add", ENVIRONMENT, "/v", "PATH", "/t", "REG_EXPAND_SZ", "/d", path)
        if self.run(*set_path, "/f")[0] != 0:
            raise Failed(f"reg add could not set the system PATH to {path}")

    def apps(self) -> list[App]:
        return apps(self.run("reg", "query", UNINSTALL, "/s")[1])

    def msiexec(self, *args: str | Path, what: str = "") -> int:
        """msiexec's status; with WHAT, Failed unless it is 0, with what it said."""
        status, said = self.run("msiexec", *args, "/qn", log="msiexec.log")
        if what and status != 0:
            raise Failed(f"{what} exited {status}: {said}")
        return status

    def expect_installed(self, version: str, code: str) -> None:
        fault = apps_fault(self.apps(), version, code)
        if fault:
            raise Failed(fault)
        names = sorted(str(path.relative_to(self.installed)) for path in self.installed.rglob("*"))
        if names != sorted(make_msi.PACKED):
            raise Failed(f"{self.installed} holds: {', '.join(names) or 'nothing'}")
        for name in make_msi.PACKED:
            if not filecmp.cmp(self.installed / name, self.payload / name, shallow=False):
                raise Failed(f"the installed {name} is not the one in {self.msi}")
        fault = installed_path_fault(self.system_path(), self.path_before)
        if fault:
            raise Failed(fault)

    def expect_removed(self, wanted: Sequence[str]) -> None:
        listed = self.apps()
        if listed:
            raise Failed(f"Settings' apps still list: {listing(listed)}")
        if self.installed.exists():
            left = " ".join(sorted(path.name for path in self.installed.iterdir()))
            raise Failed(f"{self.installed} is left: {left}")
        path = self.system_path()
        fault = removed_path_fault(path, wanted)
        if fault:
            raise Failed(fault)
        if separator_left(path):
            self.say(
                f"note: the system PATH is {path};"
                " Wine's msiexec left the separator of the entry it took out"
            )

    def converts(self, *how: str) -> None:
        """That the program, started so, converts 3 feet."""
        status, output = self.run(*how, given=b"3\n", log="converts.log")
        if output != CONVERTED or status != 0:
            raise Failed(f"'{' '.join(how)}' given 3 wrote '{output}' and exited {status}")


def since(started: float) -> str:
    return f"{time.monotonic() - started:.0f} s"


def prepare(msi: Path, lower: str) -> tuple[str, str, Path, Path]:
    """The version and product code of MSI, the folder its files are unpacked
    in, and the installer of LOWER made from them, under WORK, made afresh."""
    if not SUITE.is_file() or not os.access(SUITE, os.X_OK):
        raise Failed(f"no suite at {SUITE}: run cmake --workflow --preset dev")
    missing = needs.missing_tools(TOOLS)
    if missing:
        raise Failed(
            ", ".join(f"{tool} is missing (Debian's {debian})" for tool, debian in missing)
        )
    if not msi.is_file():
        raise Failed(f"{msi}: no such file")
    try:
        table = properties(msitools.table(msi, "Property"))
        held = file_names(msitools.table(msi, "File"))
    except msitools.MsiError as error:
        raise Failed(f"{msi} cannot be read: {error}") from error
    version, code = table.get("ProductVersion", ""), table.get("ProductCode", "")
    if not version or not code:
        raise Failed(f"{msi} has no ProductVersion or ProductCode")
    for whose, given in (f"{msi}'s", version), ("the lower", lower):
        try:
            make_msi.version_numbers(given)
        except make_msi.MakeError as error:
            raise Failed(f"{whose} {error}") from error
    if not below(lower, version):
        raise Failed(f"the lower version {lower} is not below {version}")

    absent = [name for name in make_msi.PACKED if name not in held]
    if absent:
        raise Failed(f"{msi} holds no {' and no '.join(absent)}")

    shutil.rmtree(WORK, ignore_errors=True)
    (WORK / "payload").mkdir(parents=True)
    try:
        msitools.run("msiextract", "-C", WORK / "payload", msi)
    except msitools.MsiError as error:
        raise Failed(f"msiextract cannot unpack {msi}: {error}") from error
    found = sorted((WORK / "payload").rglob(make_msi.PACKED[-1]))
    if len(found) != 1:
        raise Failed(f"msiextract cannot unpack {msi}")
    payload = found[0].parent
    older = WORK / f"{NAME}-{lower}.msi"
    try:
        make_msi.make(lower, {name: payload / name for name in make_msi.PACKED}, older)
    except make_msi.MakeError as error:
        raise Failed(f"cannot make the installer of {lower}: {error}") from error
    return version, code, payload, older


def check(msi: Path, lower: str, say: Callable[[str], None]) -> None:
    """Raises Failed at the first step that does not go as it should."""
    version, code, payload, older = prepare(msi, lower)
    wineserver = next((path for path in WINESERVERS if os.access(path, os.X_OK)), None)
    if wineserver is None:
        raise Failed(f"{WINESERVERS[0]} is missing (Debian's wine64)")
    # Wine's server leaves its folder in TMPDIR when it ends: under WORK, the
    # next check clears it.
    (WORK / "tmp").mkdir()
    os.environ["TMPDIR"] = str(WORK / "tmp")
    # The session starts every Wine process with address-space randomization off.
    trial = Trial(msi, payload, say, wineserver)
    started = time.monotonic()
    try:
        if subprocess.run(trial.words("start")).returncode != 0:
            raise Failed("the fresh prefix did not boot")
        say(f"booted a fresh prefix in {since(started)}")
        steps(trial, version, code, lower, older)
    finally:
        subprocess.run(trial.words("stop"))


def steps(trial: Trial, version: str, code: str, lower: str, older: Path) -> None:
    say, msi = trial.say, trial.msi
    trial.path_before = trial.system_path()
    if not trial.path_before:
        raise Failed("the fresh prefix has no system PATH")
    say(f"the system PATH before: {trial.path_before}")
    if "36 inches" in trial.run("cmd", "/c", NAME, given=b"3\n", log="before.log")[1]:
        raise Failed(f"{NAME} runs before it is installed")

    started = time.monotonic()
    trial.msiexec("/i", msi, what=f"msiexec /i {msi}")
    say(f"installed {version} in {since(started)}")
    trial.expect_installed(version, code)
    say(
        f"the files are in {FOLDER}, the system PATH ends with it,"
        f" Settings lists {NAME} {version} there"
    )
    trial.converts("cmd", "/c", NAME)
    say(f"a new console runs {NAME} by name")

    started = time.monotonic()
    log = WORK / "suite.log"
    # By its full path: Wine starts a program named without one through start.exe,
    # which makes each run five times slower. The console's way is checked above.
    with open(log, "wb") as output:
        suite = subprocess.run(
            [str(SUITE), "--gtest_brief=1", "--windows", "--property-count=400"]
            + trial.words("run", f"{FOLDER}{NAME}.exe"),
            stdout=output,
            stderr=subprocess.STDOUT,
        )
    said = log.read_text(encoding="utf-8", errors="replace")
    if suite.returncode != 0:
        print(said, end="", file=sys.stderr)
        raise Failed("the suite failed against the installed program")
    print("\n".join(said.splitlines()[-3:]))
    say(f"the suite passed against the installed program in {since(started)}")

    # Removal takes out our entry wherever it is, and nothing else.
    trial.set_system_path(trial.system_path() + ";C:\\Tools")
    trial.msiexec("/x", msi, what=f"msiexec /x {msi}")
    trial.expect_removed(entries(trial.path_before) + ["C:\\Tools"])
    say(
        "removed: no file, no entry in Settings, PATH has all else, C:\\Tools added after it included"
    )
    trial.set_system_path(trial.path_before)

    try:
        older_code = properties(msitools.table(older, "Property")).get("ProductCode", "")
    except msitools.MsiError as error:
        raise Failed(f"{older} cannot be read: {error}") from error
    if older_code == code:
        raise Failed(f"{lower} and {version} have the same ProductCode")
    trial.msiexec("/i", older, what=f"msiexec /i of {lower}")
    trial.expect_installed(lower, older_code)
    trial.msiexec("/i", msi, what=f"msiexec /i {msi} over {lower}")
    trial.expect_installed(version, code)
    # Wine 8's cmd stops looking through PATH at an empty entry, which its
    # msiexec left in the upgrade; Wine's own search goes on past it.
    trial.converts(NAME)
    say(f"{version} replaced {lower} in place: one entry, at {version}, the folder once in PATH")
    status = trial.msiexec("/i", older)
    if status != FATAL:
        raise Failed(f"{lower} over {version} should fail with 1603, not exit {status}")
    trial.expect_installed(version, code)
    say(f"{lower} refuses to install over {version}, which stays")

    trial.msiexec("/x", msi, what=f"msiexec /x {msi}")
    trial.expect_removed(entries(trial.path_before))
    say("removed: no file, no entry in Settings, the rest of the system PATH as before")
    say("all good")


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("package", metavar="PACKAGE.msi", type=Path)
    parser.add_argument("lower", metavar="LOWER_VERSION", nargs="?", default="0.9.0")


def main(args: argparse.Namespace) -> int:
    def say(line: str) -> None:
        print(f"check-msi: {line}", flush=True)

    def interrupted(number: int, frame: FrameType | None) -> None:
        print(
            f"check-msi: interrupted by {signal.Signals(number).name}", file=sys.stderr, flush=True
        )
        # Unwinds through check(), which stops the session on the way out.
        sys.exit(128 + number)

    for which in signal.SIGINT, signal.SIGTERM, signal.SIGHUP:
        signal.signal(which, interrupted)
    try:
        check(args.package.resolve(), args.lower, say)
    except Failed as failed:
        print(f"check-msi: FAILED: {failed}", file=sys.stderr, flush=True)
        return 1
    return 0
