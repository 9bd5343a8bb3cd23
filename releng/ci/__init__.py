"""CI's stages, or those named (.ci/run).

CI builds and checks every way, each stage after installing what it needs:

  .ci/run             every stage, in order
  .ci/run --list      the stages, one a line
  .ci/run STAGE...    just those stages, in the order given

Each step of a stage says how long it took, so that where the time goes is
in the log. Builds fail on any warning: the compilers' and CMake's are errors
already (CMakePresets.json); the output of every configure, build and package
step is searched for the word too, for the tools that cannot make theirs
errors (the linker, CMake's message(WARNING), CPack). Tests' output is not
searched: it may name a warning without being one.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from functools import partial
from pathlib import Path
from typing import TextIO

from releng.lib import ROOT, needs, project, steps

SUITE = Path("build/dev/tests/feet_to_inches_tests")
WARNING = re.compile(r"(^|[^A-Za-z0-9_])warnings?([^A-Za-z0-9_]|$)", re.IGNORECASE)


# The documents that tell history, which the checks of today's tree leave as they were.
HISTORY = ("NEWS.md", "debian/changelog")


class Failed(RuntimeError):
    """A stage's failure, in the words that end it."""


def say(text: str) -> None:
    print(f"ci: {text}", flush=True)


def run(
    *words: str | Path,
    env: dict[str, str] | None = None,
    cwd: Path | None = None,
    log: TextIO | None = None,
    warnings: bool = False,
) -> None:
    """Runs a command, its output shown as it comes or written to LOG; fails
    if it fails, or, for a build step (WARNINGS), if its output names a warning."""
    command = [str(word) for word in words]
    shown = sys.stdout if log is None else log
    shown.flush()
    found = []
    # A build step's output passes through here to be searched; any other's goes straight on.
    out = subprocess.PIPE if warnings else log
    err = None if out is None else subprocess.STDOUT
    with subprocess.Popen(command, env=env, cwd=cwd, stdout=out, stderr=err) as process:
        for raw in process.stdout or []:
            line = raw.decode("utf-8", "replace")
            shown.write(line)
            if WARNING.search(line):
                found.append(line.rstrip("\n"))
    status = process.returncode
    shown.flush()
    if status != 0:
        raise Failed(f"'{' '.join(command)}' failed with status {status}")
    if found:
        print("\n".join(found), file=sys.stderr if log is None else log)
        raise Failed(f"'{' '.join(command)}' printed the warnings above")


def output(*words: str | Path, env: dict[str, str] | None = None) -> str:
    """What a command writes; fails as run() does."""
    done = subprocess.run([str(word) for word in words], env=env, capture_output=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr.decode("utf-8", "replace"))
        raise Failed(f"'{' '.join(map(str, words))}' failed with status {done.returncode}")
    return done.stdout.decode("utf-8", "replace")


def tracked(*patterns: str, root: Path = Path(".")) -> list[Path]:
    """The files that git tracks in the tree at ROOT, or those of PATTERNS."""
    listed = output("git", "-C", root, "ls-files", "-z", "--", *patterns)
    return [Path(name) for name in listed.split("\0") if name]


def build(preset: str) -> None:
    """Configures and builds a preset, failing on any warning."""
    run("cmake", "--preset", preset, warnings=True)
    run("cmake", "--build", "--preset", preset, warnings=True)


@contextmanager
def timed(what: str, done: str = "done") -> Iterator[None]:
    """Says how long WHAT took, if it ended well."""
    started = time.monotonic()
    yield
    say(f"{what} {done} in {time.monotonic() - started:.0f} s")


def machinery_tests(stage: str) -> None:
    """The release machinery's tests that run in this stage: the quick ones
    spread over the processors, the others' builds and testbeds already
    taking them all."""
    spread = ["-n", str(steps.usable_processors())] if stage == "test" else []
    run("/usr/bin/python3", "-m", "pytest", "-p", "no:cacheprovider", *spread, f"--stage={stage}")


