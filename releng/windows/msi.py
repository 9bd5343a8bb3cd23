"""Reads a Windows Installer file as msitools writes it, with python3-olefile:
its summary information, as msiinfo suminfo shows it; its tables' rows, as
msiinfo export writes them; and the files of its embedded cabinets, each at
its path in the folder it installs into, as msiextract unpacks them.

Only what msitools makes is read: the string pool of one code page,
uncompressed or MSZIP cabinets in the package's own streams, one cabinet
to a disk. Anything else is refused, not guessed."""

from __future__ import annotations

import datetime
import struct
import time
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Any

# The characters that a stream's name packs two to a UTF-16 unit, in order.
_PACKED = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._"
_TABLE = "\u4840"  # what the names of the tables' streams begin with
# The bits of a column's type.
_SIZE, _VALID, _STRING, _NULLABLE, _KEY, _TEMPORARY = 0xFF, 0x100, 0x800, 0x1000, 0x2000, 0x4000
# The columns of the two tables that describe the others, which none describes.
_TABLES = (("Name", _VALID | _STRING | _KEY | 64),)
_COLUMNS = (
    ("Table", _VALID | _STRING | _KEY | 64),
    ("Number", _VALID | _KEY | 2),
    ("Name", _VALID | _STRING | 64),
    ("Type", _VALID | 2),
)
# What olefile calls each property of the summary, as msiinfo labels it, in its order.
SUMMARY = (
    ("Title", "title"),
    ("Subject", "subject"),
    ("Author", "author"),
    ("Keywords", "keywords"),
    ("Comments", "comments"),
    ("Template", "template"),
    ("Last saved by", "last_saved_by"),
    ("Revision number (UUID)", "revision_number"),
    ("Edit time", "total_edit_time"),
    ("Last printed", "last_printed"),
    ("Created", "create_time"),
    ("Last saved", "last_saved_time"),
    ("Version", "num_pages"),
    ("Source", "num_words"),
    ("Characters", "num_chars"),
    ("Application", "creating_application"),
    ("Security", "security"),
)
TIME_FORMAT = "%a %b %e %H:%M:%S %Y"  # as msiinfo shows a time, here in UTC


class MsiError(ValueError):
    """A file that is not an installer as msitools writes it."""


def stream_name(packed: str) -> str:
    """A stream's name as the database knows it; a table's begins with _TABLE."""
    name = ""
    for char in packed:
        unit = ord(char)
        if 0x3800 <= unit < 0x4800:
            unit -= 0x3800
            name += _PACKED[unit & 0x3F] + _PACKED[unit >> 6 & 0x3F]
        elif 0x4800 <= unit < 0x4840:
            name += _PACKED[unit - 0x4800]
        else:
            name += char
    return name


@dataclass(frozen=True)
class Column:
    name: str
    type: int

    @property
    def binary(self) -> bool:
        return self.type & ~_NULLABLE == _STRING | _VALID

    @property
    def string(self) -> bool:
        return bool(self.type & _STRING) and not self.binary

    def width(self, reference: int) -> int:
        if self.binary:
            return 2
        if self.string:
            return reference
        size = self.type & _SIZE
        if size not in (1, 2, 4):
            raise MsiError(f"column {self.name} has an integer of {size} bytes")
        return 2 if size <= 2 else 4


