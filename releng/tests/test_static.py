"""The static tarballs: what linux-static refuses and reports, that its
tarball's bytes owe nothing to the builder, that check-linux-static names a
tarball with anything wrong in it, and where with-toolchain runs a command."""

from __future__ import annotations

import argparse
import io
import os
import shutil
import subprocess
import tarfile
from collections.abc import Callable
from pathlib import Path

import pytest

from releng.check import linux_static as check
from releng.lib import ROOT, platforms, project, with_toolchain
from releng.make import linux_static
from releng.tests.harness import TreeCopy, environment

STANDINS = ROOT / "releng" / "tests" / "standins"
EPOCH = 1797746400
NAME = f"{project.PROGRAM}-1.0.0-linux-amd64"
ARCHS = " ".join(row.name for row in platforms.with_files("static"))


def run(
    tree: Path, *words: str, env: dict[str, str] | None = None
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(tree / words[0]), *words[1:]],
        cwd=tree.parent,
        env={**environment(), **(env or {})},
        capture_output=True,
        text=True,
    )


def standins(folder: Path, *names: str) -> dict[str, str]:
    """A PATH with the stand-ins NAMES (standins/NAME.sh) first."""
    folder.mkdir()
    for name in names:
        (folder / name).symlink_to(STANDINS / f"{name}.sh")
    return {"PATH": f"{folder}:{os.environ['PATH']}"}


# --- What linux-static and check-linux-static refuse -----------------------


@pytest.mark.needs("git")
@pytest.mark.parametrize("command", ["linux-static", "check-linux-static"])
@pytest.mark.parametrize(
    "words",
    [
        pytest.param([], id="no-dist"),
        pytest.param(["dist", "windows-x64"], id="a-platform-with-no-static-tarball"),
        pytest.param(["dist", "sparc64"], id="no-platform"),
        pytest.param(["dist", "AMD64"], id="a-name-in-capitals"),
        pytest.param(["dist", "amd64", "i386", "x86"], id="one-wrong-among-right-ones"),
    ],
)
def test_refuses_what_is_not_a_static_platform(
    tree_copy: TreeCopy, command: str, words: list[str]
) -> None:
    tree = tree_copy("tree")
    done = run(tree, f"packaging/{command}", *words)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"usage: packaging/{command} DIST [ARCH...]; the architectures: {ARCHS}\n"
    assert not (tree / "build").exists(), "something was built, or checked, before the refusal"


def test_refuses_a_source_date_epoch_naming_itself(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "yesterday")
    args = argparse.Namespace(dist="out", archs=[])
    with pytest.raises(linux_static.Refused) as refused:
        linux_static.options("linux-static", args)
    assert (str(refused.value), refused.value.status) == (
        "linux-static: SOURCE_DATE_EPOCH=yesterday is no number of seconds",
        1,
    )


# --- What linux-static reports of its builds --------------------------------


@pytest.mark.parametrize(
    "line, warns",
    [
        ("src/feet_to_inches.cpp:12:5: warning: unused variable 'x'", True),
        ("CMake Warning (dev) at CMakeLists.txt:3:", True),
        ("3 WARNINGS generated.", True),
        ("ld: warning: creating DT_TEXTREL", True),
        ("-- Performing Test HAVE_WARNINGS_FLAG - Success", False),  # not a word of its own
        ("-- nowarnings here", False),
        ("-- warningless", False),
        ("[2/2] Linking CXX executable feet_to_inches", False),
    ],
)
def test_finds_a_warning_in_a_build_log(tmp_path: Path, line: str, warns: bool) -> None:
    log = tmp_path / "static-amd64.log"
    log.write_text(f"-- Configuring done\n{line}\n-- Build files written\n", encoding="utf-8")
    assert linux_static.warnings(log) == ([line] if warns else [])


