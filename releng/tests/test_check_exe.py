"""check-exe: what it reads of objdump's headers and of the resources as
windres writes them back, and, on programs built with the project's own
resources, that it passes them as made and names each thing one lacks."""

from __future__ import annotations

import re
import subprocess
from pathlib import Path

import pytest

from releng.__main__ import main
from releng.lib import ROOT
from releng.windows import check_exe

# objdump -p of a program, cut to the lines that matter and some around them.
HEADERS = """\
Subsystem\t\t00000003\t(Windows CUI)
DllCharacteristics\t00000160
\t\t\t\t\tHIGH_ENTROPY_VA
\t\t\t\t\tDYNAMIC_BASE
\t\t\t\t\tNX_COMPAT
SizeOfStackReserve\t0000000000200000

\tDLL Name: KERNEL32.dll
\tvma:  Hint/Ord Member-Name Bound-To
\t26450\t  283  DeleteCriticalSection

\tDLL Name: msvcrt.dll
\tvma:  Hint/Ord Member-Name Bound-To
"""


def test_reads_the_imports_and_the_flags() -> None:
    assert check_exe.imports(HEADERS) == ["KERNEL32.dll", "msvcrt.dll"]
    assert check_exe.foreign(check_exe.imports(HEADERS)) == []
    assert check_exe.lacking(HEADERS) == []


@pytest.mark.parametrize(
    "headers, foreign, lacking",
    [
        (HEADERS + "\tDLL Name: USER32.dll\n", ["USER32.dll"], []),
        (HEADERS.replace("msvcrt.dll", "libstdc++-6.dll"), ["libstdc++-6.dll"], []),
        (HEADERS.replace("KERNEL32.dll", "KERNELBASE.dll"), ["KERNELBASE.dll"], []),
        (HEADERS.replace("\t\t\t\t\tNX_COMPAT\n", ""), [], ["NX_COMPAT"]),
        # Only a line of its own counts, not a flag's name within another word.
        (HEADERS.replace("\tDYNAMIC_BASE", "\tNO_DYNAMIC_BASE"), [], ["DYNAMIC_BASE"]),
        (HEADERS.replace("HIGH_ENTROPY_VA\n\t\t\t\t\t", ""), [], ["HIGH_ENTROPY_VA"]),
    ],
)
def test_names_a_dll_beyond_windows_own_and_a_missing_flag(
    headers: str, foreign: list[str], lacking: list[str]
) -> None:
    assert check_exe.foreign(check_exe.imports(headers)) == foreign
    assert check_exe.lacking(headers) == lacking


VERSION = "2.3.4"


def configured(template: Path, version: str, manifest: Path) -> str:
    """TEMPLATE as CMake's configure_file fills it in for VERSION."""
    major, minor, patch = version.split(".")
    values = {
        "PROJECT_VERSION": version,
        "PROJECT_VERSION_MAJOR": major,
        "PROJECT_VERSION_MINOR": minor,
        "PROJECT_VERSION_PATCH": patch,
        "feet_to_inches_manifest": str(manifest),
    }
    return re.sub(r"@(\w+)@", lambda match: values[match.group(1)], template.read_text())


def program(
    at: Path, flags: list[str], manifest_change: tuple[str, str] = ("", ""), resources: bool = True
) -> Path:
    """A Windows program with the project's version resource and manifest of
    VERSION, the manifest changed so, linked with FLAGS."""
    windows = ROOT / "packaging" / "windows"
    manifest = at / "feet_to_inches.manifest"
    text = configured(windows / "feet_to_inches.manifest.in", VERSION, manifest)
    manifest.write_text(text.replace(*manifest_change), encoding="utf-8")
    rc = configured(windows / "feet_to_inches.rc.in", VERSION, manifest)
    (at / "feet_to_inches.rc").write_text(rc, encoding="utf-8")
    (at / "program.c").write_text(
        "#include <windows.h>\n"
        "int main(int argc, char **argv) {\n"
        "#ifdef WITH_USER32\n"
        "    if (argc > 5) MessageBoxA(0, argv[0], argv[0], 0);\n"
        "#endif\n"
        "    return 0;\n"
        "}\n",
        encoding="utf-8",
    )
    windres = ["x86_64-w64-mingw32-windres", "feet_to_inches.rc", "-O", "coff", "-o", "rc.o"]
    subprocess.run(windres, cwd=at, check=True)
    objects = ["rc.o"] if resources else []
    gcc = ["x86_64-w64-mingw32-gcc", "program.c", *objects, "-o", "program.exe", *flags]
    subprocess.run(gcc, cwd=at, check=True)
    return at / "program.exe"


windows_stage = pytest.mark.stage("windows")  # the Windows compiler
mingw = pytest.mark.needs(
    "x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-objdump"
)


