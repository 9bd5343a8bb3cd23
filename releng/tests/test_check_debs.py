"""check-debs' part of a signed release's apt repository: where a testbed
serves it, the newer version's changelog entry, the damaged copies that apt
must refuse (made of a small repository of a stand-in .deb, each refused by
this machine's apt, `--stage=dist`), and the judge of what the testbed left."""

from __future__ import annotations

import dataclasses
import functools
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from releng.check import debs, debs_repository
from releng.check.debs_repository import DAMAGES, Refused, Serving
from releng.lib import needs, platforms, project, signing, steps
from releng.make import apt_repository
from releng.tests.harness import Key, KeyMaker

NATIVE = needs.native_architecture()
PACKAGE = "feet-to-inches"
FACTS = project.Facts(
    root=Path("/nonexistent"),
    package=PACKAGE,
    version="1.0.0",
    changelog_version="1.0.0",
    # A day ago: apt takes its repository for one within its Valid-Until.
    epoch=int(time.time()) - 86400,
)


@pytest.mark.parametrize(
    ("address", "served"),
    [
        ("http://127.0.0.1/apt", Serving("http://127.0.0.1/apt", "/srv/www/apt", 80, None)),
        (
            "http://localhost:8080/a/b/",
            Serving("http://localhost:8080/a/b/", "/srv/www/a/b", 8080, None),
        ),
        ("http://127.0.0.1", Serving("http://127.0.0.1", "/srv/www", 80, None)),
        # A name is given 127.0.0.1 in the testbed's /etc/hosts.
        (
            "http://apt.example.org/apt",
            Serving("http://apt.example.org/apt", "/srv/www/apt", 80, "apt.example.org"),
        ),
        ("file:/srv/apt", Serving("file:/srv/apt", "/srv/apt", None, None)),
        # socat takes TLS for httpd, on a port of its own.
        (
            "https://apt.example.org/apt",
            Serving(
                "https://apt.example.org/apt",
                "/srv/www/apt",
                80,
                "apt.example.org",
                443,
                "apt.example.org",
            ),
        ),
        (
            "https://127.0.0.1:80/apt",
            Serving("https://127.0.0.1:80/apt", "/srv/www/apt", 8080, None, 80, "127.0.0.1"),
        ),
    ],
)
def test_the_testbed_serves_the_repository_where_its_address_names_it(
    address: str, served: Serving
) -> None:
    assert debs_repository.serving(address) == served


def test_the_committed_address_is_served_by_its_name_with_tls() -> None:
    """The repository's own address, which CI's releases name too."""
    served = debs_repository.serving(apt_repository.address())
    host = "feet-to-inches.example.org"
    assert (served.host, served.name, served.tls) == (host, host, 443)


@pytest.mark.parametrize(
    ("address", "why"),
    [
        ("ftp://apt.example.org/apt", "cannot serve"),
        ("http://192.0.2.1/apt", "not on 127.0.0.1"),
        ("file:/work/apt", "outside the testbed's /work"),
        ("file:", "outside the testbed's /work"),
        ("http://127.0.0.1/a%0Ab", r"a path of \["),
    ],
)
def test_an_address_it_cannot_serve_is_refused(address: str, why: str) -> None:
    with pytest.raises(Refused, match=why):
        debs_repository.serving(address)


def test_the_repository_lines_are_what_debs_offline_reads() -> None:
    lines = debs_repository.serving("http://apt.example.org:81/apt").lines(audit=True)
    assert lines.splitlines() == [
        "/srv/www/apt",
        "81",
        "apt.example.org",
        f"http://127.0.0.1:81/apt/dists/{apt_repository.suites()[0].codename}/Release",
        "1",
        " ".join(f"{name}:{damage.how}" for name, damage in DAMAGES.items()),
        "",
        "",
    ]
    # For https, socat's port and the name of its certificate.
    assert debs_repository.serving("https://apt.example.org/apt").lines(audit=True).splitlines()[
        6:
    ] == [
        "443",
        "apt.example.org",
    ]
    # apt reads a file: address itself: no server, nothing to wait for.
    assert debs_repository.serving("file:/srv/apt").lines(audit=False).splitlines()[1:5] == [
        "",
        "",
        "",
        "0",
    ]


CHANGELOG = """\
feet-to-inches (1.0.0) unstable; urgency=medium

  * First release.

 -- feet_to_inches developers <feet_to_inches@example.org>  Sun, 20 Dec 2026 06:00:00 +0000
"""