@pytest.mark.needs("git")
def test_names_each_failed_build_and_each_warning_after_all_have_run(
    tree_copy: TreeCopy, tmp_path: Path
) -> None:
    tree = tree_copy("tree")
    path = standins(tmp_path / "bin", "cmake")
    done = run(
        tree, "packaging/linux-static", str(tmp_path / "dist"), "arm64", "amd64", "i386", env=path
    )
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines() == [
        "CMake Error: no compiler for static-arm64",
        "linux-static: the arm64 build failed; its log: build/static-arm64.log",
        "CMake Warning: static-i386 is a stand-in",
        "linux-static: the i386 build printed the warnings above; its log: build/static-i386.log",
    ]
    # amd64's build ran to its end, though arm64's had failed.
    assert "-- Configuring done (static-amd64)" in (tree / "build/static-amd64.log").read_text()
    assert list((tmp_path / "dist").iterdir()) == []


# --- The tarball's bytes -----------------------------------------------------


def lay_out(folder: Path, mode: int, mtime: int, order: list[str]) -> Path:
    """The tarball's folder, its files written in ORDER, all with MODE (the
    program with its x bits) and MTIME, as a builder's umask and clock leave them."""
    files = {
        "feet_to_inches": b"\x7fELF a program",
        "man/feet_to_inches.1": b".Dd a man page\n",
        "README.md": b"# the README\n",
        "LICENSE": b"the license\n",
        "THIRD-PARTY-LICENSES": b"the runtime's licenses\n",
    }
    (folder / "man").mkdir(parents=True)
    for name in order:
        (folder / name).write_bytes(files[name])
    for path in folder.rglob("*"):
        path.chmod(mode | (0o111 if path.is_dir() or path.name == "feet_to_inches" else 0))
        os.utime(path, (mtime, mtime))
    return folder


def test_packs_the_same_bytes_whatever_the_builder(tmp_path: Path) -> None:
    one = lay_out(
        tmp_path / "a" / NAME,
        0o600,
        1000,
        ["feet_to_inches", "LICENSE", "README.md", "THIRD-PARTY-LICENSES", "man/feet_to_inches.1"],
    )
    two = lay_out(
        tmp_path / "b" / NAME,
        0o6666,
        2**31,
        ["man/feet_to_inches.1", "THIRD-PARTY-LICENSES", "README.md", "LICENSE", "feet_to_inches"],
    )
    two.chmod(0o2777)
    tarballs = []
    for folder in one, two:
        tarball = folder.parent / f"{NAME}.tar.gz"
        linux_static.pack(folder, tarball, EPOCH, tmp_path)
        tarballs.append(tarball.read_bytes())
        # The modes, owners and times that check-linux-static wants.
        check.check_entries(tarball, NAME, EPOCH)
    assert tarballs[0] == tarballs[1]
    # gzip's header: deflate, no name, no time, the most compression (-9), Unix.
    assert tarballs[0][:10] == b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03"


# --- What check-linux-static finds -------------------------------------------


def member(
    name: str, data: bytes = b"", mode: int = 0o644, kind: bytes = tarfile.REGTYPE
) -> tarfile.TarInfo:
    info = tarfile.TarInfo(f"{NAME}/{name}".rstrip("/"))
    info.type, info.mode, info.mtime, info.size = kind, mode, EPOCH, len(data)
    return info


def right_members() -> list[tuple[tarfile.TarInfo, bytes]]:
    """A right tarball's entries, in order, the tree's files among them."""
    files = {name: (ROOT / name).read_bytes() for name in check.FROM_THE_TREE}
    files |= {"THIRD-PARTY-LICENSES": b"licenses\n", "feet_to_inches": b"\x7fELF"}
    entries = []
    for name, mode in check.ENTRIES.items():
        if mode.startswith("d"):
            entries.append((member(name, mode=0o755, kind=tarfile.DIRTYPE), b""))
        else:
            mode_bits = 0o755 if name == "feet_to_inches" else 0o644
            entries.append((member(name, files[name], mode_bits), files[name]))
    return entries


def write_tarball(path: Path, entries: list[tuple[tarfile.TarInfo, bytes]]) -> Path:
    with tarfile.open(path, "w:gz", format=tarfile.USTAR_FORMAT) as archive:
        for info, data in entries:
            archive.addfile(info, io.BytesIO(data) if info.isfile() else None)
    return path


Change = Callable[[list[tuple[tarfile.TarInfo, bytes]]], None]


