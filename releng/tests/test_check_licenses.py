"""packaging/check-licenses passes the licenses that packaging/embedded-licenses
writes for an amd64 tarball and a Windows .zip, and names the fault in each
of a set of broken ones; embedded-licenses refuses a map naming a file of no
package. Both are driven by their command lines, as the release runs them."""

from __future__ import annotations

import gzip
import io
import re
import subprocess
import tarfile
import zipfile
from collections.abc import Callable
from dataclasses import dataclass, replace
from pathlib import Path

import pytest

from releng.lib import ROOT, project

FACTS = project.read()
# The links need the Windows compiler, which only the windows stage installs.
WINDOWS_STAGE = pytest.mark.stage("windows")
COMPILERS = pytest.mark.needs("g++", "x86_64-w64-mingw32-g++-posix")
LINUX, WINDOWS = "amd64", "windows-x64"
# Where the C library's copyright file really is, as check-licenses names it.
GLIBC = Path("/usr/share/doc/libc6-dev/copyright").resolve()
# A fault that making the licenses again shows, before its lines of difference.
NOT_MADE = "it is not what embedded-licenses writes of the packages it names, as installed here"


@dataclass(frozen=True)
class Release:
    """The two release files' licenses (None: the file holds none), and
    whether the source tarball is beside them."""

    linux: str | None
    windows: str
    source: bool = True


def _run(command: list[str], cwd: Path = ROOT) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )


def _licenses(folder: Path, compiler: str, flags: list[str], platform: str) -> str:
    """What embedded-licenses writes from the map of a real link, as the
    release's builds make it."""
    folder.mkdir()
    for step in (
        [compiler, "-std=c++20", "-O2", *flags, "-c", str(ROOT / "src" / "feet_to_inches.cpp")]
        + ["-o", str(folder / "program.o")],
        # The program's object named relative to the folder, as in a build.
        [compiler, *flags, "program.o", "-o", "program", "-Wl,-Map=program.map"],
    ):
        built = _run(step, cwd=folder)
        assert built.returncode == 0, built.stdout
    crlf = ["--crlf"] if platform == WINDOWS else []
    out = folder / "licenses"
    embedded = _run(
        [str(ROOT / "packaging" / "embedded-licenses"), *crlf, str(folder / "program.map")]
        + [FACTS.version, platform, str(out)]
    )
    assert embedded.returncode == 0, embedded.stdout
    return out.read_bytes().decode("utf-8", "surrogateescape")


@pytest.fixture(scope="module")
def made(tmp_path_factory: pytest.TempPathFactory) -> Release:
    folder = tmp_path_factory.mktemp("links")
    return Release(
        linux=_licenses(folder / LINUX, "g++", ["-fPIE", "-static-pie"], f"linux-{LINUX}"),
        windows=_licenses(folder / WINDOWS, "x86_64-w64-mingw32-g++-posix", ["-static"], WINDOWS),
    )


def _names() -> tuple[str, str]:
    return FACTS.static_tarball(LINUX), FACTS.windows(WINDOWS, "zip")


def _stem(name: str) -> str:
    return name.removesuffix(".tar.gz").removesuffix(".zip")


def pack(dist: Path, release: Release) -> None:
    """The two release files, holding just their licenses, and a source
    tarball beside them."""
    tarball, archive = _names()
    dist.mkdir()
    with tarfile.open(dist / tarball, "w:gz") as tar:
        folder = tarfile.TarInfo(_stem(tarball))
        folder.type = tarfile.DIRTYPE
        tar.addfile(folder)
        if release.linux is not None:
            data = release.linux.encode("utf-8", "surrogateescape")
            member = tarfile.TarInfo(f"{_stem(tarball)}/THIRD-PARTY-LICENSES")
            member.size = len(data)
            tar.addfile(member, io.BytesIO(data))
    with zipfile.ZipFile(dist / archive, "w") as zip_file:
        zip_file.writestr(
            f"{_stem(archive)}/THIRD-PARTY-LICENSES.txt",
            release.windows.encode("utf-8", "surrogateescape"),
        )
    if release.source:
        (dist / FACTS.source_tarball).write_bytes(gzip.compress(b"source\n"))


def checked(dist: Path) -> subprocess.CompletedProcess[str]:
    """check-licenses' say on the two files."""
    return _run([str(ROOT / "packaging" / "check-licenses"), str(dist), *_names()])


@WINDOWS_STAGE
@COMPILERS
def test_passes_the_licenses_as_made(tmp_path: Path, made: Release) -> None:
    pack(tmp_path / "dist", made)
    said = checked(tmp_path / "dist")
    assert said.returncode == 0, said.stdout


def in_lines(text: str, first: str, last: str, edit: Callable[[str], str]) -> str:
    """The text with edit applied to each line from one matching first
    through the next one matching last (or the end), as often as first
    matches again; an edit that gives "" deletes the line."""
    lines: list[str] = []
    inside = False
    # Lines as sed sees them, each ended by \n alone: the texts hold form feeds.
    for line in re.findall(r"[^\n]*\n|[^\n]+\Z", text):
        if inside:
            inside = re.search(last, line) is None
            lines.append(edit(line))
        elif re.search(first, line):
            inside = True
            lines.append(edit(line))
        else:
            lines.append(line)
    return "".join(lines)


