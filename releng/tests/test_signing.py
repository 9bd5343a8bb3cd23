"""The project's key is one that Debian 13's apt would take, and SECURITY.md
says what it is; the release's settings are refused, each fault named; its
signature, made with a throwaway key, is what gpgv and sqv accept, and
refused once SHA256SUMS changes; no agent outlives the signing."""

from __future__ import annotations

import os
import re
import subprocess
import time
from collections.abc import Callable
from pathlib import Path

import pytest

from releng.ci import dist
from releng.lib import ROOT, signing, steps
from releng.tests.harness import Key, KeyMaker

GPG = pytest.mark.needs("gpg", "gpg-agent", "gpgconf")
CHECKERS = pytest.mark.needs("gpgv", "sqv")
SUMS = "0" * 64 + "  feet_to_inches-1.0.0.tar.gz\n"


def packets(key: Path, home: Path) -> str:
    """gpg's account of the key file's packets, in an empty home of the test's own."""
    home.mkdir(mode=0o700)
    return subprocess.run(
        ["gpg", "--batch", "--list-packets", str(key)],
        env={**os.environ, "GNUPGHOME": str(home)},
        capture_output=True,
        text=True,
        check=True,
    ).stdout


def listed(key: Path, home: Path) -> list[list[str]]:
    home.mkdir(mode=0o700)
    shown = subprocess.run(
        ["gpg", "--batch", "--with-colons", "--show-keys", str(key)],
        env={**os.environ, "GNUPGHOME": str(home)},
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    return [line.split(":") for line in shown.splitlines()]


@pytest.mark.needs("gpg")
def test_the_project_s_key_is_one_that_sequoia_s_policy_accepts(tmp_path: Path) -> None:
    # Ed25519 (algorithm 22), self-signed with SHA-256 (8), SHA-384 (9) or
    # SHA-512 (10), never SHA-1, and with an expiry.
    shown = packets(signing.PUBLIC_KEY, tmp_path / "home")
    assert re.findall(r":public key packet:\n\tversion 4, algo (\d+)", shown) == ["22"]
    digests = re.findall(r"sigclass 0x1[0-3]\n\tdigest algo (\d+)", shown)
    assert digests and set(digests) <= {"8", "9", "10"}, shown
    assert "(key expires after " in shown
    assert ":secret key packet:" not in shown


@pytest.mark.needs("gpg")
def test_security_md_gives_the_key_s_fingerprint_expiry_and_contact(tmp_path: Path) -> None:
    records = listed(signing.PUBLIC_KEY, tmp_path / "home")
    (fingerprint,) = [record[9] for record in records if record[0] == "fpr"]
    (expires,) = [int(record[6]) for record in records if record[0] == "pub"]
    copyright_ = (ROOT / "debian" / "copyright").read_text(encoding="utf-8")
    contact = re.search(r"^Upstream-Contact: .*<(.*)>$", copyright_, re.MULTILINE)
    assert contact is not None
    security = (ROOT / "SECURITY.md").read_text(encoding="utf-8")
    assert f"`{fingerprint}`" in security
    assert time.strftime("%Y-%m-%d", time.gmtime(expires)) in security
    assert contact[1] in security
    # The key's one user ID is that address too.
    assert [record[9] for record in records if record[0] == "uid"][0].endswith(f"<{contact[1]}>")


def test_the_readme_gives_the_checks_that_ci_runs() -> None:
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    for check in dist.README_SIGNATURE_CHECKS:
        assert check in readme.splitlines()
    assert f"`{dist.README_SUM_CHECK}`" in readme
    # The signature before the sums.
    assert readme.index(dist.README_SIGNATURE_CHECKS[-1]) < readme.index(dist.README_SUM_CHECK)


def runner(tmp_path: Path) -> steps.Runner:
    (tmp_path / "logs").mkdir()
    (tmp_path / "scratch").mkdir()
    return steps.Runner(tmp_path / "logs", tmp_path / "scratch", lambda _: None, shown=0)


def signed(tmp_path: Path, key: Key) -> tuple[Path, Path]:
    """SHA256SUMS, and its signature by KEY as the release makes it."""
    sums = tmp_path / "SHA256SUMS"
    sums.write_text(SUMS, encoding="utf-8")
    chosen = signing.Settings(key.home, key.fingerprint)
    return sums, signing.sign(runner(tmp_path), chosen, sums)


def flip_a_byte(path: Path) -> None:
    data = bytearray(path.read_bytes())
    data[10] ^= 1
    path.write_bytes(bytes(data))


def by_sha1(key: Key, sums: Path, signature: Path) -> None:
    """Signed again, as the release never does, with SHA-1, which gpgv still takes."""
    subprocess.run(
        ["gpg", "--batch", "--yes", "--local-user", key.fingerprint, "--digest-algo", "SHA1"]
        + ["--armor", "--detach-sign", "--output", str(signature), str(sums)],
        env=signing.environment(key.home, key.home),
        check=True,
        capture_output=True,
    )
    subprocess.run(["gpgconf", "--kill", "all"], env=signing.environment(key.home, key.home))


@GPG
@CHECKERS
@pytest.mark.parametrize(
    "damage, refused",
    [
        (lambda key, other, sums, signature: None, []),
        (lambda key, other, sums, signature: flip_a_byte(sums), ["gpgv", "sqv"]),
        (
            lambda key, other, sums, signature: sums.write_text(SUMS + SUMS, encoding="utf-8"),
            ["gpgv", "sqv"],
        ),
        (
            lambda key, other, sums, signature: signature.write_bytes(
                signed(sums.parent / "other", other)[1].read_bytes()
            ),
            ["gpgv", "sqv"],
        ),
        (
            lambda key, other, sums, signature: os.truncate(signature, 100),
            ["gpgv", "sqv"],
        ),
        (lambda key, other, sums, signature: by_sha1(key, sums, signature), ["sqv"]),
    ],
    ids=[
        "good",
        "a byte of SHA256SUMS changed",
        "a line added",
        "by another key",
        "cut short",
        "by SHA-1",
    ],
)
def test_the_signature_is_what_gpgv_and_sqv_accept_of_what_was_signed(
    tmp_path: Path,
    throwaway_key: KeyMaker,
    damage: Callable[[Key, Key, Path, Path], object],
    refused: list[str],
) -> None:
    key, other = throwaway_key(), throwaway_key()
    (tmp_path / "other").mkdir()
    sums, signature = signed(tmp_path, key)
    assert signature == tmp_path / "SHA256SUMS.asc"
    assert signature.read_text().startswith("-----BEGIN PGP SIGNATURE-----\n")
    assert signature.stat().st_mode & 0o777 == 0o644
    damage(key, other, sums, signature)
    verdicts = signing.verify(signature, sums, key.public)
    assert [verdict.checker for verdict in verdicts if not verdict.good] == refused, verdicts
    if not refused:
        # sqv names the key it took, as the README has a user check it.
        assert [verdict.said for verdict in verdicts if verdict.checker == "sqv"] == [
            key.fingerprint
        ]


@GPG
@pytest.mark.parametrize("running_before", [False, True])
def test_signing_leaves_an_agent_running_only_if_one_ran_before(
    tmp_path: Path, throwaway_key: KeyMaker, running_before: bool
) -> None:
    key = throwaway_key()
    env = signing.environment(key.home, tmp_path)
    assert not signing.agent_runs(env)
    if running_before:
        subprocess.run(["gpgconf", "--launch", "gpg-agent"], env=env, check=True)
    try:
        signed(tmp_path, key)
        assert signing.agent_runs(env) == running_before
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=env)