def set_on(name: str, **values: object) -> Change:
    def change(entries: list[tuple[tarfile.TarInfo, bytes]]) -> None:
        for info, _ in entries:
            if info.name == f"{NAME}/{name}".rstrip("/"):
                for key, value in values.items():
                    setattr(info, key, value)

    return change


def swap(entries: list[tuple[tarfile.TarInfo, bytes]]) -> None:
    entries[1], entries[2] = entries[2], entries[1]


def add_one(entries: list[tuple[tarfile.TarInfo, bytes]]) -> None:
    entries.append((member("notes.txt", b"x"), b"x"))


def link_program(entries: list[tuple[tarfile.TarInfo, bytes]]) -> None:
    link = member("feet_to_inches", mode=0o755, kind=tarfile.SYMTYPE)
    link.linkname = "/bin/true"
    entries[4] = (link, b"")


T = "2026-12-20 06:00:00"  # EPOCH, as tar -tv --full-time shows it in UTC


@pytest.mark.parametrize(
    "change, shown",
    [
        (set_on("README.md", mode=0o664), f"-rw-rw-r-- 0/0 {T} {NAME}/README.md"),
        (set_on("feet_to_inches", mode=0o644), f"-rw-r--r-- 0/0 {T} {NAME}/feet_to_inches"),
        (set_on("feet_to_inches", mode=0o4755), f"-rwsr-xr-x 0/0 {T} {NAME}/feet_to_inches"),
        (set_on("man", mode=0o700), f"drwx------ 0/0 {T} {NAME}/man/"),
        (set_on("LICENSE", uid=1000), f"-rw-r--r-- 1000/0 {T} {NAME}/LICENSE"),
        (set_on("", gid=100), f"drwxr-xr-x 0/100 {T} {NAME}/"),
        (
            set_on("man/feet_to_inches.1", mtime=EPOCH + 1),
            f"-rw-r--r-- 0/0 2026-12-20 06:00:01 {NAME}/man/feet_to_inches.1",
        ),
        (
            set_on("THIRD-PARTY-LICENSES", mtime=0),
            f"-rw-r--r-- 0/0 1970-01-01 00:00:00 {NAME}/THIRD-PARTY-LICENSES",
        ),
        (swap, f"{NAME}/README.md\n-rw-r--r-- 0/0 {T} {NAME}/LICENSE"),
        (add_one, f"-rw-r--r-- 0/0 {T} {NAME}/notes.txt"),
        (link_program, f"lrwxr-xr-x 0/0 {T} {NAME}/feet_to_inches"),
    ],
    ids=[
        "group-writable",
        "program-not-executable",
        "setuid",
        "private-folder",
        "owner",
        "group",
        "a-second-late",
        "no-time",
        "order",
        "one-more",
        "program-a-link",
    ],
)
def test_names_an_entry_with_a_wrong_mode_owner_or_time(
    tmp_path: Path, change: Change, shown: str
) -> None:
    assert check.stamp(EPOCH) == T
    entries = right_members()
    check.check_entries(write_tarball(tmp_path / "right.tar.gz", entries), NAME, EPOCH)
    change(entries)
    tarball = write_tarball(tmp_path / "wrong.tar.gz", entries)
    with pytest.raises(check.Fault) as fault:
        check.check_entries(tarball, NAME, EPOCH)
    said = str(fault.value)
    assert said.startswith(f"{tarball} lists\n")
    listing, wanted = said.split("\nrather than\n")
    assert shown in listing and shown not in wanted


HOLDS = "{tarball} holds\n"  # then what it holds, and what it should


def unpacked(fresh: Path) -> Path:
    """An unpacked tarball as it should be, the tree's files in it."""
    folder = fresh / NAME
    (folder / "man").mkdir(parents=True)
    for name in check.FROM_THE_TREE:
        shutil.copyfile(ROOT / name, folder / name)
    (folder / "feet_to_inches").write_bytes(b"\x7fELF")
    (folder / "THIRD-PARTY-LICENSES").write_text("licenses\n")
    return folder