class Installer:
    """An open installer file; close() or a with block ends it."""

    def __init__(self, path: Path) -> None:
        import olefile  # python3-olefile: only what reads an installer needs it

        if not olefile.isOleFile(str(path)):
            raise MsiError(f"{path} is not a Windows Installer file")
        self.path = path
        self._ole: Any = olefile.OleFileIO(str(path))
        self._streams = {stream_name(entry[-1]): entry for entry in self._ole.listdir()}
        self._strings, self._reference = self._string_pool()
        self._columns = self._read_columns()

    def __enter__(self) -> Installer:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def close(self) -> None:
        self._ole.close()

    def stream(self, name: str) -> bytes:
        """A stream by its name in the database; b"" for none, as for an empty table."""
        entry = self._streams.get(name)
        return b"" if entry is None else bytes(self._ole.openstream(entry).read())

    def _string_pool(self) -> tuple[list[str], int]:
        pool = self.stream(_TABLE + "_StringPool")
        data = self.stream(_TABLE + "_StringData")
        if len(pool) < 4 or len(pool) % 4:
            raise MsiError(f"{self.path}: its string pool is cut short")
        (codepage,) = struct.unpack_from("<I", pool)
        # The high bit: string references take three bytes, not two.
        reference = 3 if codepage & 0x80000000 else 2
        codepage &= 0x7FFFFFFF
        encoding = "utf-8" if codepage == 65001 else f"cp{codepage or 1252}"
        entries = list(struct.iter_unpack("<HH", pool[4:]))
        strings = [""]  # id 0 is no string
        at = 0
        index = 0
        while index < len(entries):
            length, count = entries[index]
            index += 1
            if length == 0 and count != 0:
                # One of 64 KiB or more: its length goes on in the next entry.
                if index == len(entries):
                    raise MsiError(f"{self.path}: its string pool is cut short")
                low, _ = entries[index]
                length, index = count << 16 | low, index + 1
            if at + length > len(data):
                raise MsiError(f"{self.path}: its strings are cut short")
            strings.append(data[at : at + length].decode(encoding))
            at += length
        return strings, reference

    def _string(self, number: int) -> str:
        if number >= len(self._strings):
            raise MsiError(f"{self.path}: no string {number} in its string pool")
        return self._strings[number]

    def _rows(self, data: bytes, columns: list[Column], table: str) -> list[list[int | None]]:
        """A table's stored values, column after column as they are kept;
        None for a null."""
        widths = [column.width(self._reference) for column in columns]
        size = sum(widths)
        if size == 0 or len(data) % size:
            raise MsiError(f"{self.path}: the table {table} is cut short")
        count = len(data) // size
        rows: list[list[int | None]] = [[] for _ in range(count)]
        at = 0
        for column, width in zip(columns, widths):
            for row in rows:
                value = int.from_bytes(data[at : at + width], "little")
                at += width
                if column.string or column.binary:
                    row.append(value)
                elif value == 0:
                    row.append(None)
                else:
                    row.append(value - (0x8000 if width == 2 else 0x80000000))
        return rows

    def _read_columns(self) -> dict[str, list[Column]]:
        meta = [Column(*column) for column in _COLUMNS]
        found: dict[str, list[tuple[int, Column]]] = {}
        for row in self._rows(self.stream(_TABLE + "_Columns"), meta, "_Columns"):
            table, number, name, kind = (0 if value is None else value for value in row)
            column = Column(self._string(name), kind)
            if column.type & _TEMPORARY:
                raise MsiError(f"{self.path}: the table {table} has a temporary column")
            found.setdefault(self._string(table), []).append((number, column))
        return {
            table: [column for _, column in sorted(held, key=lambda each: each[0])]
            for table, held in found.items()
        }

    def tables(self) -> list[str]:
        tables = [Column(*column) for column in _TABLES]
        names = self._rows(self.stream(_TABLE + "_Tables"), tables, "_Tables")
        return [self._string(name or 0) for (name,) in names]

    def columns(self, table: str) -> list[str]:
        if table not in self._columns:
            raise MsiError(f"{self.path} has no table {table}")
        return [column.name for column in self._columns[table]]

    def table(self, table: str) -> list[tuple[str, ...]]:
        """The rows, each value as msiinfo export writes it: a null as ""."""
        self.columns(table)
        columns = self._columns[table]
        rows = self._rows(self.stream(_TABLE + table), columns, table)
        text: list[tuple[str, ...]] = []
        for row in rows:
            values: list[str] = []
            for column, value in zip(columns, row):
                if column.binary:
                    # Its stream's name, as msiinfo export names the file it writes.
                    values.append("" if not value else f"{table}.{column.name}")
                elif column.string:
                    values.append(self._string(value or 0))
                else:
                    values.append("" if value is None else str(value))
            text.append(tuple(values))
        return text

    def summary(self) -> list[tuple[str, str]]:
        """The summary's properties, each labelled and shown as msiinfo suminfo shows it."""
        metadata = self._ole.get_metadata()
        encoding = f"cp{metadata.codepage or 1252}"
        shown: list[tuple[str, str]] = []
        for label, attribute in SUMMARY:
            value = getattr(metadata, attribute)
            if value is None:
                continue
            if isinstance(value, bytes):
                text = value.decode(encoding)
            elif isinstance(value, datetime.datetime):
                text = time.strftime(TIME_FORMAT, value.timetuple())
            else:
                text = f"{value} ({value:x})"
            shown.append((label, text))
        return shown

    def records(self, table: str) -> list[dict[str, str]]:
        """The rows, each by its columns' names."""
        names = self.columns(table)
        return [dict(zip(names, row)) for row in self.table(table)]

    def files(self) -> dict[str, bytes]:
        """Each file the installer installs, by its path under the root
        folder (TARGETDIR), from the cabinets that the package holds."""
        folders = {
            row["Directory"]: (row["Directory_Parent"], _long(row["DefaultDir"]))
            for row in self.records("Directory")
        }
        components = {row["Component"]: row["Directory_"] for row in self.records("Component")}

        def path(folder: str, below: tuple[str, ...] = ()) -> list[str]:
            if folder not in folders or folder in below:
                raise MsiError(f"{self.path}: its folder {folder} is nowhere")
            parent, name = folders[folder]
            # The root is its own parent, or has none; "." is the parent itself.
            if not parent or parent == folder:
                return []
            return path(parent, below + (folder,)) + ([] if name == "." else [name])

        held: dict[str, bytes] = {}
        for cabinet in (row["Cabinet"] for row in self.records("Media") if row["Cabinet"]):
            if not cabinet.startswith("#") or cabinet[1:] not in self._streams:
                raise MsiError(f"{self.path}: its cabinet {cabinet} is not in the package")
            held.update(cabinet_files(self.stream(cabinet[1:])))
        found: dict[str, bytes] = {}
        for row in self.records("File"):
            if row["File"] not in held or row["Component_"] not in components:
                raise MsiError(f"{self.path}: its file {row['File']} is in no cabinet or component")
            where = path(components[row["Component_"]]) + [_long(row["FileName"])]
            found["/".join(where)] = held[row["File"]]
        return found


