"""What Debian's QA runs on every package, each in a clean Debian; the
release's cross builds; and the testbeds they run in (packaging/debian-qa).

Settings, from the environment:
  DEBIAN_QA_RELEASE       the Debian that sbuild, autopkgtest, piuparts,
                          testbed and run use: bookworm (12, the default),
                          trixie (13) or sid (unstable)
  DEBIAN_MIRROR           Debian's archive for the testbed
                          (default http://deb.debian.org/debian)
  DEBIAN_SECURITY_MIRROR  its security archive
                          (default http://deb.debian.org/debian-security)
  DEBIAN_QA_CACHE         the testbeds' folder (default
                          /var/cache/feet-to-inches for root, else
                          ${XDG_CACHE_HOME:-~/.cache}/feet-to-inches)

The testbed keeps the mirrors it was made with, and sbuild and autopkgtest
bring it up to date from them each run; after changing a mirror, run
testbed. Runs may share the cache: each tarball's lock lets one run make or
replace it while no other uses it, and the new one takes the old one's name
only when whole. A tarball whose SHA-256 is no longer the one recorded when
it was made is made again. INT, TERM or HUP stops every build that was
started and exits 130, 143 or 129.
"""

from __future__ import annotations

import argparse
import os
import pwd
import re
import shutil
import subprocess
import sys
from pathlib import Path

from releng.debian.stages import BUILD_PATH, LINTIAN_RELEASE, QA, blhc
from releng.debian.testbeds import CROSS_RESOLVER, Cache, Failed, Settings
from releng.lib import ROOT, needs, platforms, steps

OUT = ROOT / "build" / "debian-qa"
STAGES = {
    "source": "the source package, in build/debian-qa/source: in a clone, of the files git"
    " tracks; in a tree without .git (an unpacked source tarball), of all its files but"
    " build/ and the leftovers of dpkg-buildpackage that .gitignore lists",
    "sbuild": "builds it from its Build-Depends alone, the suite included",
    "lintian": "fails on any tag for the .dsc, the source .changes and sbuild's .changes and"
    " .deb, from Debian 13's lintian in its testbed, whatever the release",
    "autopkgtest": "debian/tests against DEB, by default the .deb that sbuild made",
    "all": "(the default) source, sbuild, lintian, autopkgtest",
    "piuparts": "as root: DEB (by default sbuild's) installs, removes and purges cleanly in"
    " the release's testbed",
    "cross": "the .deb and its dbgsym for each ARCH (by default every .deb architecture of"
    " packaging/platforms but this machine's), cross-built side by side by sbuild --host,"
    " without the suite, into OUTDIR; each in the oldest Debian that has it, whatever"
    " DEBIAN_QA_RELEASE says, so that its .deb installs on each, in that Debian's cross"
    " testbed for ARCH",
    "cross-testbeds": "makes each ARCH's cross testbed (by default every one that cross"
    " builds) that is missing, damaged, or made from what has changed since; cross makes"
    " them too",
    "testbed": "(re)makes the release's tarball that sbuild, autopkgtest, piuparts and run"
    " unpack; the other stages make it when it is missing or damaged",
    "needs": "prints one line for each thing STAGE (default all) needs and lacks, and exits 1"
    " if there is any; every stage checks this first",
    "setup-ids": "as root: gives USER (default the one who ran sudo, else root) the"
    " subordinate uid and gid range that sbuild and autopkgtest need; nothing else here"
    " changes /etc/subuid or /etc/subgid",
    "lint": "fails if one run of the lintian stage's lintian finds any tag in the FILEs"
    " (.debs, .dsc, .changes)",
    "run": "COMMAND, as root, in a throwaway copy of the release's testbed, with DIR at"
    " /work: what it writes there stays in DIR",
    "blhc": "fails if blhc finds a compiler line in a build log that lacks a hardening flag;"
    " sbuild and cross run it on their logs",
}
# The stages that `needs` answers for: those that run something.
NEEDS_STAGES = tuple(name for name in STAGES if name not in ("needs", "setup-ids", "lint", "blhc"))
SUBORDINATE = ("getsubids", "newuidmap", "newgidmap")
IN_TESTBED = (*SUBORDINATE, "unshare", "mountpoint")
# What each stage runs, beyond what makes the source package, and the
# releases whose testbeds it unpacks (RELEASE: DEBIAN_QA_RELEASE's).
RELEASE = ""
NEEDED: dict[str, tuple[tuple[str, ...], tuple[str, ...]]] = {
    "sbuild": ((*SUBORDINATE, "sbuild", "blhc"), (RELEASE,)),
    "lintian": (IN_TESTBED, (LINTIAN_RELEASE,)),
    "lint": ((*IN_TESTBED, "dcmd"), (LINTIAN_RELEASE,)),
    "autopkgtest": ((*SUBORDINATE, "autopkgtest"), (RELEASE,)),
    "all": ((*IN_TESTBED, "sbuild", "blhc", "autopkgtest"), (RELEASE, LINTIAN_RELEASE)),
    "piuparts": (("piuparts",), (RELEASE,)),
    "cross": ((*SUBORDINATE, "blhc", "dpkg-architecture"), (RELEASE,)),
    "cross-testbeds": (SUBORDINATE, ()),
    "testbed": (SUBORDINATE, ()),
    "run": (IN_TESTBED, (RELEASE,)),
}


