"""Writing a file whole and checking that one is whole.

A file is written under a temporary name beside its place and renamed into
it, so that no reader ever sees half of it, with the mode a release's files
have whatever the caller's umask. A file is whole when its format says so,
read to its end: gzip's and zip's checksums, the .deb's members, the .msi's
streams at their stated sizes (msitools reads a truncated one without a
failing status), a JSON document parsed to its end.
"""

from __future__ import annotations

import gzip
import hashlib
import json
import lzma
import os
import shutil
import tarfile
import zipfile
import zlib
from collections.abc import Callable
from pathlib import Path


MODE = 0o644


class Damaged(ValueError):
    """A file that its format says is not whole."""


def write_whole(path: Path, write: Callable[[Path], object], mode: int = MODE) -> None:
    """Calls write(temporary) to make the file, then renames it into place."""
    part = path.with_name(f".{path.name}.part")
    try:
        write(part)
        os.chmod(part, mode)
        os.replace(part, path)
    finally:
        part.unlink(missing_ok=True)


def copy_whole(source: Path, path: Path, mode: int = MODE) -> None:
    write_whole(path, lambda part: shutil.copyfile(source, part), mode)


def sha256(path: Path) -> str:
    """The file's SHA-256, as sha256sum writes it; OSError if it cannot be read."""
    with open(path, "rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


def _read_tar(archive: tarfile.TarFile) -> None:
    for member in archive:
        if member.isfile():
            extracted = archive.extractfile(member)
            assert extracted is not None
            while extracted.read(1 << 20):
                pass


def _tar_gz(path: Path) -> None:
    # To its end, where gzip's checksum is, which a reader of the tar stops short of.
    with gzip.open(path) as stream:
        while stream.read(1 << 20):
            pass
    with tarfile.open(path, "r:gz") as archive:
        _read_tar(archive)


def _zip(path: Path) -> None:
    with zipfile.ZipFile(path) as archive:
        bad = archive.testzip()
    if bad is not None:
        raise Damaged(f"{path}: {bad} is damaged")


def _deb(path: Path) -> None:
    # Here: what only hashes or writes files needs no python3-debian.
    from debian.debfile import DebError, DebFile

    try:
        package = DebFile(str(path))
        try:
            for part in package.control, package.data:
                _read_tar(part.tgz())
        finally:
            package.close()
    except DebError as error:
        raise Damaged(f"{path}: {error}") from error


def _msi(path: Path) -> None:
    import olefile  # python3-olefile, needed only where there are .msi files to check

    if not olefile.isOleFile(str(path)):
        raise Damaged(f"{path}: not a Windows Installer file")
    with olefile.OleFileIO(str(path), raise_defects=olefile.DEFECT_INCORRECT) as package:
        if not package.exists("\x05SummaryInformation"):
            raise Damaged(f"{path}: no summary information")
        for stream in package.listdir():
            if len(package.openstream(stream).read()) != package.get_size(stream):
                raise Damaged(f"{path}: its stream {'/'.join(stream)} is short")


def _json(path: Path) -> None:
    # A cut one ends before its last bracket, which the parser wants.
    json.loads(path.read_bytes())


CHECKS: dict[str, Callable[[Path], None]] = {
    ".json": _json,
    ".tar.gz": _tar_gz,
    ".zip": _zip,
    ".deb": _deb,
    ".msi": _msi,
}


def check_whole(path: Path) -> None:
    """Raises Damaged unless the file is whole, as its format can tell."""
    for ending, check in CHECKS.items():
        if path.name.endswith(ending):
            try:
                check(path)
            except Damaged:
                raise
            except (
                OSError,
                EOFError,
                ValueError,
                tarfile.TarError,
                zipfile.BadZipFile,
                zlib.error,
                lzma.LZMAError,
            ) as error:
                raise Damaged(f"{path}: {error}") from error
            return
    raise Damaged(f"{path}: no check for this kind of file")
