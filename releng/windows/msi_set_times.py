"""Sets the times in an installer's summary information.

The creation, last-saved and last-printed times, to SECONDS since 1970
(UTC), in place, with python3-olefile: wixl takes them from its clock and
honours no SOURCE_DATE_EPOCH."""

from __future__ import annotations

import argparse
import struct
import sys
from pathlib import Path

SUMMARY = "\x05SummaryInformation"
PRINTED, CREATED, SAVED = 11, 12, 13  # the three times' property ids
VT_FILETIME = 64
# A FILETIME counts 100 ns steps from 1601.
FROM_1601 = 11644473600


class TimesError(ValueError):
    """A summary information without the times to set."""


def with_times(stream: bytes, seconds: int) -> bytes:
    """The summary information STREAM with each of its times at SECONDS."""
    filetime = struct.pack("<IQ", VT_FILETIME, (seconds + FROM_1601) * 10_000_000)
    changed = bytearray(stream)
    # One section, whose offset follows the header and the section's format id;
    # after its size and count, (property id, offset) pairs.
    try:
        (section,) = struct.unpack_from("<I", stream, 44)
        (_, count) = struct.unpack_from("<II", stream, section)
        pairs = [struct.unpack_from("<II", stream, section + 8 + 8 * i) for i in range(count)]
    except struct.error:
        raise TimesError("its summary information is cut short") from None
    times = [section + where for pid, where in pairs if pid in (PRINTED, CREATED, SAVED)]
    # wixl writes the two it must have, each a FILETIME; anything else is
    # not what this was made for.
    if not {CREATED, SAVED} <= {pid for pid, _ in pairs} or any(
        stream[at : at + 4] != filetime[:4] for at in times
    ):
        raise TimesError("its summary information lacks its times")
    for at in times:
        changed[at : at + 12] = filetime
    return bytes(changed)


def set_times(path: Path, seconds: int) -> None:
    # Only this command needs python3-olefile, which the others run without.
    import olefile

    with olefile.OleFileIO(str(path), write_mode=True) as package:
        stream: bytes = package.openstream(SUMMARY).read()
        package.write_stream(SUMMARY, with_times(stream, seconds))


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("package", metavar="PACKAGE.msi", type=Path)
    parser.add_argument("seconds", metavar="SECONDS", type=int)


def main(args: argparse.Namespace) -> int:
    try:
        set_times(args.package, args.seconds)
    except TimesError as error:
        print(f"msi-set-times: {args.package}: {error}", file=sys.stderr)
        return 1
    return 0
