"""The bill of materials (releng/make/sbom.py) of a small release made in
tmp_path: every other file with its SHA-256; each program, and in those with
THIRD-PARTY-LICENSES the Debian packages it names, with their purls and
SPDX licenses; the same bytes from the same files; what it refuses. Then
check-release's check of it (releng/check/sbom.py) shows each fault against
the bill made again, and
Debian 13's CycloneDX validator, in its testbed, passes it and names what
breaks the schema (--stage=dist)."""

from __future__ import annotations

import copy
import hashlib
import io
import json
import re
import shutil
import tarfile
import zipfile
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

from releng.check import release as check_release
from releng.check import sbom as check
from releng.lib import platforms, project
from releng.make import embedded_licenses, sbom

VERSION = "2.1.0"
EPOCH = 1797746400  # Sun, 20 Dec 2026 06:00:00 +0000
ROWS = """\
amd64        x86_64-linux-gnu         x86_64       pie     12,13   deb,static  12
loong64      loongarch64-linux-gnu    loongarch64  pie     -       static      13
windows-x64  x86_64-w64-mingw32       -            -       -       zip         12
"""
# What each file's THIRD-PARTY-LICENSES names: package, version, arch,
# source, source version, as Debian 12 and 13 have them.
LINKED = {
    "linux-amd64": [
        ("libc6-dev", "2.36-9+deb12u14", "amd64", "glibc", "2.36-9+deb12u14"),
        ("libgcc-12-dev", "12.2.0-14+deb12u1", "amd64", "gcc-12", "12.2.0-14+deb12u1"),
    ],
    "linux-loong64": [
        ("libc6-dev-loong64-cross", "2.41-6cross1", "all", "cross-toolchain-base-ports", "93"),
        ("libgcc-14-dev-loong64-cross", "14.2.0-19cross1", "all", "gcc-14-cross-ports", "16"),
    ],
    "windows-x64": [
        (
            "gcc-mingw-w64-x86-64-posix",
            "12.2.0-14+deb12u1+25.2+b1",
            "amd64",
            "gcc-mingw-w64",
            "25.2+b1",
        ),
        ("mingw-w64-x86-64-dev", "10.0.0-3", "all", "mingw-w64", "10.0.0-3"),
    ],
}
GCC = {"expression": "GPL-3.0-or-later WITH GCC-exception-3.1"}


def licenses_text(platform: str, linked: list[tuple[str, str, str, str, str]]) -> str:
    """THIRD-PARTY-LICENSES as embedded-licenses lays it out, cut short."""
    text = f"Licenses of what feet_to_inches embeds\n\nfeet_to_inches for {platform}\n\n"
    text += "Linked in\n---------\n\n"
    for package, version, arch, source, source_version in linked:
        text += f"{package} {version} ({arch}): crt1.o libc.a\n"
        text += f"  its source: Debian's source package {source} {source_version}, by\n"
        text += f"  apt-get source {source}={source_version}\n"
        text += f"  or from https://snapshot.debian.org/package/{source}/{source_version}/\n\n"
    text += "\n==== /usr/share/doc/libc6-dev/copyright, the copyright file of libc6-dev ====\n\n"
    # A copyright file's lines look like a package's to no reader.
    return text + "libfoo 1.0 (amd64): a line of a copyright file\n"


@dataclass
class Made:
    facts: project.Facts
    rows: list[platforms.Platform]
    dist: Path
    work: Path

    def bom(self) -> bytes:
        return sbom.document(self.facts, self.rows, self.dist, EPOCH, self.work)

    def write(self) -> dict[str, Any]:
        data = self.bom()
        (self.dist / self.facts.sbom).write_bytes(data)
        loaded: dict[str, Any] = json.loads(data)
        return loaded

    def file(self, bom: dict[str, Any], name: str) -> dict[str, Any]:
        found: dict[str, Any] = next(one for one in bom["components"] if one["name"] == name)
        return found

    def faults(self) -> list[str]:
        return check.faults(self.dist, self.facts, self.rows, self.work)