# dch is devscripts', which the dist stage installs, where check-debs runs.
@pytest.mark.stage("dist")
@pytest.mark.needs("dpkg-parsechangelog", "dch")
def test_the_newer_versions_entry_is_what_dpkg_reads_atop_the_old(tmp_path: Path) -> None:
    tree = tmp_path / "feet_to_inches-1.0.0"
    (tree / "debian").mkdir(parents=True)
    changelog = tree / "debian" / "changelog"
    changelog.write_text(CHANGELOG)
    before = time.time()
    # In a step, as check-debs runs it: its environment cleared.
    runner = steps.Runner(tmp_path, tmp_path, lambda _: None)
    runner.run("changelog", debs_repository.newer_entry(tree, "1.0.0+check1", "1.0.0"))
    assert changelog.read_text().endswith("\n\n" + CHANGELOG)

    def field(name: str, *options: str) -> str:
        return subprocess.run(
            ["dpkg-parsechangelog", "-l", changelog, *options, "-S", name],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()

    assert field("Version") == "1.0.0+check1"
    assert field("Distribution") == "unstable"
    assert field("Maintainer") == "feet_to_inches developers <feet_to_inches@example.org>"
    assert before - 1 <= int(field("Timestamp")) <= time.time()
    # dpkg takes it for newer than the release's, as apt must.
    assert (
        subprocess.run(["dpkg", "--compare-versions", "1.0.0+check1", "gt", "1.0.0"]).returncode
        == 0
    )
    assert field("Version", "--offset", "1", "--count", "1") == "1.0.0"


@pytest.mark.parametrize(
    ("said", "first"),
    [
        (
            "Get:1 http://127.0.0.1/apt bookworm InRelease [8356 B]\n"
            "W: GPG error: http://127.0.0.1/apt bookworm InRelease: BADSIG\n"
            "E: The repository 'http://127.0.0.1/apt bookworm InRelease' is not signed.\n",
            "E: The repository 'http://127.0.0.1/apt bookworm InRelease' is not signed.",
        ),
        ("W: only a warning\nN: and a notice\n", "W: only a warning"),
        (
            "Get:1 http://127.0.0.1/apt bookworm InRelease [8356 B]\nReading package lists...\n",
            None,
        ),
    ],
)
def test_the_first_error_is_apts_first_e_line(said: str, first: str | None) -> None:
    assert debs_repository.first_error(said) == first


# --- The judge of what a testbed left ----------------------------------------

NEWER = "1.0.0+check1"


def left_as_passed(folder: Path) -> None:
    """A testbed's folder as debs-offline.sh leaves it when all went well."""
    sources = f"/etc/apt/sources.list.d/{PACKAGE}.sources"
    files = {
        "keyring.status": "0",
        "conffiles": f" {sources} 873b1fab3a99c3f237e999f36ca6825f\n",
        "update.status": "0",
        "audit.status": "0",
        "audit.log": "Get:1 http://127.0.0.1/apt trixie InRelease [7466 B]\nReading package lists...\n",
        "upgrade-update.status": "0",
        "upgrade.status": "0",
        "versions": f"{PACKAGE}:{NATIVE} {NEWER}\n{PACKAGE}-archive-keyring:all {NEWER}\n",
        "sources-after": f"Types: deb\n{debs_repository.KEPT}\n",
        "sources-list-d": f"{PACKAGE}.sources\n",
    }
    for name in DAMAGES:
        files[f"refused-{name}.status"] = "100"
        files[f"refused-{name}.log"] = f"E: refused {name}: {DAMAGES[name].says}\n"
        files[f"again-{name}.status"] = "0"
    for name, text in files.items():
        (folder / name).write_text(text)


def test_a_testbed_that_passed_is_judged_so(tmp_path: Path) -> None:
    left_as_passed(tmp_path)
    outcome = debs_repository.judge(tmp_path, PACKAGE, NEWER, NATIVE)
    assert outcome.faults == []
    assert outcome.upgraded
    assert "apt-get update --audit: nothing about the repository" in outcome.said
    for name, damage in DAMAGES.items():
        said = f"{damage.what}: {damage.doing} refused it: E: refused {name}: {damage.says}"
        assert said in outcome.said


UPGRADE_FILES = ("upgrade", "upgrade-update", "versions", "sources-after", "sources-list-d")


@pytest.mark.parametrize(
    ("name", "text", "fault"),
    [
        ("keyring.status", "100", "apt did not install feet-to-inches-archive-keyring"),
        ("conffiles", "", "dpkg has no conffile /etc/apt/sources.list.d/feet-to-inches.sources"),
        ("update.status", "100", "apt-get update --error-on=any"),
        (
            "audit.log",
            "N: Skipping acquire of configured file 'main/binary-riscv64/Packages'\n",
            "apt-get update --audit: N: Skipping acquire",
        ),
        (
            "refused-pool.status",
            "0",
            "a swapped .deb in the pool (other bytes, the same name and size): apt-get install took it",
        ),
        ("again-key.status", "100", "after the repository signed by another key, apt-get update"),
        # Refused, but for another reason than the damage.
        (
            "refused-packages.log",
            "E: Unable to locate package feet-to-inches\n",
            "refused it, but not saying 'Hash Sum mismatch': E: Unable to locate package",
        ),
        ("upgrade.status", "100", "upgrade: None"),
        ("upgrade-update.status", "100", "upgrade-update: None"),
        (
            "versions",
            f"{PACKAGE}:{NATIVE} {NEWER}\n{PACKAGE}-archive-keyring:all 1.0.0\n",
            "apt-get upgrade to 1.0.0+check1 left",
        ),
        ("sources-after", "Types: deb\n", "did not keep the user's"),
        ("sources-list-d", f"{PACKAGE}.sources\n{PACKAGE}.sources.dpkg-dist\n", ".dpkg-dist"),
    ],
)
def test_each_fault_of_a_testbed_is_named(tmp_path: Path, name: str, text: str, fault: str) -> None:
    left_as_passed(tmp_path)
    (tmp_path / name).write_text(text)
    outcome = debs_repository.judge(tmp_path, PACKAGE, NEWER, NATIVE)
    assert [found for found in outcome.faults if fault in found], outcome.faults
    # Only a fault of the upgrade's own says that it did not upgrade.
    assert outcome.upgraded == (name.split(".")[0] not in UPGRADE_FILES)


def test_a_testbed_that_stopped_early_names_what_was_not_run(tmp_path: Path) -> None:
    left_as_passed(tmp_path)
    for path in tmp_path.glob("refused-inrelease.*"):
        path.unlink()
    for path in tmp_path.glob("upgrade*"):
        path.unlink()
    faults = debs_repository.judge(tmp_path, PACKAGE, NEWER, NATIVE).faults
    assert "a changed InRelease (a byte of its signed text): apt-get update was not run" in faults
    assert f"the upgrade to {NEWER} was not run" in faults


# --- The damaged copies, each refused by apt ----------------------------------


def stand_in_deb(folder: Path, version: str) -> Path:
    """A .deb of the program of this machine, which depends on nothing."""
    root = folder / f"deb-{version}"
    (root / "DEBIAN").mkdir(parents=True)
    (root / "usr" / "bin").mkdir(parents=True)
    (root / "usr" / "bin" / "feet_to_inches").write_text(f"stand-in {version}\n")
    (root / "DEBIAN" / "control").write_text(
        f"Package: {PACKAGE}\nVersion: {version}\nArchitecture: {NATIVE}\n"
        "Maintainer: nobody <nobody@example.org>\nDescription: a stand-in\n"
    )
    deb = folder / FACTS.deb(NATIVE)
    subprocess.run(
        ["dpkg-deb", "--root-owner-group", "-b", root, deb], check=True, capture_output=True
    )
    return deb


class Apt:
    """This machine's apt in a root of its own, which trusts KEY for the
    repository that SERVED links to, as a testbed serves it."""

    def __init__(self, root: Path, served: Path, key: Path) -> None:
        self.root, self.served = root, served
        for folder in ("etc/apt/sources.list.d", "etc/apt/preferences.d", "var/lib/dpkg"):
            (root / folder).mkdir(parents=True)
        (root / "var/lib/dpkg/status").write_text("")
        (root / "etc/apt/sources.list.d" / f"{PACKAGE}.sources").write_text(
            f"Types: deb\nURIs: file:{served}\nSuites: {apt_repository.suites()[0].codename}\n"
            f"Components: main\nSigned-By: {key}\n"
        )
        served.mkdir()

    def serve(self, repo: Path) -> None:
        for part in "dists", "pool":
            (self.served / part).unlink(missing_ok=True)
            (self.served / part).symlink_to(repo / part)

    def run(self, *words: str, fresh: str) -> subprocess.CompletedProcess[str]:
        """apt-get WORDS, with lists and a cache of its own named FRESH, as a user new to it."""
        lists, cache = self.root / "lists" / fresh, self.root / "cache" / fresh
        for folder in lists / "partial", cache / "partial":
            folder.mkdir(parents=True, exist_ok=True)
        options = {
            "Dir": self.root,
            "Dir::State::status": self.root / "var/lib/dpkg/status",
            "Dir::State::Lists": lists,
            "Dir::Cache::Archives": cache,
            "APT::Sandbox::User": "root",
        }
        settings = [word for name, value in options.items() for word in ("-o", f"{name}={value}")]
        return subprocess.run(
            ["apt-get", *settings, "-q", *words],
            capture_output=True,
            text=True,
            stdin=subprocess.DEVNULL,
        )


def signer(tmp_path: Path, key: Key, name: str) -> steps.Runner:
    (tmp_path / name).mkdir()
    return steps.Runner(tmp_path / name, tmp_path / name, lambda text: None)


@pytest.fixture
def repositories(tmp_path: Path, throwaway_key: KeyMaker) -> tuple[Path, Key]:
    """A small repository of the stand-in .deb, signed by a throwaway key, and
    beside it each damaged copy, the one of another key signed by another."""
    key, other = throwaway_key(), throwaway_key()
    deb = stand_in_deb(tmp_path, FACTS.changelog_version)
    out = tmp_path / "repos"
    apt_repository.make([deb], out / "good", FACTS, platforms.read())
    chosen = signing.Settings(key.home, key.fingerprint)
    signing.sign_repository(
        signer(tmp_path, key, "sign"), chosen, list(apt_repository.releases(out / "good"))
    )
    others = signing.Settings(other.home, other.fingerprint)
    debs_repository.damage(
        out / "good",
        out,
        FACTS,
        NATIVE,
        lambda releases: signing.sign_repository(
            signer(tmp_path, other, "other"), others, releases
        ),
        lambda releases: signing.sign_repository(signer(tmp_path, key, "own"), chosen, releases),
    )
    return out, key


@pytest.mark.needs("apt-ftparchive", "gpg", "dpkg-deb")
def test_each_damaged_index_and_deb_keeps_its_size(repositories: tuple[Path, Key]) -> None:
    """Else apt says the size is wrong, not the sum: not what it must say."""
    out, _ = repositories
    good = {path.relative_to(out / "good"): path for path in (out / "good").rglob("*")}
    damages = {"packages": f"dists/*/main/binary-{NATIVE}/Packages*"}
    damages["pool"] = f"pool/**/{FACTS.deb(NATIVE)}"
    for name, pattern in damages.items():
        damaged = sorted((out / name).glob(pattern))
        assert damaged, name
        for path in damaged:
            kept = good[path.relative_to(out / name)]
            assert path.stat().st_size == kept.stat().st_size, path
            assert path.read_bytes() != kept.read_bytes(), path


# Why this machine's apt refuses each, besides what every Debian's apt says.
WHY = {"inrelease": "BADSIG", "packages": "Hashes of expected file"}
WHY |= {"pool": "Hashes of received file", "key": "NO_PUBKEY", "index": "Hashes of received file"}


@pytest.mark.stage("dist")
@pytest.mark.needs("root", "apt-ftparchive", "gpg", "dpkg-deb")
def test_apt_refuses_each_damaged_copy_and_takes_the_good_one_again(
    tmp_path: Path, repositories: tuple[Path, Key]
) -> None:
    out, key = repositories
    assert sorted(path.name for path in out.iterdir()) == sorted(["good", *DAMAGES])
    apt = Apt(tmp_path / "root", tmp_path / "served", key.public)
    apt.serve(out / "good")
    good = apt.run("update", "--error-on=any", fresh="good")
    assert good.returncode == 0, good.stdout + good.stderr
    fetched = apt.run("install", "--download-only", "-y", PACKAGE, fresh="good")
    assert fetched.returncode == 0, fetched.stdout + fetched.stderr
    for name, damage in DAMAGES.items():
        apt.serve(out / name)
        if damage.how == "update":
            done = apt.run("update", "--error-on=any", fresh=name)
        else:
            if damage.how == "fetch":
                # A new user's lists, which that update takes, then its install.
                updated = apt.run("update", "--error-on=any", fresh=name)
                assert updated.returncode == 0, f"{name}: {updated.stdout}{updated.stderr}"
            else:
                # The good lists, a cache of its own: the .deb is fetched again.
                shutil.copytree(tmp_path / "root/lists/good", tmp_path / f"root/lists/{name}")
            done = apt.run("install", "--download-only", "-y", PACKAGE, fresh=name)
        said = done.stdout + done.stderr
        assert done.returncode != 0, f"{name}: {said}"
        first = debs_repository.first_error(said)
        assert first is not None and damage.says in first and WHY[name] in said, f"{name}: {said}"
        apt.serve(out / "good")
        again = apt.run("update", "--error-on=any", fresh="good")
        assert again.returncode == 0, f"after {name}: {again.stdout}{again.stderr}"


def test_a_testbed_that_stopped_before_the_repository_says_so_once(tmp_path: Path) -> None:
    assert debs_repository.judge(tmp_path, PACKAGE, NEWER, NATIVE).faults == [
        "the testbed stopped before the repository's checks"
    ]


# --- Which release has a repository to check, and the settings to sign it ------


def stand_in_keyring(dist: Path, facts: project.Facts, key: Path, address: str) -> None:
    root = dist / "keyring-tree"
    sources = root / "etc/apt/sources.list.d" / f"{facts.package}.sources"
    keyring = root / "usr/share/keyrings" / f"{facts.keyring_package}.pgp"
    for path in sources, keyring, root / "DEBIAN" / "control":
        path.parent.mkdir(parents=True, exist_ok=True)
    sources.write_text(apt_repository.apt_source(address, platforms.read()))
    shutil.copy(key, keyring)
    (root / "DEBIAN" / "control").write_text(
        f"Package: {facts.keyring_package}\nVersion: {facts.changelog_version}\n"
        "Architecture: all\nMaintainer: nobody <nobody@example.org>\nDescription: a stand-in\n"
    )
    subprocess.run(
        ["dpkg-deb", "--root-owner-group", "-b", root, dist / facts.keyring],
        check=True,
        capture_output=True,
    )


@pytest.fixture
def signed_dist(tmp_path: Path, throwaway_key: KeyMaker) -> tuple[Path, Key]:
    """A release folder with an apt/ and the keyring package of a throwaway key."""
    key = throwaway_key()
    dist = tmp_path / "dist"
    (dist / "apt").mkdir(parents=True)
    stand_in_keyring(dist, project.read(), key.public, "http://127.0.0.1/apt")
    return dist, key


@pytest.mark.needs("gpg", "gpg-agent", "gpgconf")
def test_a_signed_release_is_checked_with_the_key_of_its_keyring(
    signed_dist: tuple[Path, Key], monkeypatch: pytest.MonkeyPatch
) -> None:
    dist, key = signed_dist
    for name, value in key.settings.items():
        monkeypatch.setenv(name, value)
    facts = project.read()
    repo = debs.repository_of(dist, facts, dist.parent)
    assert repo is not None
    assert repo.serving == debs_repository.serving("http://127.0.0.1/apt")
    assert (repo.chosen.fingerprint, repo.keyring.version) == (
        key.fingerprint,
        facts.changelog_version,
    )


@pytest.mark.needs("gpg", "gpg-agent", "gpgconf")
@pytest.mark.parametrize(
    ("settings", "refused"),
    [
        ("none", "RELEASE_GNUPGHOME and RELEASE_KEY are not set"),
        ("no key", "RELEASE_KEY is not set"),
        ("another key", "is not the key of feet-to-inches-archive-keyring_"),
    ],
)
def test_a_signed_release_without_its_key_is_refused_naming_the_settings(
    signed_dist: tuple[Path, Key],
    throwaway_key: KeyMaker,
    monkeypatch: pytest.MonkeyPatch,
    settings: str,
    refused: str,
) -> None:
    dist, key = signed_dist
    monkeypatch.delenv(signing.HOME, raising=False)
    monkeypatch.delenv(signing.KEY, raising=False)
    if settings == "no key":
        monkeypatch.setenv(signing.HOME, str(key.home))
    if settings == "another key":
        for name, value in throwaway_key().settings.items():
            monkeypatch.setenv(name, value)
    with pytest.raises(debs.Refused, match=refused):
        debs.repository_of(dist, project.read(), dist.parent)


def test_an_unsigned_release_has_no_repository_to_check(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    assert debs.repository_of(tmp_path, project.read(), tmp_path) is None
    assert "there is no repository to check" in capsys.readouterr().err


def test_an_upgrade_that_passed_is_told_apart_from_the_faults_before_it(tmp_path: Path) -> None:
    left_as_passed(tmp_path)
    (tmp_path / "audit.log").write_text("N: a notice\n")
    outcome = debs_repository.judge(tmp_path, PACKAGE, NEWER, NATIVE)
    assert outcome.faults == ["apt-get update --audit: N: a notice"]
    assert outcome.upgraded


@pytest.mark.needs("openssl")
@pytest.mark.parametrize("name", ["apt.example.org", "127.0.0.1"])
def test_the_certificate_is_of_the_name_and_trusted_alone(tmp_path: Path, name: str) -> None:
    debs_repository.certificate(name, tmp_path / "tls")
    check = ["openssl", "verify", "-CAfile", "server.crt", "-purpose", "sslserver"]
    named = ["-verify_hostname", name] if name[0].isalpha() else ["-verify_ip", name]
    done = subprocess.run(
        [*check, *named, "server.crt"], cwd=tmp_path / "tls", capture_output=True, text=True
    )
    assert done.returncode == 0, done.stdout + done.stderr
    other = subprocess.run(
        [*check, "-verify_hostname", "other.example.org", "server.crt"],
        cwd=tmp_path / "tls",
        capture_output=True,
    )
    assert other.returncode != 0


def fetch_over_tls(tmp_path: Path, served: Path, trusted: Path) -> str:
    """What this machine's apt says fetching a file over TLS from a server of
    the certificate in SERVED, told to trust TRUSTED for 127.0.0.1."""
    import http.server
    import ssl
    import threading

    (tmp_path / "www").mkdir(exist_ok=True)
    (tmp_path / "www" / "InRelease").write_text("served\n")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(served / "server.crt", served / "server.key")

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, format: str, *args: object) -> None:
            pass

    handler = functools.partial(Quiet, directory=str(tmp_path / "www"))
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as server:
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        done = subprocess.run(
            ["/usr/lib/apt/apt-helper", "-o", f"Acquire::https::127.0.0.1::CAInfo={trusted}"]
            + ["-o", "APT::Sandbox::User=root", "-o", "Acquire::Retries=0", "download-file"]
            + [f"https://127.0.0.1:{server.server_address[1]}/InRelease", tmp_path / "got"],
            capture_output=True,
            text=True,
        )
        server.shutdown()
    return done.stdout + done.stderr if done.returncode else "fetched"


@pytest.mark.needs("openssl", "/usr/lib/apt/apt-helper")
def test_apt_trusts_the_certificate_over_tls_and_no_other(tmp_path: Path) -> None:
    for name in "good", "other":
        debs_repository.certificate("127.0.0.1", tmp_path / name)
    good = tmp_path / "good" / "server.crt"
    assert fetch_over_tls(tmp_path, tmp_path / "good", good) == "fetched"
    assert (tmp_path / "got").read_text() == "served\n"
    said = fetch_over_tls(tmp_path, tmp_path / "other", good)
    assert "Certificate verification failed" in said, said


@pytest.mark.stage("dist")
@pytest.mark.needs("git", "dpkg-buildpackage", "dpkg-deb")
def test_the_newer_keyring_holds_the_release_s_key_and_apt_source(tmp_path: Path) -> None:
    """The tarball's, as the release's keyring does: else the upgrade finds
    its conffile changed, and dpkg asks the user."""
    from releng.lib import ROOT

    facts = project.read()
    tarball = tmp_path / facts.source_tarball
    prefix = f"--prefix={facts.program}-{facts.version}/"
    subprocess.run(["git", "-C", ROOT, "archive", prefix, "-o", tarball, "HEAD"], check=True)
    newer = dataclasses.replace(facts, changelog_version=f"{facts.changelog_version}+check1")
    for folder in "logs", "scratch":
        (tmp_path / folder).mkdir()
    runner = steps.Runner(tmp_path / "logs", tmp_path / "scratch", lambda _: None)
    built = debs_repository.build_newer(runner, tarball, facts, newer)
    unpacked = tmp_path / "unpacked"
    subprocess.run(["dpkg-deb", "-x", built / newer.keyring, unpacked], check=True)
    for held, committed in [
        ("etc/apt/sources.list.d/feet-to-inches.sources", apt_repository.SOURCES),
        (
            "usr/share/keyrings/feet-to-inches-archive-keyring.pgp",
            signing.PUBLIC_KEY.relative_to(ROOT),
        ),
    ]:
        shown: list[str | Path] = ["git", "-C", ROOT, "show", f"HEAD:{committed}"]
        assert (unpacked / held).read_bytes() == subprocess.run(shown, capture_output=True).stdout
