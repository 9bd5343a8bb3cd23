"""CI's fresh stage: the README's "From source" lines, word for word, on a
fresh Debian 12.

The lines are the shell blocks of the README's "From source" paragraphs,
read from README.md each run, so that what the README says is what runs.
They run in turn, as a user types them, in HEAD's source tarball unpacked,
in a throwaway copy of mmdebstrap's minbase Debian 12 (made once into the
testbeds' cache), with Debian's archive at hand. The user there is root:
minbase has no sudo, so `sudo` is a stand-in that runs its words, and apt
is answered yes, as the user would answer. The first line that fails fails
the stage, named with its status and errors. The line that runs the
program is given 3 and a line end, and what it writes after the build's
output must be exactly the prompt and the result; a file name pattern on a
line must name one file.
"""

from __future__ import annotations

import glob
import os
import shutil
from pathlib import Path

from releng.ci import Failed, documents, run, texts
from releng.lib import ROOT, needs, project, steps

RELEASE = "bookworm"
VARIANT = "minbase"
HERE = Path(__file__).resolve().parent
# How the README's build command ends: by running what it built.
PROGRAM = "build/release/feet_to_inches"
INPUT = b"3\n"
TAIL = 20  # lines of a failing line's errors and output shown


def commands(readme: str) -> list[str]:
    """The README's From source lines, block after block."""
    return [command for block in documents.from_source(readme) for command in block]


def expected() -> bytes:
    """What the program writes given INPUT, in the words src/ gives it."""
    said = texts.read((ROOT / texts.SOURCE).read_text(encoding="utf-8"))
    return f"{said.prompt}36{said.unit}".encode()


def program_line(lines: list[str]) -> int:
    """The index of the line that runs the program it built."""
    for number, line in enumerate(lines):
        if line.split()[-1:] == [PROGRAM]:
            return number
    raise Failed(f"no line of README.md's From source ends by running {PROGRAM}")


def judge(lines: list[str], work: Path) -> None:
    """What the testbed's run left in WORK, line by line; a fault names its line."""
    out = work / "out"
    for number, line in enumerate(lines, 1):
        said = f"README.md's line `{line}`"
        status_file = out / f"{number}.status"
        if not status_file.exists():
            raise Failed(f"{said} was not run")
        status = status_file.read_text().strip()
        if status != "0":
            tails = [steps.tail(out / f"{number}.{kind}", TAIL) for kind in ("stdout", "stderr")]
            raise Failed(f"{said} failed with status {status}:\n" + "\n".join(tails[0] + tails[1]))
        if number - 1 == program_line(lines):
            written = (out / f"{number}.stdout").read_bytes().rpartition(b"\n")[2]
            if written != expected():
                raise Failed(f"{said} wrote {written!r} after the build, not {expected()!r}")
        for word in line.split():
            if any(mark in word for mark in "*?["):
                sources = [path for path in (work / "src").iterdir() if path.is_dir()]
                named = glob.glob(word, root_dir=sources[0]) if len(sources) == 1 else []
                if len(named) != 1:
                    raise Failed(f"{said}: {word} names {len(named)} files, not one: {named}")


def lay_out(work: Path, lines: list[str], facts: project.Facts) -> None:
    """The folder the testbed gets at /work: HEAD's source tarball, the
    lines, each a file of its own, the program's input and the script that
    runs them."""
    from releng.make.release import source_archive

    shutil.rmtree(work, ignore_errors=True)
    (work / "lines").mkdir(parents=True)
    archive = source_archive(ROOT, f"{facts.program}-{facts.version}/", work / "source.tar.gz")
    run(*archive.words, env={**os.environ, **archive.env})
    for number, line in enumerate(lines, 1):
        (work / "lines" / f"{number}.sh").write_text(f"{line}\n")
    (work / "input").write_bytes(INPUT)
    shutil.copy(HERE / "fresh-testbed.sh", work / "fresh-testbed.sh")


def say(text: str) -> None:
    print(f"fresh: {text}", flush=True)


def stage() -> None:
    from releng.debian.testbeds import Cache, Settings
    from releng.debian.testbeds import Failed as TestbedFailed

    lines = commands((ROOT / "README.md").read_text(encoding="utf-8"))
    fed = program_line(lines) + 1
    work = ROOT / "build" / "ci-fresh"
    lay_out(work, lines, project.read())
    background = steps.Background()
    try:
        settings = Settings.of(dict(os.environ), needs.native_architecture())
        cache = Cache(settings, background, say, logs=work)
        try:
            with steps.interrupts_end(background):
                status = cache.run(
                    RELEASE, work, ["sh", "/work/fresh-testbed.sh", str(fed)], variant=VARIANT
                )
        finally:
            cache.clean_up()
    except TestbedFailed as failed:
        raise Failed(str(failed)) from failed
    except steps.Interrupted as interrupted:
        raise Failed(f"interrupted ({interrupted.signal.name})") from interrupted
    if status != 0:
        raise Failed(f"the testbed's run of the lines failed with status {status}")
    judge(lines, work)
    say(f"README.md's {len(lines)} lines of From source passed on a fresh Debian 12")