def tarball(path: Path, member: str | None, data: bytes) -> None:
    with tarfile.open(path, "w:gz") as archive:
        if member is not None:
            entry = tarfile.TarInfo(member)
            entry.size = len(data)
            archive.addfile(entry, io.BytesIO(data))


def lay_out(dist: Path, facts: project.Facts, linked: dict[str, list[Any]]) -> None:
    dist.mkdir(exist_ok=True)
    for name in facts.release_files(platforms.read(dist.parent / "platforms")):
        if name.endswith("-linux-amd64.tar.gz") or name.endswith("-linux-loong64.tar.gz"):
            platform = name.removesuffix(".tar.gz").split("-", 2)[-1]
            text = licenses_text(platform, linked[platform])
            top = name.removesuffix(".tar.gz")
            tarball(dist / name, f"{top}/THIRD-PARTY-LICENSES", text.encode())
        elif name.endswith(".zip"):
            text = licenses_text("windows-x64", linked["windows-x64"])
            with zipfile.ZipFile(dist / name, "w") as archive:
                top = name.removesuffix(".zip")
                archive.writestr(f"{top}/THIRD-PARTY-LICENSES.txt", text.replace("\n", "\r\n"))
        elif not name.endswith(".json"):
            (dist / name).write_bytes(f"the bytes of {name}\n".encode())


@pytest.fixture
def made(tmp_path: Path, table: Path) -> Made:
    with open(table, "a", encoding="utf-8") as file:
        file.write(ROWS)
    facts = project.Facts(tmp_path, "feet-to-inches", VERSION, VERSION, EPOCH)
    lay_out(tmp_path / "dist", facts, LINKED)
    (tmp_path / "work").mkdir()
    return Made(facts, platforms.read(table), tmp_path / "dist", tmp_path / "work")


# --- What it says --------------------------------------------------------


@pytest.mark.parametrize(
    "name, version, arch, debian, said",
    [
        (
            "libc6-dev",
            "2.36-9+deb12u14",
            "amd64",
            12,
            "pkg:deb/debian/libc6-dev@2.36-9%2Bdeb12u14?arch=amd64&distro=debian-12",
        ),
        (
            "libstdc++-12-dev",
            "12.2.0-14",
            "arm64",
            12,
            "pkg:deb/debian/libstdc%2B%2B-12-dev@12.2.0-14?arch=arm64&distro=debian-12",
        ),
        # An epoch's colon stays; a source package is arch=source.
        (
            "attr",
            "1:2.5.2-3",
            "source",
            13,
            "pkg:deb/debian/attr@1:2.5.2-3?arch=source&distro=debian-13",
        ),
        (
            "libc6-dev-arm64-cross",
            "2.36-8cross1~rc1",
            "all",
            12,
            "pkg:deb/debian/libc6-dev-arm64-cross@2.36-8cross1~rc1?arch=all&distro=debian-12",
        ),
    ],
)
def test_a_package_s_purl_is_as_purl_s_deb_type_writes_it(
    name: str, version: str, arch: str, debian: int, said: str
) -> None:
    assert sbom.purl(name, version, arch, debian) == said


@pytest.mark.parametrize(
    "package, said",
    [
        ("libc6-dev", [{"license": {"id": "LGPL-2.1-or-later"}}]),
        ("libc6-dev-mips64el-cross", [{"license": {"id": "LGPL-2.1-or-later"}}]),
        ("libgcc-12-dev", [GCC]),
        ("libstdc++-14-dev-loong64-cross", [GCC]),
        ("gcc-mingw-w64-x86-64-posix", [GCC]),
        ("mingw-w64-x86-64-dev", [{"expression": "ZPL-2.1 AND LicenseRef-public-domain"}]),
    ],
)
def test_each_runtime_package_has_its_spdx_license(package: str, said: list[Any]) -> None:
    expression = embedded_licenses.spdx(package)
    assert expression is not None and sbom.licensed(expression) == said


