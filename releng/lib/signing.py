"""The project's OpenPGP key, and the release's signature of SHA256SUMS by it.

The promises it keeps:
- a release is signed by the key the tree commits alone, and only with
  settings that keep its secret the release user's: a home another user owns
  or others may read is refused, and so is a key the home lacks, expired, not
  for signing, or other than the committed one;
- what would keep it from signing unattended, so that its users' gpgv and sqv
  accept it (a passphrase, a key that cannot sign, a SHA-1 binding that
  Sequoia's policy refuses), is found by a test signature before the build;
- each signature is written whole with a release's mode, none if any fails;
- gpgv's and sqv's verdicts, as users run them, on each signature made;
- no agent or lock file of gpg's is left in the home after it ends.

The release signs SHA256SUMS into SHA256SUMS.asc, a detached armoured
signature, with the secret key that its settings name: RELEASE_GNUPGHOME,
the GnuPG home on the release machine that holds it (never in a clone), and
RELEASE_KEY, the key's fingerprint. check-release holds the signature
against the project's public key, packaging/keys/feet-to-inches.pgp, or the
one that CHECK_RELEASE_KEY names (CI's throwaway key), with gpgv and with
sqv: Debian 13's apt verifies with Sequoia's policy, which refuses what
gpgv still takes, such as a SHA-1 signature.

gpg runs with --batch, in the environment of a step and GNUPGHOME; an agent
that it starts in the home is ended once it is done.
"""

from __future__ import annotations

import os
import re
import shutil
import stat
import subprocess
import tempfile
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from releng.lib import ROOT, files, steps

HOME = "RELEASE_GNUPGHOME"
KEY = "RELEASE_KEY"
CHECK_KEY = "CHECK_RELEASE_KEY"
PUBLIC_KEY = ROOT / "packaging" / "keys" / "feet-to-inches.pgp"
SIGNATURE = "SHA256SUMS.asc"
# What signing runs, and what checking a signature runs.
TOOLS = ("gpg", "gpg-agent", "gpgconf", "gpg-connect-agent")
CHECKERS = ("gpgv", "sqv")
FINGERPRINT = re.compile(r"[0-9A-F]{40}")


@dataclass(frozen=True)
class Settings:
    """The GnuPG home that holds the secret key, and the key's fingerprint."""

    home: Path
    fingerprint: str


def environment(
    home: Path, tmpdir: Path, caller: Mapping[str, str] | None = None
) -> dict[str, str]:
    """gpg's environment: a step's, and the home."""
    return steps.clean_env(tmpdir, {"GNUPGHOME": str(home)}, caller)


def _gpg(*words: str | Path) -> list[str]:
    # No gpg.conf of the home's: what the release does is all said here.
    return ["gpg", "--batch", "--no-tty", "--no-options", *map(str, words)]


def agent_runs(env: Mapping[str, str]) -> bool:
    """Whether an agent answers in the home, asked without starting one."""
    asked = ["gpg-connect-agent", "--no-autostart", "GETINFO pid", "/bye"]
    return subprocess.run(asked, env=env, capture_output=True, text=True).stdout.startswith("D ")


@contextmanager
def agent_ended(env: Mapping[str, str]) -> Iterator[None]:
    """Within it, gpg may start an agent for the home; afterwards, one that
    did not run before is ended, however it ends. One that ran before is
    the release engineer's, and stays."""
    before = agent_runs(env)
    try:
        yield
    finally:
        if not before:
            subprocess.run(["gpgconf", "--kill", "all"], env=env, capture_output=True)
        stale_locks_removed(Path(env["GNUPGHOME"]))


def stale_locks_removed(home: Path) -> None:
    """gpg's lock files in HOME (each holding its pid and host) of a gpg no
    longer running here: one ended by a signal keeps them, and may have
    left its agent too, which a killed release's successor ends."""
    host = os.uname().nodename
    for path in [*home.rglob(".#lk*"), *home.rglob("*.lock")]:
        try:
            pid, name, *_ = path.read_text(encoding="utf-8", errors="replace").split("\n")
        except OSError:
            continue
        if name == host and pid.strip().isdigit() and not steps.alive(int(pid)):
            path.unlink(missing_ok=True)


def cleared(home: Path) -> None:
    """What a killed release's gpg left in HOME: its agent, its lock files."""
    env = environment(home, home)
    subprocess.run(["gpgconf", "--kill", "all"], env=env, capture_output=True)
    stale_locks_removed(home)


