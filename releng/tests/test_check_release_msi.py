"""check-release refuses an .msi that is not what make-msi makes of the
.zip's files, and shows msidiff's account of how: on one that make-msi
builds in tmp_path from a small tree's files, then damaged one way, most by
msibuild, in its tables, its summary, its files or its bytes; a signed one
passes with its signature attached to the one made again; and the
Authenticode signatures of the .exe and the .msi, good, missing, refused by
osslsigncode verify, or there with no certificate to verify them by."""

from __future__ import annotations

import subprocess
import tempfile
import time
import zipfile
from collections.abc import Callable
from pathlib import Path

import pytest

from releng.check import release
from releng.lib import authenticode
from releng.tests.harness import CertificateMaker
from releng.tests.small_release import EPOCH, VERSION, Made, fault, make, windows_files
from releng.windows import make_msi, msi_codes, msitools

# The dist stage has make-msi's tools and msitools, which read the .msi.
pytestmark = [
    pytest.mark.stage("dist"),
    pytest.mark.needs("wixl", "msibuild", "msidiff", "faketime", "msiinfo", "msiextract"),
]


@pytest.fixture
def made(tmp_path: Path, table: Path) -> Made:
    return make(tmp_path, table)


# What the install must do in its sequence: find and remove the version it
# replaces, refuse a downgrade, give Settings its folder, set the PATH entry
# and install the files.
ACTIONS = (
    "FindRelatedProducts",
    "LaunchConditions",
    "SetInstallLocation",
    "RemoveExistingProducts",
    "RemoveEnvironmentStrings",
    "WriteEnvironmentStrings",
    "InstallFiles",
    "RegisterProduct",
    "PublishProduct",
)
# Each a change that msibuild makes to the .msi that make-msi built, and the
# table whose difference msidiff shows.
QUERIES = [
    ("UPDATE Property SET Value='0' WHERE Property='ALLUSERS'", "Property"),
    ("DELETE FROM Property WHERE Property='ARPNOMODIFY'", "Property"),
    ("UPDATE Directory SET DefaultDir='other' WHERE Directory='INSTALLDIR'", "Directory"),
    ("UPDATE File SET FileName='readme.txt' WHERE File='README.txt'", "File"),
    ("UPDATE Component SET Attributes=0 WHERE Component='Licenses'", "Component"),
    ("UPDATE Environment SET Value='[INSTALLDIR];[~]'", "Environment"),
    ("DELETE FROM Environment", "Environment"),
    ("DELETE FROM Upgrade WHERE ActionProperty='WIX_DOWNGRADE_DETECTED'", "Upgrade"),
    ("DELETE FROM LaunchCondition", "LaunchCondition"),
    ("DELETE FROM CustomAction", "CustomAction"),
]
QUERIES += [
    (f"DELETE FROM InstallExecuteSequence WHERE Action='{action}'", "InstallExecuteSequence")
    for action in ACTIONS
]


def check(made: Made) -> None:
    """check-release's check of the .msi, in a folder of its own."""
    work = Path(tempfile.mkdtemp(dir=made.dist.parent)) / "work"
    release.check_msi(made.release, made.release.windows[0], work)


def refused(made: Made) -> str:
    """check-release's refusal of the .msi, which must be this one."""
    said = fault(lambda: check(made))
    msi = made.dist / made.facts.windows("windows-x64", "msi")
    assert said == f"{msi} is not what make-msi makes of the .zip's files", said
    return said


@pytest.fixture
def msi(made: Made) -> Path:
    """A good .msi, and the .zip beside it."""
    made.zip()
    return made.msi()


