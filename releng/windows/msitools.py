"""An installer's summary, tables and files, as msitools read them.

msitools' readers warn of a damaged file on stderr and go on, often with
status 0 (msiinfo suminfo, msiextract), so a word on stderr is a refusal.
What msiextract unpacks is still to be compared with the files it should
be: it takes the cabinet the tables name, whatever it holds."""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

TOOLS = ("msiinfo", "msiextract")


class MsiError(ValueError):
    """An installer that msitools cannot read whole."""


def run(*words: str | Path, cwd: Path | None = None) -> str:
    """What the tool wrote; MsiError if it failed or said anything else."""
    done = subprocess.run(
        [str(word) for word in words],
        cwd=cwd,
        capture_output=True,
        # msiinfo shows the summary's times in the local time zone.
        env={**os.environ, "TZ": "UTC"},
    )
    said = done.stderr.decode("utf-8", "replace").strip()
    if done.returncode != 0 or said:
        last = said.splitlines()[-1] if said else f"exited {done.returncode}"
        # GLib's "** (msiinfo:PID): WARNING **: HH:MM:SS.mmm: " before what it says.
        last = re.sub(r"^\*\* \(.*?\): [A-Z]+ \*\*: (?:[0-9:.]+: )?", "", last)
        what = " ".join(str(word) for word in words[:2] if not str(word).startswith("-"))
        raise MsiError(f"{what}: {last}")
    return done.stdout.decode("utf-8")


def summary(path: Path) -> list[tuple[str, str]]:
    """Each property of the summary, labelled and shown as msiinfo suminfo shows it."""
    shown = run("msiinfo", "suminfo", path).splitlines()
    return [(label, value) for label, _, value in (line.partition(": ") for line in shown)]


def rows(exported: str) -> list[tuple[str, ...]]:
    """A table's rows as msiinfo export writes them, after its three lines of
    the columns' names, their types and the table's keys; a null as ""."""
    return [tuple(line.split("\t")) for line in exported.split("\r\n")[3:] if line]


def table(path: Path, name: str) -> list[tuple[str, ...]]:
    return rows(run("msiinfo", "export", path, name))


def files(path: Path, into: Path) -> dict[str, bytes]:
    """Each file the installer installs, by its path under the root folder
    (TARGETDIR), unpacked by msiextract into INTO, a new folder."""
    into.mkdir(parents=True)
    run("msiextract", "-C", into, path)
    return {
        str(each.relative_to(into)): each.read_bytes()
        for each in sorted(into.rglob("*"))
        if each.is_file()
    }