def _keys(env: Mapping[str, str], *words: str) -> list[list[str]]:
    """gpg's listing of the keys, its records split in fields."""
    listed = subprocess.run(
        _gpg("--with-colons", "--fixed-list-mode", *words), env=env, capture_output=True, text=True
    ).stdout
    return [line.split(":") for line in listed.splitlines()]


def _secret_key(chosen: Settings, env: Mapping[str, str]) -> str | None:
    """What is wrong with the secret key the settings name, or None."""
    with agent_ended(env):
        records = _keys(env, "--list-secret-keys", chosen.fingerprint)
    # Each key's record (sec, or ssb for a subkey) is followed by its fingerprint's.
    found = [
        key
        for key, fpr in zip(records, records[1:])
        if key[0] in ("sec", "ssb") and fpr[0] == "fpr" and fpr[9] == chosen.fingerprint
    ]
    named = f"{HOME}={chosen.home} holds no secret key {KEY}={chosen.fingerprint}"
    if not found:
        return f"{named}: gpg --list-secret-keys lists none of that fingerprint"
    key = found[0]
    if key[1] in ("e", "r", "i", "d"):
        why = {"e": "has expired", "r": "is revoked", "i": "is invalid", "d": "is disabled"}[key[1]]
        return f"{named} that it can sign with: it {why} (SECURITY.md says how it is renewed)"
    if "s" not in key[11]:
        return f"{named} that it can sign with: the key is not for signing"
    return None


def settings(environ: Mapping[str, str], tmpdir: Path) -> tuple[Settings | None, list[str]]:
    """The settings to sign with, or the refusals that say what is wrong with them."""
    home, key = environ.get(HOME, ""), environ.get(KEY, "")
    unset = [name for name, value in ((HOME, home), (KEY, key)) if not value]
    if unset:
        return None, [
            f"{' and '.join(unset)} {'is' if len(unset) == 1 else 'are'} not set: the release"
            f" signs SHA256SUMS with the project's key, {HOME} naming the GnuPG home that holds"
            f" its secret and {KEY} its fingerprint (RELEASING.md); for an unsigned local build,"
            " which publishes no SHA256SUMS.asc, run it with --unsigned"
        ]
    fingerprint = key.replace(" ", "").upper()
    if not FINGERPRINT.fullmatch(fingerprint):
        return None, [f"{KEY}={key} is not a key's fingerprint, 40 hexadecimal digits"]
    chosen = Settings(Path(home).absolute(), fingerprint)
    try:
        mode = os.stat(chosen.home).st_mode
    except OSError as error:
        return None, [f"{HOME}={home}: {error.strerror}"]
    if not stat.S_ISDIR(mode):
        return None, [f"{HOME}={home} is not a folder"]
    kept = files.private(chosen.home, "the project's secret key", 0o700)
    if kept is not None:
        return None, [f"{HOME}={home} {kept}"]
    if not shutil.which("gpg") or not shutil.which("gpgconf"):
        return chosen, []  # the release names the tools it lacks
    wrong = _secret_key(chosen, environment(chosen.home, tmpdir, environ))
    return (None, [wrong]) if wrong else (chosen, [])


def not_committed(chosen: Settings, public: Path, env: Mapping[str, str]) -> str | None:
    """Why the key the settings name is not the public key that the tree
    commits in PUBLIC, which the keyring package holds; None if it is. A
    release signs with that key alone, so that what it signs is checked by
    the key that its own source gives."""
    if not public.is_file():
        return f"{public} is missing: a signed release's keyring holds the key it signs with"
    records = _keys(env, "--show-keys", str(public))
    if chosen.fingerprint in [record[9] for record in records if record[0] == "fpr"]:
        return None
    return (
        f"{KEY}={chosen.fingerprint} is not the key that {public.name} commits: the keyring"
        f" package holds {public}, so a release signs with that key alone; CI commits its"
        " throwaway key there in a clone of its own (SECURITY.md)"
    )


def sign(
    runner: steps.Runner, chosen: Settings, sums: Path, repository: Sequence[Path] = ()
) -> Path:
    """SHA256SUMS.asc beside SUMS, and for each Release file of the apt
    REPOSITORY, InRelease and Release.gpg beside it, all by the step "sign";
    each written whole, none if any fails."""
    signature = sums.with_name(SIGNATURE)
    _sign_all(runner, chosen, [(sums, signature, "--detach-sign"), *_releases(repository)])
    return signature


