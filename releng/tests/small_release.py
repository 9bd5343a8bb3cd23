"""A small tree, and a release folder beside it whose files are made as the
release's tools make them (dpkg-deb, git archive, make-msi), for the tests
of check-release to damage."""

from __future__ import annotations

import gzip
import subprocess
import zipfile
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import pytest

from releng.check import release
from releng.lib import ROOT, platforms, project
from releng.make import apt_repository
from releng.tests.harness import environment

VERSION = "2.1.0"
# Sun, 20 Dec 2026 06:00:00 +0000, the changelog's time below.
EPOCH = 1797746400
CHANGELOG = f"""feet-to-inches ({VERSION}) unstable; urgency=medium

  * A release.

 -- The feet_to_inches authors <authors@example.org>  Sun, 20 Dec 2026 06:00:00 +0000
"""
TEXTS = {
    "CMakeLists.txt": f"project(feet_to_inches VERSION {VERSION} LANGUAGES CXX)\n",
    "debian/changelog": CHANGELOG,
    "debian/copyright": "Files: *\nCopyright: 2026 The feet_to_inches authors\nLicense: MIT\n",
    "man/feet_to_inches.1": f".Dd December 20, 2026\n.Os feet_to_inches {VERSION}\n.Sh NAME\n",
    "NEWS.md": f"# News\n\n## {VERSION} (2026-12-20)\n\n- Faster.\n\n## 2.0.0 (2026-01-01)\n",
    "README.md": "# feet_to_inches\n\nA length in feet, in inches.\n",
    "LICENSE": "MIT License\n",
    "packaging/windows/README.txt.in": "feet_to_inches @PROJECT_VERSION@\nType a length in feet.\n",
}
ROWS = """\
amd64        x86_64-linux-gnu         x86_64       pie     12,13   deb,static  12
arm64        aarch64-linux-gnu        aarch64      pie     12,13   deb,static  12
windows-x64  x86_64-w64-mingw32       -            -       -       msi,zip     12
"""
# The address of the repository, as its committed apt source names it.
ADDRESS = "https://example.org/apt"
DOC = "usr/share/doc/feet-to-inches"
WINDOWS = "windows-x64"
TOP = f"feet_to_inches-{VERSION}-{WINDOWS}"


def write_tree(root: Path, texts: dict[str, str]) -> Path:
    for name, text in texts.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text, encoding="utf-8")
    return root


def windows_files(root: Path) -> dict[str, bytes]:
    """The .zip's files, by their names under its folder, made from the tree at ROOT."""
    readme = (root / "packaging/windows/README.txt.in").read_bytes()
    readme = readme.replace(b"@PROJECT_VERSION@", VERSION.encode())
    return {
        "bin/feet_to_inches.exe": b"MZ, as a program",
        "README.txt": readme.replace(b"\n", b"\r\n"),
        "LICENSE.txt": (root / "LICENSE").read_bytes().replace(b"\n", b"\r\n"),
        "THIRD-PARTY-LICENSES.txt": b"the runtime's licenses\r\n",
    }