@pytest.mark.parametrize(
    "change, said",
    [
        (lambda f: (f / "man/feet_to_inches.1").unlink(), HOLDS),
        (lambda f: (f / "notes.txt").write_text("x"), HOLDS),
        (lambda f: (f.parent / "other").mkdir(), HOLDS),
        (lambda f: (f / "man" / "feet_to_inches.1.gz").write_text("x"), HOLDS),
        (
            lambda f: (f / "README.md").write_text("# another README\n"),
            "{tarball}: README.md is not the tree's",
        ),
        (lambda f: (f / "LICENSE").write_bytes(b""), "{tarball}: LICENSE is not the tree's"),
        (
            lambda f: (f / "man/feet_to_inches.1").write_bytes(
                (ROOT / "man/feet_to_inches.1").read_bytes() + b"\n"
            ),
            "{tarball}: man/feet_to_inches.1 is not the tree's",
        ),
    ],
    ids=[
        "no-man-page",
        "one-more",
        "two-folders",
        "one-more-in-man",
        "readme",
        "empty-license",
        "man-page",
    ],
)
def test_names_what_the_unpacked_tarball_holds_wrongly(
    tmp_path: Path, change: Callable[[Path], object], said: str
) -> None:
    tarball = tmp_path / "t.tar.gz"
    folder = unpacked(tmp_path / "fresh")
    check.check_contents(tmp_path / "fresh", NAME, tarball)
    change(folder)
    with pytest.raises(check.Fault) as fault:
        check.check_contents(tmp_path / "fresh", NAME, tarball)
    assert str(fault.value).startswith(said.format(tarball=tarball))


PIE = (
    "ELF 64-bit LSB pie executable, x86-64, version 1 (GNU/Linux), static-pie linked,"
    " BuildID[sha1]=f286, for GNU/Linux 3.2.0, not stripped"
)
PLAIN = (
    "ELF 32-bit LSB executable, ARM, EABI5 version 1 (GNU/Linux), statically linked,"
    " BuildID[sha1]=1b18, for GNU/Linux 3.2.0, not stripped"
)
DYNAMIC = (
    "ELF 64-bit LSB pie executable, x86-64, version 1 (SYSV), dynamically linked,"
    " interpreter /lib64/ld-linux-x86-64.so.2, for GNU/Linux 3.2.0, stripped"
)


@pytest.mark.parametrize(
    "description, kind, static_as_said",
    [
        (PIE, "pie", True),
        (PLAIN, "plain", True),
        (PIE, "plain", False),
        (PLAIN, "pie", False),
        (DYNAMIC, "pie", False),
        (DYNAMIC.replace("dynamically linked", "static-pie linked"), "pie", False),
        ("POSIX shell script, ASCII text executable", "plain", False),
    ],
    ids=["pie", "plain", "pie-for-plain", "plain-for-pie", "dynamic", "with-interpreter", "script"],
)
def test_tells_a_static_program_of_its_kind(
    description: str, kind: str, static_as_said: bool
) -> None:
    assert check.static_fault(description, kind) is not static_as_said


@pytest.mark.needs("git")
def test_names_every_faulty_tarball_and_what_is_wrong_with_each(
    tree_copy: TreeCopy, tmp_path: Path
) -> None:
    tree = tree_copy("tree")
    dist = tmp_path / "dist"
    dist.mkdir()
    done = run(tree, "packaging/check-linux-static", str(dist), "amd64")
    assert (done.returncode, done.stdout) == (1, "")
    assert (
        done.stderr == "check-linux-static: no suite; build it with cmake --workflow --preset dev\n"
    )

    # A suite that would fail anything it ran on: nothing gets that far.
    suite = tree / check.SUITE
    suite.parent.mkdir(parents=True)
    suite.symlink_to(shutil.which("false") or "/bin/false")
    # The tarballs it looks for are named by the copy's own version.
    facts = project.read(tree)
    entries = right_members()
    set_on("README.md", uid=1000)(entries)
    top = facts.static_tarball("arm64").removesuffix(".tar.gz")
    for info, _ in entries:
        info.name = info.name.replace(NAME, top)
    write_tarball(dist / facts.static_tarball("arm64"), entries)
    done = run(tree, "packaging/check-linux-static", str(dist), "amd64", "arm64")
    assert done.returncode == 1
    assert done.stderr == "check-linux-static: failed for amd64 arm64\n"
    amd64, arm64 = done.stdout.split("\ncheck-linux-static: arm64\n")
    missing = dist / facts.static_tarball("amd64")
    assert amd64 == f"\ncheck-linux-static: amd64\ncheck-linux-static: {missing} is missing\n"
    assert f"-rw-r--r-- 1000/0 {T} " in arm64.split("rather than")[0]


