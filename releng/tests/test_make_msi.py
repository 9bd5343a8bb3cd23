"""make-msi: the versions Windows Installer can compare, the time it packs
at, and that the same files give the same installer, with its PATH entry,
laid out as osslsigncode lays out what it signs."""

from __future__ import annotations

import os
import struct
import subprocess
from datetime import datetime
from pathlib import Path

import pytest

from releng.__main__ import main
from releng.windows import make_msi, msitools


@pytest.mark.parametrize(
    "version, numbers",
    [
        ("1.0.0", (1, 0, 0)),
        ("0.10.2", (0, 10, 2)),
        ("255.255.65535", (255, 255, 65535)),
        ("007.0.0", (7, 0, 0)),
    ],
)
def test_takes_three_numbers_within_windows_installers_limits(
    version: str, numbers: tuple[int, int, int]
) -> None:
    assert make_msi.version_numbers(version) == numbers


@pytest.mark.parametrize(
    "version",
    [
        "256.0.0",
        "0.256.0",
        "0.0.65536",
        "1.0",
        "1.0.0.0",
        "1.0.0-rc1",
        "v1.0.0",
        "1.0.0\n",
        "١.٠.٠",
    ],
)
def test_refuses_what_windows_installer_cannot_compare(
    tmp_path: Path, version: str, capsys: pytest.CaptureFixture[str]
) -> None:
    texts = [tmp_path / name for name in ("a.exe", "README.txt", "LICENSE.txt", "T.txt")]
    out = tmp_path / "out.msi"
    assert main(["windows", "make-msi", version, *map(str, texts), str(out)]) == 1
    assert capsys.readouterr().err == (
        f"make-msi: version {version} is not MAJOR.MINOR.PATCH within 255.255.65535\n"
    )
    assert not out.exists()


def sources(at: Path, program: bytes = b"MZ program") -> dict[str, Path]:
    at.mkdir()
    made = {}
    for name in make_msi.PACKED:
        made[name] = at / f"given-{name}"
        made[name].write_bytes(program if name.endswith(".exe") else f"{name}\r\n".encode())
    return made


def table(msi: Path, name: str) -> list[str]:
    exported = subprocess.run(
        ["msiinfo", "export", str(msi), name], capture_output=True, text=True, check=True
    ).stdout
    return exported.replace("\r", "").splitlines()[3:]


@pytest.mark.stage("dist")  # wixl, msitools and python3-olefile
@pytest.mark.needs("wixl", "msibuild", "faketime", "msiinfo")
def test_the_same_files_give_the_same_installer_wherever_and_whenever(tmp_path: Path) -> None:
    one, other = sources(tmp_path / "one"), sources(tmp_path / "other")
    for path in other.values():
        os.utime(path, (1, 1))
    first = make_msi.make("1.2.3", one, tmp_path / "1" / "first.msi", 1700000000)
    again = make_msi.make("1.2.3", other, tmp_path / "2" / "again.msi", 1700000000)
    assert first == again
    assert (tmp_path / "1" / "first.msi").read_bytes() == (
        tmp_path / "2" / "again.msi"
    ).read_bytes()
    assert (tmp_path / "1" / "first.msi").stat().st_mode & 0o777 == 0o644
    # Another time, another program: other bytes, and a program's own package code.
    later = make_msi.make("1.2.3", one, tmp_path / "later.msi", 1700000001)
    rebuilt = make_msi.make("1.2.3", sources(tmp_path / "new", b"MZ rebuilt"), tmp_path / "r.msi")
    assert (tmp_path / "later.msi").read_bytes() != (tmp_path / "1" / "first.msi").read_bytes()
    assert later == first
    assert rebuilt.product_code == first.product_code
    assert rebuilt.package_code != first.package_code


@pytest.mark.stage("dist")
@pytest.mark.needs("wixl", "msibuild", "faketime", "msiinfo")
def test_the_installer_adds_its_folder_to_the_end_of_the_system_path(tmp_path: Path) -> None:
    msi = tmp_path / "feet_to_inches.msi"
    made = make_msi.make("1.2.3", sources(tmp_path / "files"), msi, 1700000000)
    assert table(msi, "Environment") == ["PathEntry\t=-*PATH\t[~];[INSTALLDIR]\tProgram"]
    sequence = {}
    for line in table(msi, "InstallExecuteSequence"):
        action, _, number = line.split("\t")
        sequence[action] = number
    assert sequence["RemoveEnvironmentStrings"] == "3300"
    assert sequence["WriteEnvironmentStrings"] == "5200"
    summary = subprocess.run(
        ["msiinfo", "suminfo", str(msi)],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "TZ": "UTC"},
    ).stdout.splitlines()
    assert f"Revision number (UUID): {{{made.package_code}}}" in summary
    assert "Subject: feet_to_inches 1.2.3 installer" in summary
    assert "Created: Tue Nov 14 22:13:20 2023" in summary
    assert "Last saved: Tue Nov 14 22:13:20 2023" in summary