def sign_repository(runner: steps.Runner, chosen: Settings, repository: Sequence[Path]) -> None:
    """InRelease and Release.gpg beside each Release file of an apt
    repository alone, as sign() signs them."""
    _sign_all(runner, chosen, _releases(repository))


def _releases(repository: Sequence[Path]) -> list[tuple[Path, Path, str]]:
    """Each Release file, clearsigned into InRelease and signed detached into Release.gpg."""
    made = (("InRelease", "--clearsign"), ("Release.gpg", "--detach-sign"))
    return [(release, release.with_name(name), how) for release in repository for name, how in made]


def _sign_all(
    runner: steps.Runner, chosen: Settings, wanted: Sequence[tuple[Path, Path, str]]
) -> None:
    """Each (signed, signature, how: --detach-sign or --clearsign) of WANTED,
    by the step "sign", SHA-512, armoured, each signature written whole,
    none if any fails."""
    parts = [made.with_name(f".{made.name}.part") for _, made, _ in wanted]
    # A key that asks for a passphrase fails, rather than wait for one; the
    # "!" signs with that key, not another of its certificate.
    words = ["--pinentry-mode", "error", "--local-user", f"{chosen.fingerprint}!"]
    words += ["--digest-algo", "SHA512", "--armor"]
    commands = [
        steps.Command(
            _gpg(*words, how, "--output", part, signed), env={"GNUPGHOME": str(chosen.home)}
        )
        for (signed, _, how), part in zip(wanted, parts)
    ]
    try:
        with agent_ended(environment(chosen.home, runner.scratch, runner.env)):
            runner.run("sign", *commands)
        for part, (_, made, _) in zip(parts, wanted):
            os.chmod(part, files.MODE)
            os.replace(part, made)
    finally:
        for part in parts:
            part.unlink(missing_ok=True)


def trial(chosen: Settings, key: Path, tmpdir: Path, caller: Mapping[str, str]) -> list[str]:
    """A test signature, made as the release signs and checked as its users
    check against KEY: what would keep the release from being signed so
    that they accept it (a passphrase, a key that cannot sign, a key other
    than KEY, a binding Sequoia's policy refuses), found before the build."""
    if not tmpdir.is_dir():
        return []  # the release refuses that TMPDIR, which holds this one's scratch too
    with tempfile.TemporaryDirectory(prefix="trial.", dir=tmpdir) as scratch:
        text, logs = Path(scratch) / "trial", Path(scratch) / "logs"
        logs.mkdir()
        text.write_text("a test signature by the release's key\n", encoding="utf-8")
        runner = steps.Runner(logs, Path(scratch), lambda _: None, env=caller, shown=0)
        try:
            _sign_all(runner, chosen, [(text, text.with_name("trial.asc"), "--detach-sign")])
        except steps.StepFailed:
            said = [line for line in steps.tail(logs / "sign.log") if line.startswith("gpg:")]
            return [
                f"{KEY}={chosen.fingerprint} cannot sign unattended, as the release signs:"
                f" {'; '.join(dict.fromkeys(said)) or 'gpg failed'} (RELEASING.md: the key is"
                " passphraseless)"
            ]
        return users_refuse([(text.with_name("trial.asc"), text)], key)


def users_refuse(signed: Sequence[tuple[Path, Path]], key: Path) -> list[str]:
    """What users' gpgv and sqv say against KEY of each (signature, what it
    signs) of SIGNED that either refuses: a detached signature, or an
    InRelease with its Release, whose signed text it must be; no line if
    they accept all."""
    lines = []
    for signature, of in signed:
        if signature.name == "InRelease":
            verdicts, text = verify_clearsigned(signature, key)
            if text is not None and text + b"\n" != of.read_bytes():
                lines.append(f"{signature} does not sign {of}")
        else:
            verdicts = verify(signature, of, key)
        lines += [
            f"{verdict.checker} refuses {signature} as a signature by {key}:"
            f" {' '.join(verdict.said.split())}"
            for verdict in verdicts
            if not verdict.good
        ]
    return lines


def made(sums: Path, repository: Sequence[Path]) -> list[tuple[Path, Path]]:
    """Each signature that sign() makes, with what it signs."""
    return [(sums.with_name(SIGNATURE), sums)] + [
        (signature, release) for release, signature, _ in _releases(repository)
    ]