# --- Where with-toolchain runs a command -------------------------------------


@pytest.mark.parametrize(
    "words, said",
    [
        ([], "usage: packaging/with-toolchain ARCH COMMAND...\n"),
        (["amd64"], "usage: packaging/with-toolchain ARCH COMMAND...\n"),
        (["sparc64", "true"], "with-toolchain: no platform 'sparc64' in packaging/platforms\n"),
    ],
)
def test_with_toolchain_refuses(words: list[str], said: str) -> None:
    done = run(ROOT, "packaging/with-toolchain", *words)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", said)


@pytest.mark.parametrize(
    "words, status, said",
    [
        # A path relative to the top of the tree: it runs from there.
        (["ls", "packaging/with-toolchain"], 0, "packaging/with-toolchain\n"),
        (["false"], 1, ""),
        (["ls", "no such file"], 2, ""),
        (["no-such-program"], 127, ""),
    ],
)
def test_with_toolchain_runs_here_from_the_top_of_the_tree(
    tmp_path: Path, words: list[str], status: int, said: str
) -> None:
    here = next(row.name for row in platforms.read() if platforms.builds_here(row))
    done = subprocess.run(
        [str(ROOT / "packaging" / "with-toolchain"), here, *words],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert (done.returncode, done.stdout) == (status, said)


@pytest.mark.parametrize("epoch", ["1797746400", None])
@pytest.mark.parametrize(
    "triplet, gcc, package, release",
    [
        ("loongarch64-linux-gnu", 13, "g++-loongarch64-linux-gnu", "trixie"),
        ("x86_64-linux-gnu", 12, "g++-x86-64-linux-gnu", "bookworm"),
    ],
)
def test_with_toolchain_elsewhere_is_the_testbed_of_the_compilers_debian(
    table: Path, epoch: str | None, triplet: str, gcc: int, package: str, release: str
) -> None:
    table.write_text(f"{table.read_text()}x {triplet} q pie - static {gcc}\n", encoding="utf-8")
    (row,) = platforms.read(table)
    there = with_toolchain.where(row, ["packaging/linux-static", "out dir", "x"], epoch, here=False)
    setup = ["sh", "/work/releng/lib/testbed-toolchain.sh"]
    assert there.words[:3] == [str(ROOT / "packaging" / "debian-qa"), "run", str(ROOT)]
    assert there.words[3:5] == setup
    assert package in there.words[5].split() and "qemu-user" in there.words[5].split()
    time = [f"SOURCE_DATE_EPOCH={epoch}"] if epoch else []
    assert there.words[6:] == ["env", *time, "packaging/linux-static", "out dir", "x"]
    assert there.env == {"DEBIAN_QA_RELEASE": release}


@pytest.mark.parametrize("missing", [None, "g++-loongarch64-linux-gnu"])
def test_the_testbed_runs_the_command_only_once_all_is_installed(
    tmp_path: Path, missing: str | None
) -> None:
    log = tmp_path / "apt.log"
    env = {**environment(), **standins(tmp_path / "bin", "apt-get"), "STANDIN_LOG": str(log)}
    env.update({"STANDIN_MISSING": missing} if missing else {})
    done = subprocess.run(
        ["sh", str(ROOT / with_toolchain.SETUP), "cmake g++-loongarch64-linux-gnu", "pwd"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
    )
    assert log.read_text().splitlines() == [
        "update -q",
        "install -y -q --no-install-recommends cmake g++-loongarch64-linux-gnu",
    ]
    if missing:
        assert (done.returncode, done.stdout) == (1, "")
        assert f"E: Unable to locate package {missing}" in done.stderr
    else:
        # From the top of the tree, with nothing of apt's said.
        assert (done.returncode, done.stdout, done.stderr) == (0, f"{ROOT}\n", "")