def arguments(parser: argparse.ArgumentParser) -> None:
    stages = parser.add_subparsers(dest="stage", metavar="STAGE")
    for name, what in STAGES.items():
        stage = stages.add_parser(name, help=what, description=what)
        if name in ("autopkgtest", "piuparts"):
            stage.add_argument("deb", nargs="?", type=Path, metavar="DEB")
        elif name == "cross":
            stage.add_argument("outdir", type=Path, metavar="OUTDIR")
        elif name == "needs":
            stage.add_argument("needed", nargs="?", default="all", choices=NEEDS_STAGES)
        elif name == "setup-ids":
            stage.add_argument("user", nargs="?", metavar="USER")
        elif name in ("blhc", "lint"):
            stage.add_argument("files", nargs="+", type=Path, metavar="FILE")
        elif name == "run":
            stage.add_argument("folder", type=Path, metavar="DIR")
            stage.add_argument("command", nargs=argparse.REMAINDER, metavar="COMMAND")
        if name in ("cross", "cross-testbeds"):
            stage.add_argument("hosts", nargs="*", metavar="ARCH")


def say(text: str) -> None:
    print(f"debian-qa: {text}", file=sys.stderr, flush=True)


def main(args: argparse.Namespace) -> int:
    background = steps.Background()
    cache = None
    try:
        settings = Settings.of(dict(os.environ), needs.native_architecture())
        cache = Cache(settings, background, say, logs=OUT / "cross-testbeds")
        with steps.interrupts_end(background):
            return _stage(args.stage or "all", args, cache)
    except steps.Interrupted as interrupted:
        stopped = ", ".join(interrupted.during)
        say(f"interrupted; stopped {stopped}" if stopped else "interrupted")
        return interrupted.status
    except Failed as failed:
        say(str(failed))
        return 1
    finally:
        if cache is not None:
            cache.clean_up()


def _stage(stage: str, args: argparse.Namespace, cache: Cache) -> int:
    if stage == "needs":
        missing = lacks(args.needed, cache)
        print("\n".join(missing), end="\n" if missing else "")
        return 1 if missing else 0
    if stage == "setup-ids":
        setup_ids(args.user)
        return 0
    if stage == "blhc":
        if not shutil.which("blhc"):
            raise Failed("blhc is missing (apt-get install blhc)")
        return 0 if blhc([file.absolute() for file in args.files], say) else 1
    if stage == "run" and not args.command:
        raise Failed("run takes a folder, then a command")
    missing = lacks(stage, cache)
    if missing:
        print("\n".join(missing), file=sys.stderr, flush=True)
        return 1
    qa = QA(cache, OUT)
    OUT.mkdir(parents=True, exist_ok=True)
    if stage == "run":
        folder = args.folder.absolute()
        if not folder.is_dir():
            raise Failed(f"{folder}: no such folder")
        return cache.run(cache.settings.release, folder.resolve(), args.command)
    if stage == "lint":
        qa.lint_files([file.absolute() for file in args.files])
    elif stage == "testbed":
        cache.remake(cache.settings.release)
    elif stage == "cross-testbeds":
        cache.use_cross(args.hosts or cache.cross_hosts())
    else:
        qa.built.mkdir(parents=True, exist_ok=True)
        qa.source()
    if stage == "cross":
        qa.cross(args.outdir.absolute(), args.hosts)
    if stage in ("sbuild", "all"):
        qa.sbuild()
    if stage in ("lintian", "all"):
        qa.lintian()
    if stage in ("autopkgtest", "all"):
        qa.autopkgtest(args.deb.absolute() if stage == "autopkgtest" and args.deb else None)
    if stage == "piuparts":
        qa.piuparts(args.deb.absolute() if args.deb else None)
    return 0


