"""Checks a release's Windows files against a rebuild from its source tarball, signed ones with their signatures.

The source tarball of DIST, unpacked in a scratch folder, is built as a user
builds it, without a certificate: cmake --workflow --preset windows, then
its msi target. Unsigned, the release's .zip and .msi must be those, byte
for byte. Authenticode-signed, each signed file's signature is extracted
and attached to its rebuild by osslsigncode, which must give the release's
file back, byte for byte: the rebuilt .exe, and the .msi that make-msi
makes of the release's .exe and the rebuilt texts; every other entry of the
.zip, with its name, time and mode, must be the rebuilt .zip's. Needs what
the windows preset and the msi target need, and osslsigncode for a signed
release.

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

from releng.lib import authenticode, project, steps


class Differs(Exception):
    """What of the release is not the rebuild's."""


def entries(path: Path, apart: str) -> dict[str, tuple[object, ...]]:
    """Each entry of a .zip, with its time, mode, system, method and flags,
    and its bytes, but those of APART, which is compared apart."""
    with zipfile.ZipFile(path) as archive:
        return {
            info.filename: (
                info.date_time,
                info.external_attr,
                info.create_system,
                info.compress_type,
                info.flag_bits,
                b"" if info.filename == apart else archive.read(info),
            )
            for info in archive.infolist()
        }


def same_signed(release: Path, rebuilt: Path, what: str) -> None:
    """Raises Differs unless REBUILT with RELEASE's signature attached is RELEASE."""
    attached = rebuilt.with_name(f"attached.{rebuilt.name}")
    said = authenticode.attach(release, rebuilt, attached)
    if not filecmp.cmp(attached, release, shallow=False):
        # Its "Signature mismatch" is any failure, an unknown issuer's too; this is the digest's.
        why = [" ".join(line.split()) for line in said.splitlines() if "MISMATCH" in line]
        raise Differs(
            f"{what} is not its rebuild with its signature attached"
            + (f": osslsigncode says {'; '.join(why)}" if why else "")
        )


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
    rebuilt = work / "rebuilt.exe"
    with zipfile.ZipFile(built / zip_name) as archive:
        rebuilt.write_bytes(archive.read(exe))
    same_signed(released, rebuilt, f"the release's {exe}")
    mine, theirs = entries(dist / zip_name, exe), entries(built / zip_name, exe)
    wrong = sorted(
        name for name in mine.keys() | theirs.keys() if mine.get(name) != theirs.get(name)
    )
    if wrong:
        raise Differs(f"the release's {zip_name} is not the rebuilt one in {', '.join(wrong)}")
    remade = work / "remade.msi"
    files = built / "msi-files"
    texts = [files / name for name in ("README.txt", "LICENSE.txt", "THIRD-PARTY-LICENSES.txt")]
    make_msi = [tree / "packaging" / "windows" / "make-msi", facts.version, released, *texts]
    subprocess.run([str(w) for w in make_msi + [remade]], check=True, stdout=subprocess.DEVNULL)
    same_signed(dist / msi_name, remade, f"the release's {msi_name}")
    return (
        "with their signatures attached, the rebuilt .exe and the .msi that make-msi makes of"
        " the release's .exe are the release's, byte for byte; the rest of the .zip is the"
        " rebuilt one's"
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
                    print("\n".join(steps.tail(work / "build.log")), file=sys.stderr)
                    print(f"check-rebuild: '{' '.join(words)}' failed", file=sys.stderr)
                    return 1
        try:
            said = compare(dist, tree / "build" / "windows", tree, facts, work)
        except (Differs, authenticode.SignError, subprocess.CalledProcessError) as error:
            print(f"check-rebuild: {error}", file=sys.stderr)
            return 1
    print(f"check-rebuild: {said}")
    return 0