@GPG
@pytest.mark.parametrize("ends", ["good", "failed"])
def test_signing_leaves_no_lock_file_of_a_gpg_that_ended(
    tmp_path: Path, throwaway_key: KeyMaker, ends: str
) -> None:
    from releng.tests.test_lock import stale_lock

    key = throwaway_key()
    stale_lock(key.home)
    host = os.uname().nodename
    live = key.home / f".#lk0x0000000000000002.{host}.{os.getpid()}"
    live.write_text(f"{os.getpid():10d}\n{host}\n")
    sums = tmp_path / "SHA256SUMS"
    sums.write_text(SUMS, encoding="utf-8")
    chosen = signing.Settings(key.home, key.fingerprint if ends == "good" else "0" * 40)
    try:
        signing.sign(runner(tmp_path), chosen, sums)
    except steps.StepFailed:
        assert ends == "failed"
    assert sorted(path.name for path in key.home.rglob("*") if ".#lk" in path.name) == [live.name]
    assert not signing.agent_runs(signing.environment(key.home, tmp_path))


@GPG
def test_a_failed_signing_leaves_no_signature(tmp_path: Path, throwaway_key: KeyMaker) -> None:
    key = throwaway_key()
    sums = tmp_path / "SHA256SUMS"
    sums.write_text(SUMS, encoding="utf-8")
    # A key that the home does not hold.
    chosen = signing.Settings(key.home, "0" * 40)
    with pytest.raises(steps.StepFailed, match=r"^sign failed \(status 2\)"):
        signing.sign(runner(tmp_path), chosen, sums)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["SHA256SUMS", "logs", "scratch"]
    assert "No secret key" in (tmp_path / "logs" / "sign.log").read_text()
    assert not signing.agent_runs(signing.environment(key.home, tmp_path))


