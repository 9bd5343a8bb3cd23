"""A release by the release's own machinery (releng.make.release), but with
steps that take no time, for test_release.py to fail, interrupt and publish.

  release.py CASE DIST [FROM]
    good, publish FROM   publishes the files in FROM but the keyring package
                         (good runs a step first)
    signed FROM          publishes them with their apt repository, signed, by
                         the key of the settings
    sign_fails FROM      publishes them signed by a key the settings' home lacks
    failing, middle, second_command, lingering
                         the step of that name after one that succeeds
    full, unopenable     a step whose log cannot be written
  release.py lock FILE
    holds the release's lock FILE, says so in FILE.held, and sleeps

DIST's logs go in DIST-logs; DIST.scratch names the scratch folder, and
DIST.pids is the lingering step's, written once all its processes are up.
"""

import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path[0] = str(Path(__file__).resolve().parents[3])

from releng.lib import lock, platforms, project, signing, steps  # noqa: E402
from releng.make import release, apt_repository, rpm  # noqa: E402

HERE = Path(__file__).parent
FACTS = project.Facts(Path("/"), "feet-to-inches", "1.0.0", "1.0.0", 0)
STEPS: dict[str, list[list[str]]] = {
    "made": [["echo", "made it"]],
    "failing": [[str(HERE / "failing.sh"), "3"]],
    "middle": [[str(HERE / "failing.sh"), "1"]],
    # A step's later command does not run once one before it failed.
    "second_command": [["echo", "compiling"], ["false"], ["echo", "went on with reading"]],
    "chatty": [["seq", "1", "100000"]],
    "quiet": [["true"]],
    "after": [["echo", "made it"]],
}


def main() -> int:
    case, where = sys.argv[1], Path(sys.argv[2])
    if case == "lock":
        held = lock.Lock(where, Path(tempfile.gettempdir()))
        held.take([])
        Path(f"{where}.held").touch()
        time.sleep(300)
        return 0
    dist, logs = where, Path(f"{where}-logs")
    dist.mkdir(parents=True, exist_ok=True)
    logs.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix="release."))
    Path(f"{dist}.scratch").write_text(str(scratch))
    runner = steps.Runner(logs, scratch, release.say)
    STEPS["lingering"] = [[str(HERE / "lingering.sh"), f"{dist}.pids"]]

    def step(name: str) -> None:
        runner.run(name, *STEPS[name])

    def build() -> None:
        if case in ("good", "failing", "middle", "second_command", "lingering"):
            step("made")
        if case == "full":
            os.symlink("/dev/full", logs / "chatty.log")
            step("chatty")
        elif case == "unopenable":
            (logs / "quiet.log").mkdir()
            step("quiet")
        elif case not in ("good", "publish", "signed", "sign_fails"):
            step(case)

    def sign(sums: Path, releases: list[Path]) -> Path:
        chosen, refused = signing.settings(os.environ, scratch)
        if case == "sign_fails":
            chosen = signing.Settings(Path(os.environ[signing.HOME]), "0" * 40)
        assert chosen is not None, refused
        return signing.sign(runner, chosen, sums, releases)

    def staged(signed: bool) -> Path:
        """FROM's files as a release of that kind stages them."""
        stage = scratch / "stage"
        shutil.copytree(sys.argv[3], stage)
        if not signed:
            (stage / FACTS.keyring).unlink()
        else:
            rows = platforms.read()
            debs = [stage / name for name in apt_repository.wanted_debs(FACTS, rows)]
            apt_repository.make(debs, stage / "apt", FACTS, rows)
            rpms = [stage / name for name in rpm.wanted_rpms(FACTS, rows)]
            rpm.make(rpms, stage / release.RPM_REPOSITORY, FACTS, signing.PUBLIC_KEY)
        return stage

    def publish() -> list[str]:
        said = []
        if case in ("good", "publish"):
            said = release.publish(staged(False), FACTS, dist)
        elif case in ("signed", "sign_fails"):
            # The settings' key stands for the committed one.
            home, fingerprint = Path(os.environ[signing.HOME]), os.environ[signing.KEY]
            public = signing.export(home, fingerprint, scratch / "public.pgp")
            said = release.publish(staged(True), FACTS, dist, sign, public)
        step("after")
        return said

    return release.carry_out(runner, build, publish)


sys.exit(main())