def public_key(environ: Mapping[str, str]) -> Path:
    """The public key that a release's signature is checked against."""
    given = environ.get(CHECK_KEY)
    return Path(given) if given else PUBLIC_KEY


@dataclass(frozen=True)
class Verdict:
    """What one checker said of a signature."""

    checker: str
    good: bool
    said: str


def _verdict(checker: str, *words: str | Path) -> Verdict:
    done = subprocess.run(
        [checker, *map(str, words)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    return Verdict(checker, done.returncode == 0, done.stdout.strip())


def _gpgv(key: Path, *files: Path) -> Verdict:
    # An empty home: gpgv trusts only the key it is given.
    with tempfile.TemporaryDirectory(prefix="gpgv.") as home:
        return _verdict("gpgv", "--homedir", home, "--keyring", key.absolute(), *files)


def verify(signature: Path, signed: Path, key: Path) -> list[Verdict]:
    """gpgv's and sqv's verdicts on the signature of SIGNED by KEY, a binary key file."""
    return [_gpgv(key, signature, signed), _verdict("sqv", "--keyring", key, signature, signed)]


def clearsigned(path: Path) -> tuple[bytes, bytes] | None:
    """The text that a clearsigned file (an InRelease) signs, as its signature
    covers it, and its armoured signature; None if it is not one. apt takes
    the text apart so, for sqv, which checks only a detached signature."""
    data = path.read_bytes()
    start, middle, end = (
        b"-----BEGIN PGP SIGNED MESSAGE-----\n",
        b"\n-----BEGIN PGP SIGNATURE-----\n",
        b"-----END PGP SIGNATURE-----\n",
    )
    if not data.startswith(start) or data.count(middle) != 1 or not data.endswith(end):
        return None
    head, _, text = data[len(start) :].partition(b"\n\n")
    if not all(line.startswith(b"Hash: ") for line in head.split(b"\n")):
        return None
    text, _, signature = text.partition(middle)
    lines = [line[2:] if line.startswith(b"- ") else line for line in text.split(b"\n")]
    return b"\n".join(lines), middle[1:] + signature


def verify_clearsigned(path: Path, key: Path) -> tuple[list[Verdict], bytes | None]:
    """gpgv's and sqv's verdicts on a clearsigned file by KEY, and the text it signs."""
    taken = clearsigned(path)
    if taken is None:
        return [Verdict(checker, False, f"{path} is not clearsigned") for checker in CHECKERS], None
    text, signature = taken
    with tempfile.TemporaryDirectory(prefix="clearsigned.") as scratch:
        signed, detached = Path(scratch) / "text", Path(scratch) / "text.asc"
        signed.write_bytes(text)
        detached.write_bytes(signature)
        # gpgv reads the file whole, as it is; sqv its parts.
        sqv = _verdict("sqv", "--keyring", key, detached, signed)
    return [_gpgv(key, path), sqv], text


def make_key(
    home: Path,
    user_id: str,
    expires: str = "1d",
    at: int | None = None,
    passphrase: str = "",
    binding: str = "SHA512",
) -> str:
    """A new Ed25519 key in HOME, with no passphrase, as the project's was made;
    its fingerprint. For checks, in a home of their own; AT fakes the time
    it is made at, PASSPHRASE and BINDING, its self-signature's digest, make
    a key unlike the project's."""
    env = environment(home, home)
    faked = ["--faked-system-time", f"{at}!"] if at is not None else []
    faked += ["--pinentry-mode", "loopback", "--cert-digest-algo", binding]
    with agent_ended(env):
        made = subprocess.run(
            _gpg(*faked, "--status-fd", "1", "--passphrase", passphrase)
            + ["--quick-generate-key", user_id, "ed25519", "sign", expires],
            env=env,
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    # [GNUPG:] KEY_CREATED P FINGERPRINT
    return next(line.split()[3] for line in made.splitlines() if " KEY_CREATED " in line)


def export(home: Path, fingerprint: str, path: Path) -> Path:
    """The public key of FINGERPRINT, binary, as gpgv and sqv both read it."""
    key = subprocess.run(
        _gpg("--export", "--export-options", "export-minimal", fingerprint),
        env=environment(home, home),
        check=True,
        capture_output=True,
    ).stdout
    path.write_bytes(key)
    return path