def _linux(edit: Callable[[str], str]) -> Callable[[Release], Release]:
    def broken(release: Release) -> Release:
        assert release.linux is not None
        return replace(release, linux=edit(release.linux))

    return broken


def _gone(line: str) -> str:
    return ""


def _but_lgpl3(line: str) -> str:
    return line if line.startswith("==== /usr/share/common-licenses/LGPL-3") else ""


def _bare_first_line_end(text: str) -> str:
    """As a unix2dos forgotten for one line."""
    first, rest = text.split("\n", 1)
    return first.removesuffix("\r") + "\n" + rest


@WINDOWS_STAGE
@COMPILERS
@pytest.mark.parametrize(
    "edit, wanted",
    # How each release is broken, and what check-licenses must say of it: a
    # fault of the text, with the lines where it differs from the one that
    # embedded-licenses writes of the packages it names. libstdc++ is
    # installed, but the program takes none of it in; 2.36-9 is Debian 12's
    # first C library, which its updates have left behind.
    [
        pytest.param(
            _linux(lambda text: in_lines(text, r"^libgcc-12-dev ", r"^  or from ", _gone)),
            (NOT_MADE, "\n+GCC's runtime\n"),
            id="no-libgcc",
        ),
        pytest.param(
            _linux(
                lambda text: re.sub(
                    r"^(libgcc-12-dev )",
                    r"libstdc++-12-dev 12.2.0-14+deb12u1 (amd64): libstdc++.a\n\n\1",
                    text,
                    flags=re.M,
                )
            ),
            (NOT_MADE, "\n-  apt-get source gcc-12="),
            id="not-linked",
        ),
        pytest.param(
            _linux(
                lambda text: re.sub(r"^libc6-dev [^ ]* ", "libc6-dev 2.36-9 ", text, flags=re.M)
            ),
            (NOT_MADE, "\n+libc6-dev 2.36-9 (amd64): "),
            id="wrong-version",
        ),
        pytest.param(
            _linux(
                lambda text: re.sub(r"apt-get source glibc=.*", "apt-get source glibc=2.36-9", text)
            ),
            (NOT_MADE, "\n+  apt-get source glibc=2.36-9\n"),
            id="wrong-source",
        ),
        pytest.param(
            _linux(
                lambda text: in_lines(
                    text,
                    f"^==== {re.escape(str(GLIBC))}",
                    r"^==== ",
                    lambda line: line.replace("GNU C Library", "GNU C library", 1),
                )
            ),
            (NOT_MADE, "GNU C library"),
            id="copyright-changed",
        ),
        pytest.param(
            _linux(
                lambda text: in_lines(
                    text, r"^==== /usr/share/common-licenses/LGPL-2\.1 ====", r"^==== ", _but_lgpl3
                )
            ),
            (NOT_MADE, "\n-==== /usr/share/common-licenses/LGPL-2.1 ====\n"),
            id="LGPL-2.1-gone",
        ),
        pytest.param(
            _linux(lambda text: in_lines(text, r"^The GNU C Library \(", r"^$", _gone)),
            (NOT_MADE, "\n-The GNU C Library (libc6-dev above) is free software"),
            id="notice-gone",
        ),
        pytest.param(
            _linux(lambda text: in_lines(text, r"^The program's own source is in", r"^$", _gone)),
            (NOT_MADE, "\n-The program's own source is in the same release as the program:\n"),
            id="source-unsaid",
        ),
        pytest.param(
            _linux(lambda text: text.replace("\n", "\r\n")),
            ("its lines end with CR LF, not as on Linux",),
            id="CR-LF",
        ),
        pytest.param(
            lambda release: replace(release, windows=_bare_first_line_end(release.windows)),
            ("not every line ends with CR LF, as Windows' Notepad needs",),
            id="zip-bare-line-end",
        ),
        pytest.param(
            lambda release: replace(release, linux=None),
            ("holds no THIRD-PARTY-LICENSES",),
            id="no-file",
        ),
        pytest.param(
            lambda release: replace(release, source=False),
            ("cannot be read",),
            id="no-source-tarball",
        ),
    ],
)
def test_fails_broken_licenses_saying_why(
    tmp_path: Path, made: Release, edit: Callable[[Release], Release], wanted: tuple[str, ...]
) -> None:
    broken = edit(made)
    assert broken != made, "the edit changes nothing"
    pack(tmp_path / "dist", broken)
    said = checked(tmp_path / "dist")
    assert said.returncode != 0 and all(line in said.stdout for line in wanted), said.stdout


@pytest.mark.needs("dpkg-query")
def test_embedded_licenses_refuses_a_file_of_no_package(tmp_path: Path) -> None:
    # It must not guess whose licenses a file is under.
    stray = tmp_path / "stray.o"
    stray.touch()
    (tmp_path / "stray.map").write_text(f"LOAD /usr/lib/x86_64-linux-gnu/crt1.o\nLOAD {stray}\n")
    out = tmp_path / "stray.txt"
    said = _run(
        [str(ROOT / "packaging" / "embedded-licenses"), str(tmp_path / "stray.map")]
        + [FACTS.version, f"linux-{LINUX}", str(out)]
    )
    assert said.returncode != 0
    assert f"the linker took in {stray}, which no installed Debian package holds" in said.stdout
    assert not out.exists(), "it left licenses behind for a map it refused"