@dataclass
class Made:
    """A tree, and a release folder beside it with the files a test puts there."""

    tree: Path
    dist: Path
    rows: list[platforms.Platform]

    @property
    def facts(self) -> project.Facts:
        return project.read(self.tree)

    @property
    def apt(self) -> Path:
        return self.dist / "apt"

    @property
    def release(self) -> release.Release:
        return release.Release(self.dist, self.facts, self.rows)

    def deb_files(self) -> dict[str, bytes]:
        text = self.tree.joinpath
        return {
            "usr/bin/feet_to_inches": b"\x7fELF, as a program",
            f"{DOC}/NEWS.md.gz": gzip.compress(text("NEWS.md").read_bytes(), mtime=0),
            f"{DOC}/README.md.gz": gzip.compress(text("README.md").read_bytes(), mtime=0),
            f"{DOC}/changelog.gz": gzip.compress(text("debian/changelog").read_bytes(), mtime=0),
            f"{DOC}/copyright": text("debian/copyright").read_bytes(),
            "usr/share/man/man1/feet_to_inches.1.gz": gzip.compress(
                text("man/feet_to_inches.1").read_bytes(), mtime=0
            ),
        }

    def deb(
        self,
        arch: str,
        *,
        version: str = VERSION,
        holds: str | None = None,
        changes: dict[str, bytes | None] | None = None,
        dbgsym: bool = False,
    ) -> Path:
        """The .deb of ARCH, as dpkg-deb builds it: holding a package of
        HOLDS (default ARCH) at VERSION, with CHANGES to its files (None:
        left out)."""
        name = self.facts.deb(arch, dbgsym=dbgsym)
        stage = self.dist.parent / "stage" / name
        files: dict[str, bytes | None] = {**self.deb_files(), **(changes or {})}
        for path, data in files.items():
            if data is not None:
                (stage / path).parent.mkdir(parents=True, exist_ok=True)
                (stage / path).write_bytes(data)
        (stage / "usr/bin/feet_to_inches").touch()
        (stage / "usr/bin/feet_to_inches").chmod(0o755)
        (stage / "DEBIAN").mkdir()
        package = "feet-to-inches-dbgsym" if dbgsym else "feet-to-inches"
        (stage / "DEBIAN" / "control").write_text(
            f"Package: {package}\nVersion: {version}\nArchitecture: {holds or arch}\n"
            "Maintainer: The feet_to_inches authors <authors@example.org>\n"
            "Installed-Size: 36\nDepends: libc6 (>= 2.34)\n"
            "Description: converts a length in feet to inches\n",
            encoding="utf-8",
        )
        self.dist.mkdir(exist_ok=True)
        subprocess.run(
            [
                "dpkg-deb",
                "--root-owner-group",
                "-Zgzip",
                "--build",
                str(stage),
                str(self.dist / name),
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        return self.dist / name

    def keyring(self, key: bytes, sources: str | None = None, conffiles: str | None = None) -> Path:
        """The keyring package, as debhelper builds it: KEY, and SOURCES, the
        apt source (default: the repository's at an address of its own),
        the conffile that CONFFILES lists (default: the apt source)."""
        stage = self.dist.parent / "stage" / self.facts.keyring
        doc = f"usr/share/doc/{self.facts.keyring_package}"
        written = {
            "etc/apt/sources.list.d/feet-to-inches.sources": (
                sources or apt_repository.apt_source(ADDRESS, self.rows)
            ).encode(),
            "usr/share/keyrings/feet-to-inches-archive-keyring.pgp": key,
            f"{doc}/changelog.gz": gzip.compress(
                self.tree.joinpath("debian/changelog").read_bytes()
            ),
            f"{doc}/copyright": self.tree.joinpath("debian/copyright").read_bytes(),
            f"usr/share/lintian/overrides/{self.facts.keyring_package}": b"an override\n",
        }
        for path, data in written.items():
            (stage / path).parent.mkdir(parents=True, exist_ok=True)
            (stage / path).write_bytes(data)
        (stage / "DEBIAN").mkdir()
        (stage / "DEBIAN" / "control").write_text(
            f"Package: {self.facts.keyring_package}\nVersion: {VERSION}\nArchitecture: all\n"
            "Maintainer: The feet_to_inches authors <authors@example.org>\n"
            "Description: the repository's key and apt source\n",
            encoding="utf-8",
        )
        (stage / "DEBIAN" / "conffiles").write_text(
            "/etc/apt/sources.list.d/feet-to-inches.sources\n" if conffiles is None else conffiles
        )
        self.dist.mkdir(exist_ok=True)
        words = ["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", str(stage)]
        subprocess.run(
            [*words, str(self.dist / self.facts.keyring)], check=True, stdout=subprocess.DEVNULL
        )
        return self.dist / self.facts.keyring

    def zip(self, files: dict[str, bytes] | None = None) -> Path:
        path = self.dist / self.facts.windows(WINDOWS, "zip")
        self.dist.mkdir(exist_ok=True)
        with zipfile.ZipFile(path, "w") as archive:
            for name, data in (windows_files(self.tree) if files is None else files).items():
                archive.writestr(f"{TOP}/{name}", data)
        return path

    def msi(self, files: dict[str, bytes] | None = None, epoch: int = EPOCH) -> Path:
        """The .msi, as make-msi builds it from the .zip's files."""
        given = windows_files(self.tree) if files is None else files
        folder = self.dist.parent / "msi-files"
        folder.mkdir()
        for in_msi, in_zip in release.MSI_FILES:
            (folder / in_msi).write_bytes(given[in_zip])
        path = self.dist / self.facts.windows(WINDOWS, "msi")
        self.dist.mkdir(exist_ok=True)
        inputs = [str(folder / name) for name, _ in release.MSI_FILES]
        subprocess.run(
            [str(ROOT / "packaging/windows/make-msi"), VERSION, *inputs, str(path)],
            env={**environment(), "SOURCE_DATE_EPOCH": str(epoch)},
            check=True,
            stdout=subprocess.DEVNULL,
        )
        return path


def make(tmp_path: Path, table: Path, rows_text: str = ROWS) -> Made:
    """The tree, in tmp_path/tree, whose release folder is tmp_path/dist, of
    the platforms of ROWS_TEXT, which go into the table."""
    with open(table, "a", encoding="utf-8") as file:
        file.write(rows_text)
    rows = platforms.read(table)
    tree = write_tree(tmp_path / "tree", TEXTS)
    (tree / apt_repository.SOURCES).write_text(
        apt_repository.apt_source(ADDRESS, rows), encoding="utf-8"
    )
    return Made(tree, tmp_path / "dist", rows)


def fault(check: Callable[[], object]) -> str:
    """What check-release says is wrong, as CHECK raises it."""
    with pytest.raises(release.Fault) as raised:
        check()
    return str(raised.value)
