"""An installer's compound file laid out anew, as osslsigncode lays one out.

osslsigncode does not add its signature to an .msi in place: it writes the
whole compound file again, and so does its remove-signature, in a layout of
its own: every stream's directory entry sorted (by the length of its name,
then by its UTF-16 code units), in a chain of right siblings, all black; the
streams' data in that order, those of 4096 bytes or more in whole sectors
from the first, the smaller ones in the mini stream after them; then the
mini FAT, with one end-of-chain entry more than its chains need, the
directory and the FAT. wixl and msibuild lay out the same streams otherwise
(their entries in another order, and the mini stream's data in it), so
that an .msi signed and then unsigned would not be the one make-msi wrote.
Laid out as here, it is: osslsigncode reads the entries in the chain's
order, which is the sorted one, and writes them back where they were, the
signature's stream added last or taken out.

The layout is that of osslsigncode 2.5 (Debian 12's) to 2.9, for a file of
512-byte sectors, streams only (no storage), none empty and some under 4096
bytes, with no more than 109 FAT sectors: any .msi of make-msi's. Each entry
keeps its class id, state bits and times; the header its minor version, byte
order and mini sector size.
"""

from __future__ import annotations

import stat
import struct
import uuid
from dataclasses import dataclass
from pathlib import Path

from releng.lib import files

SECTOR = 512
MINI_SECTOR = 64
CUTOFF = 4096  # a stream this long or longer is in sectors of its own
END = 0xFFFFFFFE  # the end of a chain
FREE = 0xFFFFFFFF  # a free sector, and no sibling or child
FAT_SECTOR = 0xFFFFFFFD
HEADER_FATS = 109  # the FAT sectors that the header lists
# Beyond this, osslsigncode writes sectors of 4096 bytes: about 7 MB, less
# the room a signature takes.
LARGEST = 7143936 - 65536
STREAM, ROOT_ENTRY, BLACK = 2, 5, 1
MAGIC = bytes.fromhex("d0cf11e0a1b11ae1")


class LayoutError(ValueError):
    """A compound file that this layout is not made for."""


@dataclass(frozen=True)
class Entry:
    """A directory entry's own fields, which the layout keeps."""

    name: bytes  # UTF-16LE with its terminator, as many bytes as the entry says
    clsid: bytes
    state: int
    created: int
    modified: int


@dataclass(frozen=True)
class Stream:
    entry: Entry
    data: bytes