def side_by_side(
    what: str, jobs: Sequence[tuple[str, Callable[[TextIO], None]]], logs: Path, at_once: int
) -> None:
    """Runs each job, at most AT_ONCE at a time, into a log of its own in
    LOGS, then shows each log with its time, and fails naming those that
    failed: WHAT they are."""
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir(parents=True)

    def one(job: tuple[str, Callable[[TextIO], None]]) -> tuple[bool, float]:
        name, work = job
        started = time.monotonic()
        with open(logs / f"{name}.log", "w") as log:
            try:
                work(log)
                return True, time.monotonic() - started
            except Failed as failed:
                log.write(f"ci: {failed}\n")
                return False, time.monotonic() - started

    for name, _ in jobs:
        say(f"{name}, its log {logs / name}.log")
    with ThreadPoolExecutor(max_workers=at_once) as pool:
        done = list(zip([name for name, _ in jobs], pool.map(one, jobs)))
    for name, (passed, seconds) in done:
        print(f"\nci: {name}, its log {logs / name}.log:", flush=True)
        print((logs / f"{name}.log").read_text(errors="replace"), end="", flush=True)
        say(f"{name} {'done' if passed else 'failed'} in {seconds:.0f} s")
    failed = [name for name, (passed, _) in done if not passed]
    if failed:
        raise Failed(f"{what} failed: {', '.join(failed)}; their logs are above")


# --- The stages, in the order they run. ---


def stage_format() -> None:
    sources = [*Path("src").glob("*.cpp"), *Path("tests").glob("*.[ch]pp")]
    bench = sorted(Path("bench").glob("*.c"))
    run("clang-format", "--dry-run", "--Werror", *sorted(sources), *bench)


def stage_lint() -> None:
    run(".ci/lint")


def stage_documents() -> None:
    from releng.ci import documents

    documents.stage()


def stage_test() -> None:
    build("dev")
    # The README's test command, which finds the build up to date: the suite.
    run("cmake", "--workflow", "--preset", "dev")
    # The machinery's quick tests, with what this stage installs for them.
    machinery_tests("test")


def stage_release() -> None:
    machinery_tests("release")
    build("release")
    build("release-static")
    build("dev")
    programs = "build/release/feet_to_inches", "build/release-static/feet_to_inches"
    for program in programs:
        run(SUITE, "--gtest_brief=1", program)
    run("packaging/check-hardening", *programs)
    # The C++ runtime is never loaded; the static build loads nothing.
    libraries = output("ldd", "build/release/feet_to_inches")
    print(libraries, end="")
    if any(not re.search(r"linux-vdso|libc\.so|ld-linux", line) for line in libraries.splitlines()):
        raise Failed("the release build loads more than the C library")
    if "INTERP" in output("readelf", "-lW", "build/release-static/feet_to_inches"):
        raise Failed("the release-static build is not static")
    shutil.rmtree("build/ci-install", ignore_errors=True)
    run("cmake", "--install", "build/release", "--prefix", "build/ci-install")
    for path, mode in ("bin/feet_to_inches", os.X_OK), ("share/man/man1/feet_to_inches.1", os.R_OK):
        if not os.access(Path("build/ci-install") / path, mode):
            raise Failed(f"the install tree lacks {path}")


def stage_clang() -> None:
    build("dev-clang")
    run("ctest", "--preset", "dev-clang")


def stage_coverage() -> None:
    build("coverage")
    run("ctest", "--preset", "coverage")
    # gcovr's figures, as the coverage test wrote them.
    log = Path("build/coverage/Testing/Temporary/LastTest.log").read_text(errors="replace")
    print(*re.findall(r"^(?:lines|functions|branches): .*$", log, re.MULTILINE), sep="\n")
    print(Path("build/coverage/coverage.txt").read_text(), end="")


def stage_windows() -> None:
    build("windows")
    run("cpack", "--preset", "windows", warnings=True)
    version = project.read().version  # project(VERSION), as CMake has just read it
    run("packaging/windows/check-exe", "build/windows/feet_to_inches.exe", version)
    build("wine")
    run("ctest", "--preset", "wine")
    run("tests/skipped.sh", "build/wine")
    # The machinery's tests that need the Windows compiler.
    machinery_tests("windows")


def stage_cross() -> None:
    build("dev")
    suite = f"-DFEET_TO_INCHES_NATIVE_SUITE={ROOT / SUITE}"

    # The preset of that name with build/dev's suite, run as the test presets run theirs.
    def cross(arch: str, log: TextIO) -> None:
        # The configure and build steps fail on a warning too.
        run("cmake", "--preset", arch, suite, log=log, warnings=True)
        run("cmake", "--build", f"build/{arch}", log=log, warnings=True)
        ctest = ["--output-on-failure", "--no-tests=error", "-j", "4"]
        run("ctest", "--test-dir", f"build/{arch}", *ctest, log=log)
        run("tests/skipped.sh", f"build/{arch}", log=log)
        run("packaging/check-arch", f"build/{arch}/feet_to_inches", arch, log=log)

    # Side by side, as many as there are processors; each log is shown when all have ended.
    builds = [(row.name, partial(cross, row.name)) for row in needs.cross_platforms()]
    side_by_side("these cross builds", builds, Path("build/ci-cross"), steps.usable_processors())