def test_a_package_of_no_known_license_has_none() -> None:
    assert embedded_licenses.spdx("libfoo-dev") is None
    # Not a known one's name with more around it.
    assert embedded_licenses.spdx("libc6-dev-extra") is None


def test_lists_every_other_release_file_with_its_sha256(made: Made) -> None:
    bom = made.write()
    wanted = made.facts.release_files(made.rows)[:-1]
    assert [file["name"] for file in bom["components"]] == wanted
    for file in bom["components"]:
        digest = hashlib.sha256((made.dist / file["name"]).read_bytes()).hexdigest()
        assert file["type"] == "file"
        assert file["hashes"] == [{"alg": "SHA-256", "content": digest}]
    assert (bom["bomFormat"], bom["specVersion"], bom["version"]) == ("CycloneDX", "1.6", 1)
    assert bom["metadata"]["timestamp"] == "2026-12-20T06:00:00Z"
    assert bom["metadata"]["component"]["name"] == "feet_to_inches"


@pytest.mark.parametrize("platform", ["linux-amd64", "linux-loong64", "windows-x64"])
def test_each_program_holds_the_packages_its_licenses_name(made: Made, platform: str) -> None:
    bom = made.write()
    name = next(name for name in made.facts.release_files(made.rows) if platform in name)
    (program,) = made.file(bom, name)["components"]
    assert (program["name"], program["version"]) == ("feet_to_inches", VERSION)
    assert program["licenses"] == [{"license": {"id": "MIT"}}]
    debian = 13 if platform == "linux-loong64" else 12
    parts = program["components"]
    for part, (package, version, arch, source, source_version) in zip(
        parts, LINKED[platform], strict=True
    ):
        assert (part["name"], part["version"]) == (package, version)
        assert part["purl"] == sbom.purl(package, version, arch, debian)
        assert f"distro=debian-{debian}" in part["purl"]
        (ancestor,) = part["pedigree"]["ancestors"]
        assert (ancestor["name"], ancestor["version"]) == (source, source_version)
        assert ancestor["purl"].endswith(f"?arch=source&distro=debian-{debian}")
    assert [part["licenses"] for part in parts][-1] == (
        [{"expression": "ZPL-2.1 AND LicenseRef-public-domain"}]
        if platform == "windows-x64"
        else [GCC]
    )
    # The program depends on each, all of which are listed.
    assert {"ref": program["bom-ref"], "dependsOn": [part["bom-ref"] for part in parts]} in bom[
        "dependencies"
    ]
    whole = [one for one in bom["compositions"] if one["aggregate"] == "complete"]
    assert program["bom-ref"] in whole[0]["assemblies"]


def test_a_deb_s_program_is_listed_alone_and_said_to_be(made: Made) -> None:
    bom = made.write()
    facts = made.facts
    (program,) = made.file(bom, facts.deb("amd64"))["components"]
    assert (program["name"], program["version"]) == ("feet_to_inches", VERSION)
    assert "components" not in program
    assert {"aggregate": "incomplete_first_party_only", "assemblies": [program["bom-ref"]]} in bom[
        "compositions"
    ]
    for name in facts.deb("amd64", dbgsym=True), facts.source_tarball:
        assert "components" not in made.file(bom, name)


def test_the_same_files_give_the_same_bytes(made: Made, tmp_path: Path) -> None:
    first = made.bom()
    # Elsewhere, a while later: other paths and times, the same files.
    elsewhere = tmp_path / "elsewhere"
    shutil.copytree(made.dist, elsewhere, copy_function=shutil.copy)
    again = sbom.document(made.facts, made.rows, elsewhere, EPOCH, made.work)
    assert again == first
    serial = json.loads(first)["serialNumber"]
    assert serial.startswith("urn:uuid:")
    # Another file's bytes: another serial number, and that file's sum.
    (elsewhere / made.facts.source_tarball).write_bytes(b"other source\n")
    changed = json.loads(sbom.document(made.facts, made.rows, elsewhere, EPOCH, made.work))
    assert changed["serialNumber"] != serial
    before = json.loads(first)
    assert [file["hashes"] for file in changed["components"][1:]] == [
        file["hashes"] for file in before["components"][1:]
    ]


