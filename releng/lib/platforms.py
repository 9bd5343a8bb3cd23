"""The platforms of a release, one a line.

With --files KIND, only those a release makes files of that kind for; with
--field COLUMN, each with its value in that column, as the table spells it.

The release's platforms are packaging/platforms' rows, read here. CMake
reads the same file for its cross builds; everything in Python reads it
here, so that a new row is a new platform everywhere at once.
"""

from __future__ import annotations

import argparse
from dataclasses import dataclass
from pathlib import Path

from releng.lib import ROOT

TABLE = ROOT / "packaging" / "platforms"
COLUMNS = ("name", "triplet", "qemu", "static", "debian", "files", "gcc")
FILE_KINDS = ("deb", "static", "rpm", "msi", "zip")
# RPM's name of each architecture whose static program a release also ships
# as an RPM (its rpmrc's arch_canon); a row with rpm among its files must
# have one here. Windows has none: an RPM is a Linux package.
RPM_ARCHITECTURES = {
    "amd64": "x86_64",
    "arm64": "aarch64",
    "armel": "armv5tel",
    "armhf": "armv7hl",
    "i386": "i686",
    "mips64el": "mips64el",
    "mipsel": "mipsel",
    "ppc64el": "ppc64le",
    "riscv64": "riscv64",
    "s390x": "s390x",
    "loong64": "loongarch64",
}
STATIC_KINDS = ("pie", "plain")
# The archive names its suites by codename; a release with no codename here
# cannot be in the table.
CODENAMES = {12: "bookworm", 13: "trixie"}


class TableError(ValueError):
    """A row the table's own header does not allow."""


@dataclass(frozen=True)
class Platform:
    name: str
    triplet: str
    qemu: str | None  # None where qemu-user does not run it (Windows)
    static: str | None  # "pie" or "plain"; None where no static program is made
    debian: tuple[int, ...]  # the Debian releases that have it, oldest first
    files: frozenset[str]
    gcc: int  # the Debian whose compiler builds its static program or Windows files

    def field(self, column: str) -> str:
        """The column as the table spells it."""
        if column not in COLUMNS:
            raise KeyError(f"no column {column!r}; the columns are {', '.join(COLUMNS)}")
        value: object = getattr(self, column)
        if value is None:
            return "-"
        if isinstance(value, tuple):
            return ",".join(str(release) for release in value) or "-"
        if isinstance(value, frozenset):
            return ",".join(kind for kind in FILE_KINDS if kind in value)
        return str(value)

    @property
    def deb_release(self) -> str:
        """The codename of the oldest Debian that has it: its .deb, built
        there, installs on each of its releases."""
        if not self.debian:
            raise TableError(f"{self.name} is in no Debian release")
        return CODENAMES[self.debian[0]]

    @property
    def rpm_arch(self) -> str:
        """RPM's name of its architecture, in its RPM's name and header."""
        return RPM_ARCHITECTURES[self.name]


def _row(words: list[str], where: str) -> Platform:
    name, triplet, qemu, static, debian, files, gcc = words
    releases = () if debian == "-" else tuple(int(release) for release in debian.split(","))
    kinds = frozenset(files.split(","))
    for what, ok in (
        (f"static kind {static!r}", static in STATIC_KINDS + ("-",)),
        (f"file kinds {files!r}", kinds <= set(FILE_KINDS)),
        (f"Debian releases {debian!r}", set(releases) <= set(CODENAMES)),
        (f"compiler's Debian {gcc!r}", gcc.isdigit() and int(gcc) in CODENAMES),
        ("releases out of order", list(releases) == sorted(releases)),
        ("an RPM with no RPM architecture", "rpm" not in kinds or name in RPM_ARCHITECTURES),
        ("an RPM with no static program", "rpm" not in kinds or "static" in kinds),
    ):
        if not ok:
            raise TableError(f"{where}: {name}: {what}")
    return Platform(
        name=name,
        triplet=triplet,
        qemu=None if qemu == "-" else qemu,
        static=None if static == "-" else static,
        debian=releases,
        files=kinds,
        gcc=int(gcc),
    )


def read(path: Path = TABLE) -> list[Platform]:
    """Every row, in the table's order."""
    rows: list[Platform] = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        where = f"{path}:{number}"
        if len(words) != len(COLUMNS):
            raise TableError(f"{where}: {len(words)} columns, not {len(COLUMNS)}")
        rows.append(_row(words, where))
    names = [row.name for row in rows]
    doubled = sorted({name for name in names if names.count(name) > 1})
    if doubled:
        raise TableError(f"{path}: more than one row for {', '.join(doubled)}")
    return rows


def with_files(kind: str, rows: list[Platform] | None = None) -> list[Platform]:
    """The platforms that a release makes files of that kind for."""
    if kind not in FILE_KINDS:
        raise KeyError(f"no file kind {kind!r}; the kinds are {', '.join(FILE_KINDS)}")
    return [row for row in (read() if rows is None else rows) if kind in row.files]


def find(name: str, rows: list[Platform] | None = None) -> Platform:
    for row in read() if rows is None else rows:
        if row.name == name:
            return row
    raise KeyError(f"no platform {name!r} in {TABLE}")


def builds_here(row: Platform, debian_version: Path = Path("/etc/debian_version")) -> bool:
    """Whether this machine's Debian is the one whose compiler builds the
    platform's files (its gcc); else that Debian's testbed builds them, by
    packaging/with-toolchain. Testing and unstable name no number there
    ("trixie/sid"), so on them every platform is built elsewhere."""
    major = debian_version.read_text(encoding="utf-8").strip().split(".")[0]
    return major.isdigit() and int(major) == row.gcc


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--files", choices=FILE_KINDS, help="only those with files of a kind")
    parser.add_argument("--field", choices=COLUMNS[1:], help="each with this column's value")


def main(args: argparse.Namespace) -> int:
    rows = read() if args.files is None else with_files(args.files)
    for row in rows:
        print(row.name if args.field is None else f"{row.name} {row.field(args.field)}")
    return 0