def cabinet_times(msi: Path) -> dict[str, datetime]:
    """Each file's time in the installer's cabinet, in the DOS format cabinets keep."""
    cab = subprocess.run(
        ["msiinfo", "extract", str(msi), "feet_to_inches.cab"], capture_output=True, check=True
    ).stdout
    assert cab[:4] == b"MSCF"
    (first,) = struct.unpack_from("<I", cab, 16)
    (count,) = struct.unpack_from("<H", cab, 28)
    times, at = {}, first
    for _ in range(count):
        date, time = struct.unpack_from("<HH", cab, at + 10)
        end = cab.index(b"\0", at + 16)
        times[cab[at + 16 : end].decode()] = datetime(
            1980 + (date >> 9),
            date >> 5 & 15,
            date & 31,
            time >> 11,
            time >> 5 & 63,
            2 * (time & 31),
        )
        at = end + 1
    return times


@pytest.mark.stage("dist")
@pytest.mark.needs("wixl", "msibuild", "faketime", "msiinfo")
def test_packs_each_file_and_dates_the_summary_at_the_time_given_in_any_time_zone(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("TZ", "JST-9")
    msi = tmp_path / "feet_to_inches.msi"
    make_msi.make("1.2.3", sources(tmp_path / "files"), msi, 1700000000)
    at = datetime(2023, 11, 14, 22, 13, 20)
    # By their keys in the File table, which wixl names the cabinet's files after.
    assert list(cabinet_times(msi).values()) == [at] * len(make_msi.PACKED)
    # Read in UTC; wixl writes no time of printing.
    summary = dict(msitools.summary(msi))
    assert (summary["Created"], summary["Last saved"]) == (at.strftime("%a %b %e %H:%M:%S %Y"),) * 2
    assert "Last printed" not in summary


def wxs_with_a_warning(at: Path) -> Path:
    """The installer's source with an attribute wixl knows nothing of, which
    it warns of and builds on."""
    wxs = at / "feet_to_inches.wxs"
    text = make_msi.WXS.read_text(encoding="utf-8")
    wxs.write_text(text.replace("<MajorUpgrade ", '<MajorUpgrade Unknown="1" '), encoding="utf-8")
    return wxs


@pytest.mark.stage("dist")
@pytest.mark.needs("wixl", "msibuild", "faketime", "msiinfo")
@pytest.mark.parametrize(
    "fault, said",
    [("input", "no such file"), ("folder", "cannot write"), ("wixl", "wixl complained")],
)
def test_writes_nothing_when_it_fails(
    tmp_path: Path, fault: str, said: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    given = sources(tmp_path / "files")
    out = tmp_path / "dist" / "feet_to_inches.msi"
    if fault == "input":
        given["README.txt"].unlink()
    elif fault == "folder":
        out.parent.write_text("a file where the folder should be")
        out = out.parent / "sub" / out.name
    else:
        # A warning that wixl cannot make an error, and builds on.
        monkeypatch.setattr(make_msi, "WXS", wxs_with_a_warning(tmp_path))
    with pytest.raises(make_msi.MakeError, match=said):
        make_msi.make("1.2.3", given, out, 1700000000)
    assert not out.exists()
    assert [path.name for path in tmp_path.rglob("*.part")] == []


@pytest.mark.stage("dist")
@pytest.mark.needs("wixl", "msibuild", "faketime", "msiinfo")
def test_the_installer_holds_its_summary_and_the_path_entry(tmp_path: Path) -> None:
    import olefile

    given = sources(tmp_path / "given")
    make_msi.make("1.2.3", given, tmp_path / "made.msi", 1700000000)
    with olefile.OleFileIO(str(tmp_path / "made.msi")) as package:
        names = ["/".join(name) for name in package.listdir()]
    assert "\x05SummaryInformation" in names
    assert table(tmp_path / "made.msi", "Environment") == [
        "PathEntry\t=-*PATH\t[~];[INSTALLDIR]\tProgram"
    ]


@pytest.mark.parametrize("lacking", ["wixl", "msibuild", "faketime"])
def test_names_the_first_tool_it_lacks(
    tmp_path: Path, lacking: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    (tmp_path / "bin").mkdir()
    for tool in {"wixl", "msibuild", "faketime"} - {lacking}:
        (tmp_path / "bin" / tool).symlink_to("/bin/true")
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    out = tmp_path / "feet_to_inches.msi"
    with pytest.raises(make_msi.MakeError, match=f"^{lacking} is missing \\(Debian's "):
        make_msi.make("1.2.3", sources(tmp_path / "files"), out, 1700000000)
    assert not out.exists()


def test_refuses_a_source_date_epoch_that_is_no_number_of_seconds(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    (tmp_path / "bin").mkdir()
    for tool in "wixl", "msibuild", "faketime":
        (tmp_path / "bin" / tool).symlink_to("/bin/true")
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "soon")
    out = tmp_path / "feet_to_inches.msi"
    with pytest.raises(
        make_msi.MakeError, match="^SOURCE_DATE_EPOCH=soon is no number of seconds$"
    ):
        make_msi.make("1.2.3", sources(tmp_path / "files"), out)
    assert not out.exists()