def _unknown_package(linked: dict[str, list[Any]]) -> None:
    linked["linux-amd64"].append(("libfoo-dev", "1.0-1", "amd64", "foo", "1.0-1"))


@pytest.mark.parametrize(
    "damage, said",
    [
        (
            lambda made: (made.dist / made.facts.deb("amd64")).unlink(),
            f"feet-to-inches_{VERSION}_amd64.deb cannot be read (No such file or directory)",
        ),
        (
            lambda made: tarball(made.dist / made.facts.static_tarball("amd64"), None, b""),
            f"feet_to_inches-{VERSION}-linux-amd64.tar.gz holds no THIRD-PARTY-LICENSES",
        ),
        (
            lambda made: tarball(
                made.dist / made.facts.static_tarball("loong64"),
                f"feet_to_inches-{VERSION}-linux-loong64/THIRD-PARTY-LICENSES",
                b"Linked in\n\nlibc6-dev-loong64-cross 2.41-6cross1 (all): libc.a\n\n",
            ),
            "gives no source package of libc6-dev-loong64-cross",
        ),
        (
            lambda made: tarball(
                made.dist / made.facts.static_tarball("loong64"),
                f"feet_to_inches-{VERSION}-linux-loong64/THIRD-PARTY-LICENSES",
                b"Linked in\n\nnothing\n",
            ),
            "its THIRD-PARTY-LICENSES names no Debian package",
        ),
    ],
)
def test_refuses_what_it_cannot_tell(made: Made, damage: Callable[[Made], None], said: str) -> None:
    damage(made)
    with pytest.raises(sbom.Refused, match=re.escape(said)):
        made.bom()


def test_refuses_a_package_of_no_known_license(made: Made) -> None:
    linked = copy.deepcopy(LINKED)
    _unknown_package(linked)
    lay_out(made.dist, made.facts, linked)
    with pytest.raises(sbom.Refused, match="no SPDX license is known for libfoo-dev"):
        made.bom()


# --- check-release's check of it --------------------------------------------


def test_the_check_passes_the_bill_as_made(made: Made) -> None:
    made.write()
    assert made.faults() == []


def _edit(made: Made, change: Callable[[dict[str, Any]], object]) -> None:
    """The written bill, changed by CHANGE, laid out as sbom lays it out."""
    bom = made.write()
    change(bom)
    (made.dist / made.facts.sbom).write_text(json.dumps(bom, indent=2) + "\n", encoding="utf-8")


def _program(bom: dict[str, Any], platform: str) -> dict[str, Any]:
    found: dict[str, Any] = next(
        one["components"][0] for one in bom["components"] if platform in one["name"]
    )
    return found


def _part(bom: dict[str, Any], platform: str, index: int = 0) -> dict[str, Any]:
    found: dict[str, Any] = _program(bom, platform)["components"][index]
    return found


def _deb_program(bom: dict[str, Any]) -> dict[str, Any]:
    found: dict[str, Any] = next(
        one["components"][0] for one in bom["components"] if one["name"].endswith("_amd64.deb")
    )
    return found