UNSET = (
    "RELEASE_GNUPGHOME and RELEASE_KEY are not set: the release signs SHA256SUMS with the"
    " project's key, RELEASE_GNUPGHOME naming the GnuPG home that holds its secret and"
    " RELEASE_KEY its fingerprint (RELEASING.md); for an unsigned local build, which publishes"
    " no SHA256SUMS.asc, run it with --unsigned"
)


def open_to(mode: int) -> Callable[[Key], dict[str, str]]:
    def opened(key: Key) -> dict[str, str]:
        key.home.chmod(mode)
        return key.settings

    return opened


def of_another_user(key: Key) -> dict[str, str]:
    os.chown(key.home, 65534, 65534)
    return key.settings


def grouped(fingerprint: str) -> str:
    return " ".join(fingerprint[start : start + 4] for start in range(0, 40, 4))


@GPG
@pytest.mark.parametrize(
    "given, said",
    [
        (lambda key: {}, UNSET),
        (
            lambda key: {signing.HOME: str(key.home)},
            "RELEASE_KEY is not set: the release signs",
        ),
        (
            lambda key: {signing.KEY: key.fingerprint},
            "RELEASE_GNUPGHOME is not set: the release signs",
        ),
        (
            lambda key: key.settings | {signing.KEY: "5D219E0A1D6986DD"},
            "RELEASE_KEY=5D219E0A1D6986DD is not a key's fingerprint, 40 hexadecimal digits",
        ),
        (
            lambda key: key.settings | {signing.HOME: str(key.home / "none")},
            "RELEASE_GNUPGHOME={home}/none: No such file or directory",
        ),
        (
            lambda key: key.settings | {signing.HOME: str(key.public)},
            "RELEASE_GNUPGHOME={public} is not a folder",
        ),
        (
            open_to(0o755),
            "RELEASE_GNUPGHOME={home} has mode 755: others could read the project's secret key;"
            " chmod 700 it",
        ),
        (open_to(0o750), "RELEASE_GNUPGHOME={home} has mode 750: others could read"),
        pytest.param(
            of_another_user,
            "RELEASE_GNUPGHOME={home} is owned by uid 65534, not the release's user, who could"
            " read the project's secret key",
            marks=pytest.mark.needs("root"),
        ),
        (
            lambda key: key.settings | {signing.KEY: "0" * 40},
            "RELEASE_GNUPGHOME={home} holds no secret key RELEASE_KEY=" + "0" * 40 + ": gpg"
            " --list-secret-keys lists none of that fingerprint",
        ),
        (lambda key: key.settings, None),
        # As gpg shows it, in groups, and in small letters.
        (lambda key: key.settings | {signing.KEY: grouped(key.fingerprint.lower())}, None),
    ],
    ids=[
        "none",
        "no key",
        "no home",
        "a key id",
        "no such home",
        "a file",
        "readable by others",
        "readable by its group",
        "another user's",
        "another key",
        "good",
        "spaced",
    ],
)
def test_the_settings_are_refused_each_fault_named(
    tmp_path: Path,
    throwaway_key: KeyMaker,
    given: Callable[[Key], dict[str, str]],
    said: str | None,
) -> None:
    key = throwaway_key()
    chosen, refused = signing.settings(given(key), tmp_path)
    if said is None:
        assert refused == []
        assert chosen == signing.Settings(key.home, key.fingerprint)
    else:
        assert chosen is None
        assert len(refused) == 1 and refused[0].startswith(
            said.format(home=key.home, public=key.public)
        ), refused
    # Listing the secret keys started an agent, which is gone.
    assert not signing.agent_runs(signing.environment(key.home, tmp_path))


@GPG
def test_an_expired_key_is_refused(tmp_path: Path, throwaway_key: KeyMaker) -> None:
    key = throwaway_key(expires="1d", at=int(time.time()) - 3 * 86400)
    chosen, refused = signing.settings(key.settings, tmp_path)
    assert chosen is None
    assert refused == [
        f"RELEASE_GNUPGHOME={key.home} holds no secret key RELEASE_KEY={key.fingerprint} that it"
        " can sign with: it has expired (SECURITY.md says how it is renewed)"
    ]


