"""Checks a release's Windows files against a rebuild from its source tarball, signed ones through their signatures.

The source tarball of DIST, unpacked in a scratch folder, is built as a user
builds it, without a certificate: cmake --workflow --preset windows, then
its msi target. Unsigned, the release's .zip and .msi must be those, byte
for byte. Authenticode-signed, osslsigncode remove-signature must give back
what was signed: the .zip's .exe without its signature is the rebuilt one,
and every other entry of the .zip, with its name, time and mode, the
rebuilt .zip's; the .msi without its signature is the one make-msi makes of
the release's signed .exe and the rebuilt texts. Needs what the windows
preset and the msi target need, and osslsigncode for a signed release.

  releng/__main__.py windows check-rebuild DIST     (packaging/windows/check-rebuild)
"""

from __future__ import annotations

import argparse
import filecmp
import os
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

from releng.lib import authenticode, project


class Differs(Exception):
    """What of the release is not the rebuild's."""


def entries(path: Path) -> dict[str, tuple[object, ...]]:
    """Each entry of a .zip, with what the .zip says of it but its sizes and CRC."""
    with zipfile.ZipFile(path) as archive:
        return {
            info.filename: (
                info.date_time,
                info.external_attr,
                info.create_system,
                info.compress_type,
                info.flag_bits,
            )
            for info in archive.infolist()
        }


def compare(dist: Path, built: Path, tree: Path, facts: project.Facts, work: Path) -> str:
    """Raises Differs unless DIST's Windows files are those BUILT in TREE; what matched."""
    zip_name, msi_name = facts.windows("windows-x64", "zip"), facts.windows("windows-x64", "msi")
    exe = f"{zip_name.removesuffix('.zip')}/bin/{facts.program}.exe"
    released = work / "released.exe"
    with zipfile.ZipFile(dist / zip_name) as archive:
        released.write_bytes(archive.read(exe))
    if not authenticode.signed(released):
        for name in zip_name, msi_name:
            if not filecmp.cmp(dist / name, built / name, shallow=False):
                raise Differs(f"the rebuilt {name} is not the release's")
        return "the rebuilt .zip and .msi are the release's, byte for byte (both unsigned)"
    unsigned = work / "unsigned.exe"
    authenticode.without_signature(released, unsigned)
    with zipfile.ZipFile(built / zip_name) as archive:
        if unsigned.read_bytes() != archive.read(exe):
            raise Differs(f"the release's {exe} without its signature is not the rebuilt one")
    if entries(dist / zip_name) != entries(built / zip_name):
        raise Differs(f"the release's {zip_name} does not list what the rebuilt one does")
    with zipfile.ZipFile(dist / zip_name) as mine, zipfile.ZipFile(built / zip_name) as theirs:
        for name in entries(built / zip_name):
            if name != exe and mine.read(name) != theirs.read(name):
                raise Differs(f"the release's {name} is not the rebuilt one")
    remade, without = work / "remade.msi", work / "unsigned.msi"
    files = built / "msi-files"
    texts = [files / name for name in ("README.txt", "LICENSE.txt", "THIRD-PARTY-LICENSES.txt")]
    make_msi = [
        tree / "packaging" / "windows" / "make-msi",
        facts.version,
        released,
        *texts,
        remade,
    ]
    subprocess.run([str(word) for word in make_msi], check=True, stdout=subprocess.DEVNULL)
    authenticode.without_signature(dist / msi_name, without)
    if not filecmp.cmp(remade, without, shallow=False):
        raise Differs(
            f"the release's {msi_name} without its signature is not the one make-msi makes"
            " of its signed .exe"
        )
    return (
        "without their signatures, the release's .exe is the rebuilt one and its .msi the one"
        " make-msi makes of its signed .exe; the rest of the .zip is the rebuilt one's"
    )


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("dist", metavar="DIST", type=Path, help="the release's folder")


def main(args: argparse.Namespace) -> int:
    dist: Path = args.dist.absolute()
    with tempfile.TemporaryDirectory(prefix="rebuild.") as scratch:
        work = Path(scratch)
        facts = project.read()
        tree = work / f"{facts.program}-{facts.version}"
        subprocess.run(
            ["tar", "-xzf", str(dist / facts.source_tarball), "-C", str(work)], check=True
        )
        # A user's build: none of the release's settings.
        env = {key: value for key, value in os.environ.items() if key not in authenticode.SETTINGS}
        with open(work / "build.log", "wb") as log:
            for words in (
                ["cmake", "--workflow", "--preset", "windows"],
                ["cmake", "--build", "build/windows", "--target", "msi"],
            ):
                if subprocess.run(words, cwd=tree, env=env, stdout=log, stderr=log).returncode:
                    lines = (work / "build.log").read_text(errors="replace").splitlines()
                    print("\n".join(lines[-30:]), file=sys.stderr)
                    print(f"check-rebuild: '{' '.join(words)}' failed", file=sys.stderr)
                    return 1
        try:
            said = compare(dist, tree / "build" / "windows", tree, facts, work)
        except (Differs, authenticode.SignError, subprocess.CalledProcessError) as error:
            print(f"check-rebuild: {error}", file=sys.stderr)
            return 1
    print(f"check-rebuild: {said}")
    return 0