def order(stream: Stream) -> tuple[int, tuple[int, ...]]:
    """osslsigncode's order: the longer name after the shorter, then code unit by code unit."""
    name = stream.entry.name
    units = struct.unpack(f"<{len(name) // 2}H", name[: len(name) // 2 * 2])
    return len(name), units[:-1]


def _entry(raw: object) -> Entry:
    """The fields of one of olefile's directory entries."""
    name = bytes(getattr(raw, "name_raw"))[: getattr(raw, "namelength")]
    clsid = getattr(raw, "clsid")
    return Entry(
        name=name,
        clsid=uuid.UUID(clsid).bytes_le if clsid else bytes(16),
        state=getattr(raw, "dwUserFlags"),
        created=getattr(raw, "createTime"),
        modified=getattr(raw, "modifyTime"),
    )


def read(path: Path) -> tuple[dict[str, int], Entry, list[Stream]]:
    """The header's kept fields, the root's entry, and each stream, as PATH holds them."""
    import olefile  # python3-olefile, which make-msi needs already

    with olefile.OleFileIO(str(path), raise_defects=olefile.DEFECT_INCORRECT) as package:
        if package.sector_size != SECTOR:
            raise LayoutError(f"{path} has sectors of {package.sector_size} bytes, not {SECTOR}")
        header = {
            "minor": package.minor_version,
            "order": package.byte_order,
            "mini": package.mini_sector_shift,
        }
        root = package.root
        streams = []
        for kid in root.kids:
            if kid.entry_type != STREAM:
                raise LayoutError(
                    f"{path} holds a storage, {kid.name!r}: only streams are laid out"
                )
            streams.append(Stream(_entry(kid), package.openstream([kid.name]).read()))
    return header, _entry(root), streams


def _padded(data: bytes, size: int, fill: bytes = b"\0") -> bytes:
    return data + fill * (-len(data) % size)


def _chain(fat: list[int], first: int, count: int) -> None:
    """The FAT's entries for COUNT sectors from FIRST, one after another."""
    fat += list(range(first + 1, first + count)) + [END]


def _dirent(entry: Entry, kind: int, right: int, child: int, start: int, size: int) -> bytes:
    return struct.pack(
        "<64sHBBIII16sIQQIQ",
        entry.name,
        len(entry.name),
        kind,
        BLACK,
        FREE,
        right,
        child,
        entry.clsid,
        entry.state,
        entry.created,
        entry.modified,
        start,
        size,
    )


def laid_out(header: dict[str, int], root: Entry, streams: list[Stream]) -> bytes:
    """The compound file of these streams, as osslsigncode writes it."""
    streams = sorted(streams, key=order)
    empty = [stream for stream in streams if not stream.data]
    if empty:
        raise LayoutError("an empty stream, which osslsigncode cannot write")
    if all(len(stream.data) >= CUTOFF for stream in streams):
        raise LayoutError(f"no stream under {CUTOFF} bytes, which osslsigncode cannot write")
    body, fat, starts = bytearray(), list[int](), dict[int, int]()
    for index, stream in enumerate(streams):
        if len(stream.data) >= CUTOFF:
            starts[index] = len(body) // SECTOR
            _chain(fat, starts[index], -(-len(stream.data) // SECTOR))
            body += _padded(stream.data, SECTOR)
    mini, minifat = bytearray(), list[int]()
    for index, stream in enumerate(streams):
        if len(stream.data) < CUTOFF:
            starts[index] = len(mini) // MINI_SECTOR
            _chain(minifat, starts[index], -(-len(stream.data) // MINI_SECTOR))
            mini += _padded(stream.data, MINI_SECTOR)
    mini_start = len(body) // SECTOR
    _chain(fat, mini_start, -(-len(mini) // SECTOR))
    body += _padded(bytes(mini), SECTOR)
    # osslsigncode ends the mini FAT with one end-of-chain more.
    minifat_start = len(body) // SECTOR
    table = struct.pack(f"<{len(minifat) + 1}I", *minifat, END)
    minifat_sectors = -(-len(table) // SECTOR)
    _chain(fat, minifat_start, minifat_sectors)
    body += _padded(table, SECTOR, b"\xff")
    directory_start = len(body) // SECTOR
    entries = [_dirent(root, ROOT_ENTRY, FREE, 1, mini_start, len(mini))]
    for index, stream in enumerate(streams):
        right = index + 2 if index + 1 < len(streams) else FREE
        entries.append(_dirent(stream.entry, STREAM, right, FREE, starts[index], len(stream.data)))
    unused = struct.pack("<68xIII48x", FREE, FREE, FREE)
    directory = b"".join(entries)
    directory += unused * (-len(directory) % SECTOR // len(unused))
    _chain(fat, directory_start, len(directory) // SECTOR)
    body += directory
    # As many FAT sectors as hold the FAT with their own entries in it.
    fat_sectors = -(-(4 * len(fat) + 4 * -(-4 * len(fat) // SECTOR)) // SECTOR)
    if fat_sectors > HEADER_FATS:
        raise LayoutError(f"{fat_sectors} FAT sectors, more than the header lists")
    fat_start = len(body) // SECTOR
    fat += [FAT_SECTOR] * fat_sectors
    body += _padded(struct.pack(f"<{len(fat)}I", *fat), SECTOR, b"\xff")
    listed = list(range(fat_start, fat_start + fat_sectors))
    head = struct.pack(
        "<8s16sHHHHH6xIIIIIIIII109I",
        MAGIC,
        bytes(16),
        header["minor"],
        3,
        header["order"],
        9,
        header["mini"],
        0,
        fat_sectors,
        directory_start,
        0,
        CUTOFF,
        minifat_start,
        minifat_sectors,
        END,
        0,
        *listed,
        *[FREE] * (HEADER_FATS - len(listed)),
    )
    return head + bytes(body)


def lay_out(path: Path) -> None:
    """Writes PATH again, whole, laid out as osslsigncode would write it."""
    if path.stat().st_size > LARGEST:
        raise LayoutError(f"{path} is larger than the {LARGEST} bytes this layout is for")
    made = laid_out(*read(path))
    files.write_whole(path, lambda part: part.write_bytes(made), stat.S_IMODE(path.stat().st_mode))
