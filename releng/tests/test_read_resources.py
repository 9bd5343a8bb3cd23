from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

from releng.__main__ import main

pytestmark = [
    pytest.mark.stage("windows"),  # python3-pefile
    pytest.mark.needs("x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres"),
]

MANIFEST = """\
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity type="win32" name="sample" version="1.2.3.4"/>
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security>
      <requestedPrivileges>
        <requestedExecutionLevel level="asInvoker" uiAccess="false"/>
      </requestedPrivileges>
    </security>
  </trustInfo>
  <compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">
    <application>
      <supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>
      <supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>
    </application>
  </compatibility>
</assembly>
"""
# Two halves of each version apart, so that one read in the other's place shows.
RESOURCES = """\
1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 5,6,7,8
BEGIN
    BLOCK "StringFileInfo"
    BEGIN
        BLOCK "040904B0"
        BEGIN
            VALUE "FileDescription", "A sample"
            VALUE "ProductVersion", "5.6.7"
        END
    END
END
"""
SAID = """\
FileVersion (fixed): 1.2.3.4
ProductVersion (fixed): 5.6.7.8
FileDescription: A sample
ProductVersion: 5.6.7
"""


def program(at: Path, manifests: tuple[int, ...]) -> Path:
    """A Windows program with the version resource and a manifest for each id."""
    (at / "manifest.xml").write_text(MANIFEST, encoding="utf-8")
    # 24: RT_MANIFEST, spelt out so that no header is needed.
    lines = [f'{id} 24 "manifest.xml"' for id in manifests]
    (at / "program.rc").write_text("\n".join([RESOURCES, *lines, ""]), encoding="utf-8")
    (at / "program.c").write_text("int main(void) { return 0; }\n", encoding="utf-8")
    for command in (
        ["x86_64-w64-mingw32-windres", "program.rc", "-O", "coff", "-o", "resources.o"],
        ["x86_64-w64-mingw32-gcc", "program.c", "resources.o", "-o", "program.exe"],
    ):
        subprocess.run(command, cwd=at, check=True)
    return at / "program.exe"


def test_reads_the_version_and_the_manifest(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    assert main(["windows", "read-resources", str(program(tmp_path, (1,)))]) == 0
    assert capsys.readouterr().out == SAID + (
        "assemblyIdentity: sample 1.2.3.4\n"
        "requestedExecutionLevel: level=asInvoker uiAccess=false\n"
        "supportedOS: {35138b9a-5d96-4fbd-8e2d-a2440225f93a}\n"
        "supportedOS: {8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\n"
    )


@pytest.mark.parametrize("manifests", [(1, 2), (2,), ()])
def test_refuses_any_manifest_but_one_of_id_1(
    tmp_path: Path, manifests: tuple[int, ...], capsys: pytest.CaptureFixture[str]
) -> None:
    assert main(["windows", "read-resources", str(program(tmp_path, manifests))]) == 1
    out, err = capsys.readouterr()
    assert out == SAID
    assert err == f"read-resources: the manifests' ids are {list(manifests)}, not just 1\n"