def _long(name: str) -> str:
    """The long name of a SHORT|LONG pair, or the one name; of TARGET:SOURCE, the target's."""
    return name.split(":")[0].split("|")[-1]


def cabinet_files(cabinet: bytes) -> dict[str, bytes]:
    """The files of one cabinet, by their names in it."""
    try:
        (signature, size, files_at, folders, count, flags) = struct.unpack_from(
            "<4s4xI4xI6xHHH", cabinet
        )
    except struct.error:
        raise MsiError("a cabinet cut short") from None
    if signature != b"MSCF" or size != len(cabinet):
        raise MsiError("a cabinet that is not one, or is cut short")
    if flags & 0x3:
        raise MsiError("a cabinet of a set of cabinets")
    at = 36
    folder_reserve = data_reserve = 0
    if flags & 0x4:
        header_reserve, folder_reserve, data_reserve = struct.unpack_from("<HBB", cabinet, at)
        at += 4 + header_reserve
    streams: list[bytes] = []
    for _ in range(folders):
        first, blocks, compression = struct.unpack_from("<IHH", cabinet, at)
        at += 8 + folder_reserve
        streams.append(_folder(cabinet, first, blocks, compression & 0xF, data_reserve))
    held: dict[str, bytes] = {}
    at = files_at
    for _ in range(count):
        length, offset, folder = struct.unpack_from("<IIH", cabinet, at)
        end = cabinet.index(b"\0", at + 16)
        name = cabinet[at + 16 : end].decode("utf-8")
        at = end + 1
        if folder >= len(streams) or offset + length > len(streams[folder]):
            raise MsiError(f"a cabinet whose file {name} is cut short")
        held[name] = streams[folder][offset : offset + length]
    return held


def _folder(cabinet: bytes, at: int, blocks: int, compression: int, reserve: int) -> bytes:
    """A folder's data, its blocks unpacked and joined."""
    if compression not in (0, 1):
        raise MsiError(f"a cabinet of compression {compression}, neither none nor MSZIP")
    out = bytearray()
    for _ in range(blocks):
        packed, unpacked = struct.unpack_from("<4xHH", cabinet, at)
        at += 8 + reserve
        block = cabinet[at : at + packed]
        at += packed
        if compression == 0:
            data = block
        else:
            if block[:2] != b"CK":
                raise MsiError("a cabinet's MSZIP block without its signature")
            # Each block goes on from the last 32 KiB before it.
            inflate = (
                zlib.decompressobj(-15, zdict=bytes(out[-32768:]))
                if out
                else zlib.decompressobj(-15)
            )
            data = inflate.decompress(block[2:])
        if len(data) != unpacked:
            raise MsiError("a cabinet's block unpacks to other than its size")
        out += data
    return bytes(out)
