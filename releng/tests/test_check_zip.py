from __future__ import annotations

import zipfile
from pathlib import Path

import pytest

from releng.__main__ import main
from releng.lib import ROOT
from releng.windows import check_zip

TOP = "feet_to_inches-2.1.0-windows-x64"
README = b"feet_to_inches @PROJECT_VERSION@\nType a length in feet.\n"


def contents(readme: bytes = README, license_text: bytes = b"MIT License\n") -> dict[str, bytes]:
    """What the .zip of 2.1.0 holds when made from a tree of these texts."""
    return {
        f"{TOP}/": b"",
        f"{TOP}/bin/": b"",
        f"{TOP}/bin/feet_to_inches.exe": b"MZ",
        f"{TOP}/README.txt": readme.replace(b"@PROJECT_VERSION@", b"2.1.0").replace(b"\n", b"\r\n"),
        f"{TOP}/LICENSE.txt": license_text.replace(b"\n", b"\r\n"),
        f"{TOP}/THIRD-PARTY-LICENSES.txt": b"licenses\r\n",
    }


def pack(path: Path, entries: dict[str, bytes]) -> Path:
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return path


def tree(at: Path, readme: bytes = README) -> Path:
    (at / "packaging" / "windows").mkdir(parents=True)
    (at / "packaging" / "windows" / "README.txt.in").write_bytes(readme)
    (at / "LICENSE").write_bytes(b"MIT License\n")
    return at


HOLDS = "the .zip holds"


@pytest.mark.parametrize(
    "drop, put, said",
    [
        ("bin/feet_to_inches.exe", {}, HOLDS),
        ("THIRD-PARTY-LICENSES.txt", {}, HOLDS),
        (None, {f"{TOP}/feet_to_inches.dll": b"MZ"}, HOLDS),
        (None, {"README.txt": b""}, HOLDS),
        (
            None,
            {f"{TOP}/README.txt": README.replace(b"@PROJECT_VERSION@", b"2.1.0")},
            "README.txt in",
        ),
        (
            None,
            {f"{TOP}/README.txt": b"feet_to_inches 2.0.0\r\nType a length in feet.\r\n"},
            "README.txt in",
        ),
        (None, {f"{TOP}/LICENSE.txt": b"MIT License\n"}, "LICENSE.txt in"),
    ],
)
def test_names_what_is_wrong(
    tmp_path: Path, drop: str | None, put: dict[str, bytes], said: str
) -> None:
    entries = contents() | put
    if drop:
        del entries[f"{TOP}/{drop}"]
    with zipfile.ZipFile(pack(tmp_path / "x.zip", entries)) as archive:
        with pytest.raises(check_zip.ZipError, match=f"^{said}"):
            check_zip.check(archive, TOP, "2.1.0", tree(tmp_path / "tree"))


@pytest.mark.parametrize(
    "readme, left",
    [
        (README + b"Built on @CMAKE_SYSTEM_NAME@.\n", "@CMAKE_SYSTEM_NAME@"),
        (README + b"Install it with apt, or see the man page.\n", "apt, man page"),
    ],
)
def test_refuses_a_readme_with_what_is_not_for_windows(
    tmp_path: Path, readme: bytes, left: str
) -> None:
    # Even when the .zip holds it exactly as it is made.
    with zipfile.ZipFile(pack(tmp_path / "x.zip", contents(readme))) as archive:
        with pytest.raises(check_zip.ZipError, match=f"^the Windows README has {left}$"):
            check_zip.check(archive, TOP, "2.1.0", tree(tmp_path / "tree", readme))


def test_passes_the_zip_as_made_listing_its_files(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    readme = (ROOT / "packaging" / "windows" / "README.txt.in").read_bytes()
    entries = contents(readme, (ROOT / "LICENSE").read_bytes())
    assert main(["windows", "check-zip", str(pack(tmp_path / "x.zip", entries)), TOP, "2.1.0"]) == 0
    assert capsys.readouterr().out.splitlines() == sorted(
        name for name in entries if not name.endswith("/")
    )
    assert main(["windows", "check-zip", str(tmp_path / "x.zip"), TOP, "2.1.1"]) == 1
    assert capsys.readouterr().err.startswith("check-zip: README.txt in the .zip is not what")