def lacks(stage: str, cache: Cache) -> list[str]:
    """One line for each thing the stage needs and lacks."""
    runs, unpacks = NEEDED.get(stage, ((), ()))
    lines = [
        f"debian-qa needs the Python module {module} (apt-get install {package})"
        for module, package in needs.missing_modules(["debian"])
    ]
    # The source package's, then what the stage runs; mmdebstrap while a
    # testbed that it unpacks is missing.
    tools = ["dpkg-buildpackage", "dpkg-source", "git", *runs]
    build_tools = ["sbuild", "newuidmap", "newgidmap"] if stage == "cross" else []
    made = [cache.tarball(release or cache.settings.release) for release in unpacks]
    if stage in ("cross", "cross-testbeds"):
        for host in cache.cross_hosts():
            made += [cache.tarball(platforms.find(host).deb_release), cache.cross_tarball(host)]
        if not CROSS_RESOLVER.exists():
            lines.append(f"debian-qa needs {CROSS_RESOLVER} (apt-get install sbuild)")
    if stage == "testbed" or not all(tarball.exists() for tarball in made):
        tools.append("mmdebstrap")
    if stage == "piuparts" and os.geteuid() != 0:
        lines.append("debian-qa piuparts runs as root only, as piuparts does")
    for tool, package in needs.missing_tools(list(dict.fromkeys(tools))):
        lines.append(f"debian-qa needs {tool} (apt-get install {package})")
    for tool, package in needs.missing_tools(build_tools, path=BUILD_PATH):
        lines.append(
            f"debian-qa needs {tool} on PATH={BUILD_PATH}, which the cross builds use"
            f" (apt-get install {package})"
        )
    if stage == "source":
        return lines

    # Both sbuild and autopkgtest unpack the testbed as root of a user
    # namespace, which maps its ids onto the user's subordinate range.
    user = pwd.getpwuid(os.geteuid()).pw_name
    setup = "run packaging/debian-qa setup-ids"
    ask = setup if os.geteuid() == 0 else f"ask root to {setup} {user}"
    for kind in "uid", "gid":
        if shutil.which("getsubids") and not has_range(user, kind):
            lines.append(
                f"debian-qa needs a subordinate {kind} range for {user} (/etc/sub{kind}): {ask}"
            )
    # The nearest folder that is there must take the cache, or be it, and its locks too.
    folder = next(above for above in [cache.folder, *cache.folder.parents] if above.exists())
    locks = cache.folder.glob("*.lock")
    if not (folder.is_dir() and os.access(folder, os.W_OK | os.X_OK)) or any(
        not os.access(lock, os.W_OK) for lock in locks
    ):
        lines.append(
            f"debian-qa needs write access to {cache.folder}, the testbed's folder:"
            " set DEBIAN_QA_CACHE to one you can write"
        )
    return lines


def has_range(user: str, kind: str) -> bool:
    option = [] if kind == "uid" else ["-g"]
    found = subprocess.run(["getsubids", *option, user], capture_output=True, text=True)
    return found.returncode == 0 and bool(found.stdout.strip())


def setup_ids(user: str | None) -> None:
    user = user or os.environ.get("SUDO_USER") or pwd.getpwuid(os.geteuid()).pw_name
    if os.geteuid() != 0:
        raise Failed(
            "setup-ids changes /etc/subuid and /etc/subgid: run it as root"
            f" (sudo packaging/debian-qa setup-ids {user})"
        )
    try:
        pwd.getpwnam(user)
    except KeyError:
        raise Failed(f"there is no user {user}") from None
    for kind in "uid", "gid":
        if has_range(user, kind):
            say(f"{user} has a subordinate {kind} range already")
            continue
        # After every range already given, so that none overlaps.
        first = end_of_ranges(Path(f"/etc/sub{kind}"))
        subprocess.run(
            ["usermod", f"--add-sub{kind}s", f"{first}-{first + 65535}", "--", user], check=True
        )
        say(f"added {first}-{first + 65535} for {user} to /etc/sub{kind}")


def end_of_ranges(path: Path) -> int:
    """Where the ranges given in /etc/subuid or /etc/subgid end, or where a first one starts."""
    text = path.read_text(encoding="utf-8") if path.exists() else ""
    # Each line's user, first id and count, and fields after them if any.
    ranges = re.findall(r"^[^:\n]*:([0-9]+):([0-9]+)(?=:|$)", text, re.MULTILINE)
    return max([100000, *(int(first) + int(count) for first, count in ranges)])