def test_a_good_msi_passes_and_says_so(
    made: Made, msi: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    check(made)
    assert capsys.readouterr().out.splitlines()[-1] == (
        "the .msi is what make-msi makes of the .zip's files, byte for byte"
    )


@pytest.mark.parametrize("query, named", QUERIES, ids=[query.lower() for query, _ in QUERIES])
def test_each_change_to_the_msi_s_tables_is_refused_and_shown(
    made: Made, msi: Path, query: str, named: str, capsys: pytest.CaptureFixture[str]
) -> None:
    subprocess.run(["msibuild", str(msi), "-q", query], check=True)
    capsys.readouterr()
    refused(made)
    assert f"{named}.idt" in capsys.readouterr().out


def _resummarize(msi: Path, subject: str, package_code: str) -> None:
    """The summary as make-msi has msibuild write it, which keeps wixl's times."""
    summary = [subject, make_msi.PUBLISHER, "x64;1033", f"{{{package_code}}}"]
    subprocess.run(["msibuild", str(msi), "-s", *summary], check=True)


OTHER_CODE = "6F9619FF-8B86-D011-B42D-00C04FC964FF"


@pytest.mark.parametrize("change", ["none", "subject", "product code", "package code"])
def test_each_change_to_the_msi_s_summary_is_refused(made: Made, msi: Path, change: str) -> None:
    subject = f"feet_to_inches {VERSION} installer"
    package = dict(msitools.summary(msi))["Revision number (UUID)"].strip("{}")
    if change == "subject":
        subject = "feet_to_inches 2.0.0 installer"
    elif change == "product code":
        package = msi_codes.codes(make_msi.upgrade_code(make_msi.WXS), VERSION, [])[0]
    elif change == "package code":
        package = OTHER_CODE
    _resummarize(msi, subject, package)
    if change == "none":
        check(made)
    else:
        refused(made)


def test_an_msi_made_at_another_time_is_refused(made: Made) -> None:
    made.zip()
    made.msi(epoch=EPOCH + 1)
    refused(made)


@pytest.mark.parametrize(
    "msi_file, zip_file", release.MSI_FILES, ids=[name for name, _ in release.MSI_FILES]
)
def test_an_msi_file_not_the_zip_s_is_refused(made: Made, msi_file: str, zip_file: str) -> None:
    made.zip()
    files = windows_files(made.tree)
    files[zip_file] += b"changed\r\n"
    made.msi(files)
    refused(made)


# msiextract unpacks nothing from these, and says so, but exits 0.
CUTS = {
    "empty": lambda whole: b"",
    "its header only": lambda whole: whole[:512],
    "half": lambda whole: whole[: len(whole) // 2],
    "its last sector gone": lambda whole: whole[:-512],
}


@pytest.mark.parametrize("cut", CUTS.values(), ids=CUTS.keys())
def test_an_msi_cut_short_is_refused(made: Made, msi: Path, cut: Callable[[bytes], bytes]) -> None:
    msi.write_bytes(cut(msi.read_bytes()))
    refused(made)


def test_a_damaged_cabinet_is_refused(made: Made, msi: Path) -> None:
    whole = bytearray(msi.read_bytes())
    # A byte halfway through the cabinet, inside its packed files.
    at = whole.index(b"MSCF")
    whole[at + int.from_bytes(whole[at + 8 : at + 12], "little") // 2] ^= 0xFF
    msi.write_bytes(bytes(whole))
    refused(made)


def test_a_zip_without_one_of_the_msi_s_files_is_refused(made: Made, msi: Path) -> None:
    files = windows_files(made.tree)
    del files["LICENSE.txt"]
    made.zip(files)
    said = fault(lambda: check(made))
    assert said.startswith("the .msi cannot be made again of the .zip's files: "), said


def test_what_is_read_of_the_msi_is_what_msitools_export(msi: Path, tmp_path: Path) -> None:
    # msidump writes every table as msiinfo export does, each to a file.
    (tmp_path / "dump").mkdir()
    subprocess.run(["msidump", "-d", str(tmp_path / "dump"), str(msi)], check=True)
    for name in "Property", "File", "Upgrade", "InstallExecuteSequence":
        exported = (tmp_path / "dump" / f"{name}.idt").read_bytes().decode("utf-8")
        assert msitools.table(msi, name) == msitools.rows(exported) != []
    made_at = time.strftime("%a %b %e %H:%M:%S %Y", time.gmtime(EPOCH))
    assert dict(msitools.summary(msi))["Created"] == made_at
    files = msitools.files(msi, tmp_path / "out")
    assert set(files) == {f"feet_to_inches/{name}" for name, _ in release.MSI_FILES}


def test_a_table_the_msi_lacks_is_refused(msi: Path) -> None:
    with pytest.raises(msitools.MsiError, match="^msiinfo export: "):
        msitools.table(msi, "NoSuchTable")


@pytest.fixture(scope="module")
def program(tmp_path_factory: pytest.TempPathFactory) -> bytes:
    """A small Windows program, stripped as install --strip strips it."""
    folder = tmp_path_factory.mktemp("program")
    (folder / "program.c").write_text("int main(void) { return 0; }\n", encoding="utf-8")
    subprocess.run(
        ["x86_64-w64-mingw32-gcc", "-s", "program.c", "-o", "p.exe"], cwd=folder, check=True
    )
    return (folder / "p.exe").read_bytes()


def windows_release(
    made: Made, program: bytes, signer: authenticode.Throwaway | None, msi_signed: bool = True
) -> None:
    """The .zip and the .msi of PROGRAM, signed by SIGNER, the .msi itself too if MSI_SIGNED."""
    exe = made.dist.parent / "feet_to_inches.exe"
    exe.write_bytes(program)
    chosen = None if signer is None else authenticode.settings(signer.settings)[0]
    if chosen is not None:
        authenticode.sign(exe, chosen, EPOCH)
    files = windows_files(made.tree) | {"bin/feet_to_inches.exe": exe.read_bytes()}
    made.zip(files)
    installer = made.msi(files)
    if chosen is not None and msi_signed:
        authenticode.sign(installer, chosen, EPOCH)


SIGNATURES = pytest.mark.needs("osslsigncode", "openssl", "cryptography", "x86_64-w64-mingw32-gcc")


@SIGNATURES
@pytest.mark.parametrize("signed", [True, False])
def test_signatures_good_by_the_certificate_given_or_none_without_one_pass(
    made: Made,
    program: bytes,
    tmp_path: Path,
    throwaway_certificate: CertificateMaker,
    capsys: pytest.CaptureFixture[str],
    signed: bool,
) -> None:
    signer = throwaway_certificate()
    windows_release(made, program, signer if signed else None)
    given = signer.certificate if signed else None
    release.check_signatures(made.release, made.release.windows[0], tmp_path / "work", given)
    shown = capsys.readouterr().out.splitlines()
    if signed:
        assert shown.count("  Signature verification: ok") == 3, shown
        assert "  Signing time: Dec 20 06:00:00 2026 GMT" in shown
    else:
        assert shown == [
            "check-release: the Windows files are unsigned,"
            f" as no {authenticode.CHECK_CERT} is given"
        ]


@SIGNATURES
@pytest.mark.parametrize(
    "signed, msi_signed, given, said",
    [
        (True, True, None, "the .zip's .exe is Authenticode-signed, but there is no certificate"),
        (False, False, "signer", "the .zip's .exe is not Authenticode-signed, though"),
        (True, False, "signer", "the .msi is not Authenticode-signed, though"),
        (True, True, "other", "osslsigncode verify refuses the signature of the .zip's .exe by"),
    ],
)
def test_each_fault_of_the_signatures_is_named(
    made: Made,
    program: bytes,
    tmp_path: Path,
    throwaway_certificate: CertificateMaker,
    signed: bool,
    msi_signed: bool,
    given: str | None,
    said: str,
) -> None:
    signer, other = throwaway_certificate(), throwaway_certificate()
    windows_release(made, program, signer if signed else None, msi_signed)
    certificate = {"signer": signer.certificate, "other": other.certificate, None: None}[given]
    check = release.check_signatures
    row = made.release.windows[0]
    assert said in fault(lambda: check(made.release, row, tmp_path / "work", certificate))


@SIGNATURES
@pytest.mark.parametrize("same", [True, False], ids=["its own files", "other files"])
def test_a_signed_msi_is_what_make_msi_makes_with_its_signature_attached(
    made: Made, program: bytes, throwaway_certificate: CertificateMaker, same: bool
) -> None:
    windows_release(made, program, throwaway_certificate())
    if same:
        check(made)
        return
    # The .zip's README changed after the signed .msi was made of the old one.
    with zipfile.ZipFile(made.dist / made.facts.windows("windows-x64", "zip")) as archive:
        files = {name.split("/", 1)[1]: archive.read(name) for name in archive.namelist()}
    files["README.txt"] += b"changed\r\n"
    made.zip(files)
    refused(made)