DEB = f"feet-to-inches_{VERSION}_amd64.deb"
LINUX = f"feet_to_inches-{VERSION}-linux-amd64.tar.gz"
ZIP = f"feet_to_inches-{VERSION}-windows-x64.zip"
NOT_MADE = "is not what sbom makes of the release's files"
# Each fault, and a line of the difference that shows it: "-" for what sbom
# makes of the files and the bill lacks, "+" for what the bill has instead.
FAULTS: list[tuple[str, Callable[[dict[str, Any]], object], str]] = [
    ("version", lambda bom: bom.update(specVersion="1.5"), '+  "specVersion": "1.5",'),
    (
        "time",
        lambda bom: bom["metadata"].update(timestamp="2026-12-21T06:00:00Z"),
        '+    "timestamp": "2026-12-21T06:00:00Z",',
    ),
    ("unlisted", lambda bom: bom["components"].pop(1), f'-      "name": "{DEB}",'),
    (
        "stray",
        lambda bom: bom["components"].append({"name": "feet_to_inches-2.1.0-extra.tar.gz"}),
        '+      "name": "feet_to_inches-2.1.0-extra.tar.gz"',
    ),
    ("no component", lambda bom: bom["components"].append("a file"), '+    "a file"'),
    (
        "no compositions",
        lambda bom: bom.update(compositions="all complete"),
        '+  "compositions": "all complete"',
    ),
    (
        "twice",
        lambda bom: bom["components"].append(bom["components"][0]),
        f'+      "name": "feet_to_inches-{VERSION}.tar.gz",',
    ),
    (
        "sum",
        lambda bom: bom["components"][0]["hashes"][0].update(content="0" * 64),
        f'+          "content": "{"0" * 64}"',
    ),
    (
        "program's license",
        lambda bom: _program(bom, "linux-amd64").update(licenses=[{"license": {"id": "0BSD"}}]),
        '+                "id": "0BSD"',
    ),
    (
        "a program in the source",
        lambda bom: bom["components"][0].update(components=[_deb_program(bom)]),
        f'+          "bom-ref": "{DEB}/feet_to_inches",',
    ),
    (
        "a package left out",
        lambda bom: _program(bom, "linux-amd64")["components"].pop(1),
        '-              "name": "libgcc-12-dev",',
    ),
    (
        "a package of no licenses",
        lambda bom: _program(bom, "windows-x64")["components"].append(
            dict(_part(bom, "windows-x64"), name="libfoo")
        ),
        '+              "name": "libfoo",',
    ),
    (
        "version",
        lambda bom: _part(bom, "linux-amd64").update(version="2.36-9"),
        '+              "version": "2.36-9",',
    ),
    (
        "distro",
        lambda bom: _part(bom, "linux-loong64").update(
            purl=sbom.purl("libc6-dev-loong64-cross", "2.41-6cross1", "all", 12)
        ),
        '+              "purl": "pkg:deb/debian/libc6-dev-loong64-cross@2.41-6cross1?arch=all&distro=debian-12",',
    ),
    (
        "license",
        lambda bom: _part(bom, "linux-amd64").update(licenses=[{"license": {"id": "MIT"}}]),
        '+                    "id": "MIT"',
    ),
    (
        "source",
        lambda bom: _part(bom, "windows-x64", 1)["pedigree"]["ancestors"][0].update(version="9"),
        '+                    "version": "9",',
    ),
    (
        "dependencies",
        lambda bom: bom["dependencies"].pop(0),
        f'-      "ref": "{LINUX}/feet_to_inches",',
    ),
    (
        "a package in the .deb",
        lambda bom: _deb_program(bom).update(components=[_part(bom, "linux-amd64")]),
        f'+              "bom-ref": "{LINUX}/feet_to_inches/libc6-dev",',
    ),
    (
        "the .deb said whole",
        lambda bom: bom["compositions"].pop(1),
        '-      "aggregate": "incomplete_first_party_only",',
    ),
    (
        "a program said not whole",
        lambda bom: bom["compositions"].pop(0),
        '-      "aggregate": "complete",',
    ),
]


