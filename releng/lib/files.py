"""Writing a file whole, checking that one is whole, a folder against the
one its maker makes again, and folders and secrets that only the release's
user can reach.

The promises it keeps:
- a file written is whole or absent, never half, with a release's mode
  whatever the umask;
- a file is called whole only when its format's reader takes it to its end;
- a folder made again is the same only when every file is there, of the
  same bytes, and no other is;
- a secret is refused unless the release's user owns it and no one else may
  read it;
- a folder is refused unless no other user can replace what is in it: it
  and every folder above it are the user's or root's, and none may be
  written by others but with the sticky bit.

A file is written under a temporary name beside its place and renamed into
it, so that no reader ever sees half of it, with the mode a release's files
have whatever the caller's umask. A file is whole when its format's own
reader takes it to its end: tar through gzip's checksum, dpkg-deb each
member of a .deb through its compressor's, zipfile each member's CRC,
olefile each of the .msi's streams at its stated size (msitools reads a
truncated one without a failing status), a JSON document parsed to its end,
rpmkeys an RPM's digests.
"""

from __future__ import annotations

import filecmp
import hashlib
import json
import os
import shutil
import stat
import subprocess
import zipfile
import zlib
from collections.abc import Callable, Collection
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


def private(path: Path, what: str, mode: int) -> str | None:
    """Why another user could read the secret at PATH, WHAT it holds, or
    None; MODE is the one to give it."""
    found = path.stat()
    if found.st_uid != os.geteuid():
        return f"is owned by uid {found.st_uid}, not the release's user, who could read {what}"
    if found.st_mode & 0o077:
        return f"has mode {found.st_mode & 0o777:o}: others could read {what}; chmod {mode:o} it"
    return None


def kept_from_others(folder: Path) -> str | None:
    """Why another user could rename or replace what is in FOLDER, or None."""
    for above in [folder, *folder.parents]:
        found = above.stat()
        if found.st_uid not in (0, os.geteuid()):
            return f"{above} is owned by uid {found.st_uid}, not the release's user or root"
        if found.st_mode & 0o022 and not found.st_mode & stat.S_ISVTX:
            return (
                f"{above} has mode {found.st_mode & 0o777:o}: others may write it, with no"
                " sticky bit, and so put their own files in place of the release's"
            )
    return None


def differences(
    made: Path,
    given: Path,
    maker: str,
    aside: Collection[Path] = (),
    changed: Callable[[Path, Path], list[str]] = lambda made, given: [],
) -> list[str]:
    """What differs in the folder GIVEN from MADE, the one its maker makes
    again: each file missing, each of other bytes (not what MAKER does, then
    what CHANGED says of the two), each not made, but those ASIDE."""
    wanted, present = (
        {path.relative_to(top) for path in top.rglob("*") if not path.is_dir()}
        for top in (made, given)
    )
    found = [f"{path} is missing" for path in sorted(wanted - present)]
    for path in sorted(wanted & present):
        if not filecmp.cmp(made / path, given / path, shallow=False):
            found.append(f"{path} is not what {maker}")
            found += changed(made / path, given / path)
    return found + [
        f"not of the repository: {path}" for path in sorted(present - wanted - set(aside))
    ]


def sha256(path: Path) -> str:
    """The file's SHA-256, as sha256sum writes it; OSError if it cannot be read."""
    with open(path, "rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


def _reads(*words: str) -> Callable[[Path], None]:
    """A check that the tool WORDS reads the file, its last word, to its end;
    what it said first, if it cannot."""

    def check(path: Path) -> None:
        done = subprocess.run(
            [*words, str(path)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
        )
        if done.returncode != 0:
            said = done.stderr.strip().splitlines() or [f"{words[0]} exited {done.returncode}"]
            raise Damaged(f"{path}: {said[0]}")

    return check


def _deb(path: Path) -> None:
    for member in "--ctrl-tarfile", "--fsys-tarfile":
        _reads("dpkg-deb", member)(path)


def _zip(path: Path) -> None:
    with zipfile.ZipFile(path) as archive:
        bad = archive.testzip()
    if bad is not None:
        raise Damaged(f"{path}: {bad} is damaged")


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
    ".tar.gz": _reads("tar", "-xzOf"),
    ".zip": _zip,
    ".deb": _deb,
    ".msi": _msi,
    # Each RPM's header and payload digests, which a cut one fails.
    ".rpm": _reads("rpmkeys", "--checksig", "--nosignature"),
}


def check_whole(path: Path) -> None:
    """Raises Damaged unless the file is whole, as its format can tell."""
    for ending, check in CHECKS.items():
        if path.name.endswith(ending):
            try:
                check(path)
            except Damaged:
                raise
            except (OSError, EOFError, ValueError, zipfile.BadZipFile, zlib.error) as error:
                raise Damaged(f"{path}: {error}") from error
            return
    raise Damaged(f"{path}: no check for this kind of file")