def test_check_release_takes_ci_s_key_when_given_and_the_project_s_else(tmp_path: Path) -> None:
    assert signing.public_key({}) == ROOT / "packaging" / "keys" / "feet-to-inches.pgp"
    given = tmp_path / "throwaway.pgp"
    assert signing.public_key({signing.CHECK_KEY: str(given)}) == given


@GPG
@pytest.mark.parametrize("committed", ["its own", "another key's", "none"])
def test_a_release_signs_only_with_the_key_its_tree_commits(
    tmp_path: Path, throwaway_key: KeyMaker, committed: str
) -> None:
    key, other = throwaway_key(), throwaway_key()
    public = tmp_path / "feet-to-inches.pgp"
    if committed != "none":
        public.write_bytes((key if committed == "its own" else other).public.read_bytes())
    chosen = signing.Settings(key.home, key.fingerprint)
    said = signing.not_committed(chosen, public, signing.environment(key.home, tmp_path))
    if committed == "its own":
        assert said is None
    elif committed == "none":
        assert (
            said == f"{public} is missing: a signed release's keyring holds the key it signs with"
        )
    else:
        assert said is not None
        assert said.startswith(f"RELEASE_KEY={key.fingerprint} is not the key that")


@GPG
@CHECKERS
@pytest.mark.parametrize(
    "made, committed, said",
    [
        (("", "SHA512"), "its own", []),
        (
            ("secret", "SHA512"),
            "its own",
            ["RELEASE_KEY={fingerprint} cannot sign unattended, as the release signs: gpg: "],
        ),
        (("", "SHA1"), "its own", ["sqv refuses {signature} as a signature by {public}: "]),
        (
            ("", "SHA512"),
            "another key's",
            [
                "gpgv refuses {signature} as a signature by {public}: ",
                "sqv refuses {signature} as a signature by {public}: ",
            ],
        ),
    ],
    ids=["good", "a passphrase", "a SHA-1 binding", "not the committed key"],
)
def test_a_key_users_would_refuse_is_refused_up_front_by_a_test_signature(
    tmp_path: Path,
    throwaway_key: KeyMaker,
    made: tuple[str, str],
    committed: str,
    said: list[str],
) -> None:
    key = throwaway_key(passphrase=made[0], binding=made[1])
    public = key.public if committed == "its own" else throwaway_key().public
    chosen = signing.Settings(key.home, key.fingerprint)
    refused = signing.trial(chosen, public, tmp_path, os.environ)
    signature = re.escape(f"{tmp_path}/trial.") + r"\w+/trial\.asc"
    wanted = [
        signature.join(
            re.escape(part.format(fingerprint=key.fingerprint, public=public))
            for part in line.split("{signature}")
        )
        for line in said
    ]
    assert len(refused) == len(wanted) and all(map(re.match, wanted, refused)), refused
    assert list(tmp_path.iterdir()) == []
    assert not signing.agent_runs(signing.environment(key.home, tmp_path))


@GPG
@CHECKERS
def test_a_key_that_cannot_sign_is_refused_by_its_use_and_by_a_test_signature(
    tmp_path: Path, throwaway_key: KeyMaker
) -> None:
    key = throwaway_key()
    env = signing.environment(key.home, key.home)
    with signing.agent_ended(env):
        made = subprocess.run(
            ["gpg", "--batch", "--status-fd", "1", "--passphrase", "", "--quick-generate-key"]
            + ["Certifies only <cert@example.org>", "ed25519", "cert", "1d"],
            env=env,
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    fingerprint = next(line.split()[3] for line in made.splitlines() if " KEY_CREATED " in line)
    settings = {signing.HOME: str(key.home), signing.KEY: fingerprint}
    chosen, refused = signing.settings(settings, tmp_path)
    assert chosen is None and refused == [
        f"RELEASE_GNUPGHOME={key.home} holds no secret key RELEASE_KEY={fingerprint} that it can"
        " sign with: the key is not for signing"
    ]
    public = signing.export(key.home, fingerprint, tmp_path / "public.pgp")
    tried = signing.trial(signing.Settings(key.home, fingerprint), public, tmp_path, os.environ)
    assert len(tried) == 1 and tried[0].startswith(
        f"RELEASE_KEY={fingerprint} cannot sign unattended, as the release signs: gpg: "
    ), tried
