from __future__ import annotations

import struct
import uuid
from datetime import datetime
from pathlib import Path

import pytest

from releng.__main__ import main

pytestmark = pytest.mark.stage("windows")  # python3-olefile

VT_I2, VT_I4, VT_LPSTR, VT_FILETIME = 2, 3, 30, 64
FREE, END, FAT, NONE = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFF
SUMMARY_FORMAT = uuid.UUID("f29f85e0-4ff9-1068-ab91-08002b27b3d9")
WIXL_TIME = 133_000_000_000_000_000  # a FILETIME of 2022, the clock's


def value(kind: int, data: bytes) -> bytes:
    padded = data + b"\0" * (-len(data) % 4)
    return struct.pack("<I", kind) + padded


def summary(properties: dict[int, bytes]) -> bytes:
    """A summary information property set of one section, as wixl writes it."""
    offsets, values = [], b""
    start = 8 + 8 * len(properties)
    for pid, data in properties.items():
        offsets.append(struct.pack("<II", pid, start + len(values)))
        values += data
    section = struct.pack("<II", start + len(values), len(properties)) + b"".join(offsets) + values
    header = struct.pack("<HHI16sI", 0xFFFE, 0, 0x00020006, b"\0" * 16, 1)
    return header + SUMMARY_FORMAT.bytes_le + struct.pack("<I", 48) + section


def entry(name: str, kind: int, child: int, start: int, size: int) -> bytes:
    encoded = (name + "\0").encode("utf-16-le") if name else b""
    return struct.pack(
        "<64sHBBIII16sIQQIQ",
        encoded,
        len(encoded),
        kind,
        1,
        NONE,
        NONE,
        child,
        b"",
        0,
        0,
        0,
        start,
        size,
    )


def compound_file(stream: bytes) -> bytes:
    """An OLE compound file holding just the stream \\x05SummaryInformation,
    in the mini stream, as small streams of an .msi are: sector 0 the FAT,
    1 the directory, 2 the mini FAT, 3 on the mini stream."""
    minis = -(-len(stream) // 64)
    sectors = -(-minis * 64 // 512)
    fat = [FAT, END, END] + [3 + i + 1 for i in range(sectors - 1)] + [END]
    mini_fat = [i + 1 for i in range(minis - 1)] + [END]
    header = struct.pack(
        "<8s16sHHHHH6sIIIIIIIII109I",
        bytes.fromhex("d0cf11e0a1b11ae1"),
        b"",
        0x3E,
        3,
        0xFFFE,
        9,
        6,
        b"",
        0,  # the directory's sectors, which a version 3 file leaves unsaid
        1,  # the FAT's sectors
        1,  # the directory's first sector
        0,
        4096,  # the mini stream's cutoff
        2,  # the mini FAT's first sector
        1,  # and its sectors
        END,  # no more of the FAT's sectors than the header lists
        0,
        0,  # the FAT's one sector
        *[FREE] * 108,
    )
    directory = (
        entry("Root Entry", 5, 1, 3, minis * 64)
        + entry("\x05SummaryInformation", 2, NONE, 0, len(stream))
        + entry("", 0, NONE, 0, 0) * 2
    )

    def sector(words: list[int]) -> bytes:
        return struct.pack("<128I", *words + [FREE] * (128 - len(words)))

    mini_stream = stream.ljust(sectors * 512, b"\0")
    return header + sector(fat) + directory + sector(mini_fat) + mini_stream


TITLE = (2, value(VT_LPSTR, struct.pack("<I", 22) + b"Installation Database\0"))
CODEPAGE = (1, value(VT_I2, struct.pack("<h", 1252)))


def times(*pids: int) -> list[tuple[int, bytes]]:
    return [(pid, value(VT_FILETIME, struct.pack("<Q", WIXL_TIME))) for pid in pids]


@pytest.mark.parametrize("pids", [(12, 13), (11, 12, 13)])
def test_sets_each_time(tmp_path: Path, pids: tuple[int, ...]) -> None:
    import olefile

    package = tmp_path / "package.msi"
    package.write_bytes(compound_file(summary(dict([CODEPAGE, TITLE, *times(*pids)]))))
    assert main(["windows", "msi-set-times", str(package), "1797834600"]) == 0
    with olefile.OleFileIO(str(package)) as ole:
        said = ole.get_metadata()
    when = datetime(2026, 12, 21, 6, 30)
    assert (said.create_time, said.last_saved_time) == (when, when)
    assert said.last_printed == (when if 11 in pids else None)
    assert (said.codepage, said.title) == (1252, b"Installation Database")


@pytest.mark.parametrize(
    "properties",
    [
        [CODEPAGE, TITLE, *times(12)],
        [CODEPAGE, TITLE, *times(13)],
        [CODEPAGE, TITLE, (12, value(VT_I4, struct.pack("<i", 0))), *times(13)],
    ],
)
def test_refuses_a_summary_without_its_times(
    tmp_path: Path, properties: list[tuple[int, bytes]], capsys: pytest.CaptureFixture[str]
) -> None:
    package = tmp_path / "package.msi"
    package.write_bytes(compound_file(summary(dict(properties))))
    before = package.read_bytes()
    assert main(["windows", "msi-set-times", str(package), "1797834600"]) == 1
    assert capsys.readouterr().err == (
        f"msi-set-times: {package}: its summary information lacks its times\n"
    )
    assert package.read_bytes() == before