@windows_stage
@mingw
def test_passes_a_program_as_the_project_makes_it(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    exe = program(tmp_path, [])
    assert main(["windows", "check-exe", str(exe), VERSION]) == 0
    out, err = capsys.readouterr()
    assert err == ""
    assert out.splitlines() == [
        "imports: KERNEL32.dll msvcrt.dll",
        "DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT",
        *check_exe.version_resource(VERSION),
        *check_exe.manifest(VERSION),
    ]


WINDOWS_7 = '<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>'


@windows_stage
@mingw
@pytest.mark.parametrize(
    "flags, manifest_change, resources, version, fault",
    [
        (
            ["-DWITH_USER32", "-luser32"],
            ("", ""),
            True,
            VERSION,
            "needs USER32.dll, which a bare Windows lacks",
        ),
        (["-Wl,--disable-dynamicbase"], ("", ""), True, VERSION, "lacks DYNAMIC_BASE"),
        (["-Wl,--disable-high-entropy-va"], ("", ""), True, VERSION, "lacks HIGH_ENTROPY_VA"),
        (["-Wl,--disable-nxcompat"], ("", ""), True, VERSION, "lacks NX_COMPAT"),
        ([], ("", ""), False, VERSION, "its resources cannot be read: no resource section"),
        ([], ("", ""), True, "2.3.5", "the version resource is not as expected"),
        (
            [],
            ('"asInvoker"', '"requireAdministrator"'),
            True,
            VERSION,
            "the manifest is not as expected",
        ),
        ([], (WINDOWS_7, ""), True, VERSION, "the manifest is not as expected"),
    ],
)
def test_names_what_a_program_lacks(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    flags: list[str],
    manifest_change: tuple[str, str],
    resources: bool,
    version: str,
    fault: str,
) -> None:
    exe = program(tmp_path, flags, manifest_change, resources)
    assert main(["windows", "check-exe", str(exe), version]) == 1
    assert capsys.readouterr().err == f"check-exe: {exe}: {fault}\n"


# Quotes, a backslash and a byte past ASCII, which windres writes escaped.
MANIFEST = """\
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<!-- d\u00e9j\u00e0 "vu" \\ -->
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


def resources(at: Path, manifests: tuple[int, ...]) -> str:
    """What windres writes back of a program with RESOURCES and a manifest for each id."""
    (at / "manifest.xml").write_text(MANIFEST, encoding="utf-8")
    # 24: RT_MANIFEST, spelt out so that no header is needed.
    lines = [f'{id} 24 "manifest.xml"' for id in manifests]
    (at / "program.rc").write_text("\n".join([RESOURCES, *lines, ""]), encoding="utf-8")
    (at / "program.c").write_text("int main(void) { return 0; }\n", encoding="utf-8")
    for command in (
        [check_exe.WINDRES, "program.rc", "-O", "coff", "-o", "resources.o"],
        ["x86_64-w64-mingw32-gcc", "program.c", "resources.o", "-o", "program.exe"],
    ):
        subprocess.run(command, cwd=at, check=True)
    written = [check_exe.WINDRES, "-i", "program.exe", "-O", "rc"]
    return subprocess.run(written, cwd=at, check=True, capture_output=True, text=True).stdout


@windows_stage
@mingw
def test_reads_the_version_and_the_manifest_as_windres_writes_them(tmp_path: Path) -> None:
    rc = resources(tmp_path, (1,))
    assert check_exe.version_lines(rc) == [
        "FILEVERSION 1, 2, 3, 4",
        "PRODUCTVERSION 5, 6, 7, 8",
        'VALUE "FileDescription", "A sample"',
        'VALUE "ProductVersion", "5.6.7"',
    ]
    assert check_exe.manifest_text(rc) == MANIFEST
    assert check_exe.manifest_lines(MANIFEST) == [
        "assemblyIdentity: sample 1.2.3.4",
        "requestedExecutionLevel: level=asInvoker uiAccess=false",
        "supportedOS: {35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
        "supportedOS: {8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
    ]


@windows_stage
@mingw
@pytest.mark.parametrize("manifests", [(1, 2), (2,), ()])
def test_refuses_any_manifest_but_one_of_id_1(tmp_path: Path, manifests: tuple[int, ...]) -> None:
    with pytest.raises(check_exe.ExeError) as refused:
        check_exe.manifest_text(resources(tmp_path, manifests))
    assert str(refused.value) == f"the manifests' ids are {list(manifests)}, not just 1"


def test_refuses_a_manifest_that_is_no_utf_8() -> None:
    rc = '1 VERSIONINFO\n\n1 24 /* RT_MANIFEST */\nBEGIN\n  "<a>\\351</a>\\n"\nEND\n'
    with pytest.raises(check_exe.ExeError, match="^its manifest cannot be read: "):
        check_exe.manifest_text(rc)