@pytest.mark.parametrize(
    "change, shown",
    [(change, shown) for _, change, shown in FAULTS],
    ids=[id for id, _, _ in FAULTS],
)
def test_the_check_shows_each_fault_against_the_bill_made_again(
    made: Made, change: Callable[[dict[str, Any]], object], shown: str
) -> None:
    _edit(made, change)
    fault, *lines = made.faults()
    assert fault == f"{made.dist / made.facts.sbom} {NOT_MADE}"
    assert any(line.startswith(shown[0]) and shown[1:] in line for line in lines), lines


def test_the_check_shows_a_file_changed_since(made: Made) -> None:
    made.write()
    (made.dist / DEB).write_bytes(b"another\n")
    fault, *lines = made.faults()
    assert fault.endswith(NOT_MADE)
    digest = hashlib.sha256(b"another\n").hexdigest()
    assert f'-          "content": "{digest}"' in lines, lines


def test_the_check_names_what_sbom_refuses_and_a_bill_it_cannot_read(made: Made) -> None:
    # A file that sbom cannot make the bill of: its refusal is the fault.
    made.write()
    (made.dist / made.facts.sbom).unlink()
    assert made.faults() == [
        f"{made.dist / made.facts.sbom} cannot be read: No such file or directory"
    ]
    tarball(made.dist / LINUX, None, b"")
    assert made.faults() == [
        f"sbom makes none of the release's files: {LINUX} holds no THIRD-PARTY-LICENSES,"
        " which names its parts"
    ]


def test_the_check_names_a_bill_that_is_no_json(made: Made) -> None:
    (made.dist / made.facts.sbom).write_text('{"bomFormat": "CycloneDX",', encoding="utf-8")
    fault, *lines = made.faults()
    assert fault.endswith(NOT_MADE) and '-  "bomFormat": "CycloneDX",' in lines


def test_check_release_stops_at_a_fault_of_the_bill(
    made: Made, capsys: pytest.CaptureFixture[str]
) -> None:
    release = check_release.Release(made.dist, made.facts, made.rows)
    made.write()
    check_release.bill_of_materials(release, made.work)
    (made.dist / made.facts.source_tarball).write_bytes(b"changed\n")
    with pytest.raises(check_release.Fault, match=re.escape(NOT_MADE)):
        check_release.bill_of_materials(release, made.work)
    digest = hashlib.sha256(b"changed\n").hexdigest()
    assert f'-          "content": "{digest}"' in capsys.readouterr().out.splitlines()


# --- Debian 13's validator ---------------------------------------------------


def _first_part(bom: dict[str, Any]) -> dict[str, Any]:
    return _part(bom, "linux-amd64")


@pytest.mark.stage("dist")
@pytest.mark.needs("root", "unshare")
@pytest.mark.parametrize(
    "change, status, said",
    [
        (None, 0, "valid, by python3-cyclonedx-lib "),
        (
            lambda bom: bom["components"][0]["hashes"][0].update(content="0" * 63),
            1,
            "not valid, by python3-cyclonedx-lib ",
        ),
        (
            # The first static tarball: after the source, the .debs and the keyring package.
            lambda bom: _first_part(bom).update(licenses=[{"license": {"id": "MIT-ish"}}]),
            1,
            "/components/4/components/0/components/0/licenses",
        ),
        (lambda bom: bom.update(signed="by nobody"), 1, "'signed' was unexpected"),
    ],
    ids=["as made", "a short sum", "no SPDX license", "a field of no schema"],
)
def test_debian_13_s_validator_passes_the_bill_and_names_a_fault(
    made: Made,
    tmp_path: Path,
    capfd: pytest.CaptureFixture[str],
    change: Callable[[dict[str, Any]], object] | None,
    status: int,
    said: str,
) -> None:
    bom = made.write()
    if change is not None:
        change(bom)
        (made.dist / made.facts.sbom).write_text(json.dumps(bom), encoding="utf-8")
    assert check.validate(made.dist / made.facts.sbom, tmp_path / "testbed") == status
    out = capfd.readouterr().out
    assert said in out, out