def stage_dist() -> None:
    from releng.ci import dist

    dist.stage()


def stage_debian() -> None:
    # The machinery's debian tests first: debian-qa's own handling, with stand-ins, in seconds.
    with timed("the machinery's debian tests"):
        machinery_tests("debian")
    # What Debian's QA runs on every package: the release's .deb is built on
    # Debian 12 and serves 12 and 13, so it is tested on both; Debian 13 and
    # unstable build it with their own compilers and suite; Debian 13's
    # lintian looks at all of it.
    facts = project.read()
    native = needs.native_architecture()
    deb = f"build/debian-qa/bookworm/sbuild/{facts.deb(native)}"
    qa = "packaging/debian-qa"
    for release, words in (
        ("bookworm", ["all"]),
        ("bookworm", ["piuparts"]),
        ("trixie", ["autopkgtest", deb]),
        ("trixie", ["piuparts", deb]),
        ("trixie", ["sbuild"]),
        ("sid", ["sbuild"]),
    ):
        with timed(f"debian-qa {words[0]} on {release}"):
            run(qa, *words, env={**os.environ, "DEBIAN_QA_RELEASE": release})


def stage_fresh() -> None:
    from releng.ci import fresh

    fresh.stage()


def stage_bench() -> None:
    # At a size that only shows the script works: nothing is judged here.
    run("bench/run", "--size", "1MiB", "--runs", "50", "--sweep-to", "16KiB")


# In needs.py's order, which is the order they run in, each its function above.
STAGES: dict[str, Callable[[], None]] = {name: globals()[f"stage_{name}"] for name in needs.STAGES}


def install_for(stage: str, updated: list[bool]) -> None:
    """Installs what a stage needs and the machine lacks; without root,
    names it and exits 2."""
    missing = needs.uninstalled(needs.stage_packages(stage))
    if not missing:
        return
    if os.geteuid() != 0:
        listed = " ".join(missing)
        print(
            f"ci: stage {stage} needs packages that this machine lacks: {listed}\n"
            "ci: install them, then run the stage again:\n"
            f"    sudo apt-get install --no-install-recommends {listed}",
            file=sys.stderr,
        )
        sys.exit(2)
    say(f"stage {stage}: installing {' '.join(missing)}")
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    # Another apt-get at work on the machine is waited for, not a failure.
    apt = ["apt-get", "-o", "DPkg::Lock::Timeout=900"]
    if not updated:
        run(*apt, "update", "-q", env=env)
        updated.append(True)
    run(*apt, "install", "-y", "-q", "--no-install-recommends", *missing, env=env)


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "words", nargs=argparse.REMAINDER, metavar="STAGE", help="a stage, or --list"
    )


def main(args: argparse.Namespace) -> int:
    # As given: releng/__main__.py hands them over past argparse, which takes --list for its own.
    words: list[str] = args.words
    if words[:1] == ["--list"]:
        if len(words) != 1:
            print(
                f"ci: --list takes no more words, not '{words[1]}'; .ci/run --list lists them",
                file=sys.stderr,
            )
            return 2
        print("\n".join(STAGES))
        return 0
    chosen = words or list(STAGES)
    for stage in chosen:
        if stage not in STAGES:
            print(f"ci: no stage '{stage}'; .ci/run --list lists them", file=sys.stderr)
            return 2
    os.chdir(ROOT)
    # What a stage or the tools it runs leave in TMPDIR goes with the run, passed or failed.
    with tempfile.TemporaryDirectory(prefix="ci.", ignore_cleanup_errors=True) as scratch:
        # sbuild unpacks its chroots under it as a subordinate id, which must pass through.
        os.chmod(scratch, 0o711)
        os.environ["TMPDIR"] = scratch
        started = time.monotonic()
        updated: list[bool] = []
        try:
            for stage in chosen:
                print(f"\nci: stage {stage}", flush=True)
                with timed(f"stage {stage}", "passed"):
                    install_for(stage, updated)
                    STAGES[stage]()
        except Failed as failure:
            print(f"ci: {failure}", file=sys.stderr, flush=True)
            return 1
    print(f"\nci: passed ({' '.join(chosen)}) in {time.monotonic() - started:.0f} s", flush=True)
    return 0
