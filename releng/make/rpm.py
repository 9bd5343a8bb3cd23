"""Make the release's RPMs, and its dnf and zypper repository of them.

  releng/__main__.py rpm build DIST [ARCH...]
  releng/__main__.py rpm repository DIST OUT

build makes, of each static tarball in DIST whose platform packaging/platforms
gives an RPM, DIST/feet-to-inches-VERSION-1.ARCH.rpm: rpmbuild of the RPM
recipe, packaging/rpm/feet-to-inches.rpmbuild, which installs the tarball's
program as it is. Its time is debian/changelog's newest entry's (or
SOURCE_DATE_EPOCH), its build host a fixed name, its payload xz, so that
the same tarball gives the same bytes. The release then signs each RPM's
header by rpmsign with the project's key (sign_rpms()).

repository makes OUT: the RPMs in OUT/Packages, createrepo_c's repodata
dated at the same time (its revision too), the project's key armoured as
feet-to-inches.asc, and the committed .repo file, packaging/rpm/feet-to-inches.repo,
whose baseurl is the repository's address. The release signs
repodata/repomd.xml into repomd.xml.asc. A later version is published into
the same repository by making it again of the RPMs of both versions.

Both signatures are dated at the changelog's time, or at the key's making
if that is later, so that the same RPMs signed by the same key are the same
bytes (Ed25519's signatures hold nothing random).
"""

from __future__ import annotations

import argparse
import base64
import configparser
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
from collections.abc import Iterable, Mapping
from pathlib import Path

from releng.lib import ROOT, files, platforms, project, signing, steps
from releng.make import apt_repository

RECIPE = Path("packaging") / "rpm" / "feet-to-inches.rpmbuild"
REPO_FILE = Path("packaging") / "rpm" / "feet-to-inches.repo"
LINT_SETTINGS = Path("packaging") / "rpm" / "rpmlint.toml"
KEY = "feet-to-inches.asc"
PACKAGES = "Packages"
SIGNED = Path("repodata") / "repomd.xml.asc"
TOOLS = ("rpmbuild",)
SIGNED_TOOLS = ("rpmsign", "createrepo_c")
# What makes two builds of one tarball the same bytes, beside SOURCE_DATE_EPOCH.
SAME_BYTES = {
    "clamp_mtime_to_source_date_epoch": "1",
    "use_source_date_epoch_as_buildtime": "1",
    "_buildhost": "reproducible",
    # xz, which every RPM distribution's rpm reads, in one thread.
    "_binary_payload": "w9.xzdio",
}


class Refused(RuntimeError):
    pass


def repo_file(root: Path = ROOT) -> configparser.ConfigParser:
    parser = configparser.ConfigParser(interpolation=None)
    try:
        parser.read_string((root / REPO_FILE).read_text(encoding="utf-8"))
    except (OSError, UnicodeError, configparser.Error) as error:
        raise Refused(f"{REPO_FILE} cannot be read: {error}") from error
    return parser


def address(root: Path = ROOT) -> str:
    """The repository's address: the baseurl of the committed .repo file,
    whose key is the repository's own."""
    parser = repo_file(root)
    if parser.sections() != ["feet-to-inches"]:
        raise Refused(f"{REPO_FILE} holds other repositories than feet-to-inches")
    repo = parser["feet-to-inches"]
    url = repo.get("baseurl", "")
    if not apt_repository.ADDRESS_FORM.fullmatch(url):
        raise Refused(f"{REPO_FILE}'s baseurl {url!r} is not an http:// or https:// address")
    wanted = {
        "gpgcheck": "1",
        "repo_gpgcheck": "1",
        # zypper checks an RPM's own signature only when asked, once the index's is good.
        "pkg_gpgcheck": "1",
        "enabled": "1",
        "gpgkey": f"{url.rstrip('/')}/{KEY}",
    }
    wrong = [f"{name}={value}" for name, value in wanted.items() if repo.get(name) != value]
    if wrong:
        raise Refused(f"{REPO_FILE} must say {', '.join(wrong)}")
    return url.rstrip("/")


def changelog_entry(facts: project.Facts) -> tuple[str, str]:
    """The RPM's changelog line: the changelog's newest entry's date, in
    RPM's form, and its author."""
    from debian.changelog import Changelog

    with open(facts.root / "debian" / "changelog", encoding="utf-8") as file:
        author = Changelog(file, max_blocks=1, strict=True).author or ""
    return time.strftime("%a %b %d %Y", time.gmtime(facts.epoch)), author


def homepage(root: Path) -> str:
    """The project's site: the host its repositories are on."""
    parts = urllib.parse.urlsplit(address(root))
    return f"{parts.scheme}://{parts.netloc}/"


def rpmbuild(facts: project.Facts, row: platforms.Platform, tarball: Path, top: Path) -> list[str]:
    """rpmbuild's command for the RPM of ROW's static tarball, in TOP."""
    date, author = changelog_entry(facts)
    defines = {
        "_topdir": str(top),
        "_sourcedir": str(tarball.parent),
        "given_version": facts.version,
        "given_platform": row.name,
        "given_url": homepage(facts.root),
        "given_changelog_date": date,
        "given_packager": author,
        **SAME_BYTES,
    }
    words = ["rpmbuild", "-bb", "--quiet", "--target", f"{row.rpm_arch}-linux"]
    for name, value in defines.items():
        words += ["--define", f"{name} {value}"]
    return words + [str(facts.root / RECIPE)]


def build(dist: Path, facts: project.Facts, rows: Iterable[platforms.Platform]) -> list[Path]:
    """Each RPM of ROWS into DIST, of DIST's static tarballs."""
    made = []
    env = steps.clean_env(Path(tempfile.gettempdir()), {"SOURCE_DATE_EPOCH": str(facts.epoch)})
    for row in rows:
        if "rpm" not in row.files:
            raise Refused(f"packaging/platforms makes no RPM of {row.name}")
        tarball = dist / facts.static_tarball(row.name)
        if not tarball.is_file():
            raise Refused(f"{dist} lacks {tarball.name}, of which the {row.rpm_arch} RPM is made")
        with tempfile.TemporaryDirectory(prefix="rpmbuild.") as top:
            done = subprocess.run(
                rpmbuild(facts, row, tarball, Path(top)),
                env={**env, "HOME": top},  # no ~/.rpmmacros of the caller's
                stdin=subprocess.DEVNULL,
                capture_output=True,
                text=True,
            )
            built = Path(top) / "RPMS" / row.rpm_arch / facts.rpm(row)
            if done.returncode != 0 or not built.is_file():
                raise Refused(f"rpmbuild of {facts.rpm(row)}: {done.stderr.strip()}")
            files.copy_whole(built, dist / built.name)
        made.append(dist / built.name)
    return made


def signing_time(chosen: signing.Settings, env: Mapping[str, str], epoch: int) -> int:
    """The changelog's time, or the key's making if later: a signature older
    than its key is refused."""
    listed = subprocess.run(
        ["gpg", "--batch", "--with-colons", "--fixed-list-mode", "--list-keys", chosen.fingerprint],
        env=env,
        capture_output=True,
        text=True,
    ).stdout.splitlines()
    records = [line.split(":") for line in listed]
    made = [
        int(key[5])
        for key, fpr in zip(records, records[1:])
        if key[0] in ("pub", "sub") and fpr[0] == "fpr" and fpr[9] == chosen.fingerprint
    ]
    return max([epoch, *made])


def _gpg_words(chosen: signing.Settings, at: int) -> list[str]:
    # A key that asks for a passphrase fails rather than wait for one; the "!"
    # signs with that key, not another of its certificate.
    return ["--batch", "--no-tty", "--no-options", "--pinentry-mode", "error"] + [
        "--faked-system-time",
        f"{at}!",
        "--local-user",
        f"{chosen.fingerprint}!",
    ]


def sign_rpms(chosen: signing.Settings, rpms: Iterable[Path], at: int) -> steps.Command:
    """rpmsign's header signature of each RPM, in place, by the key at AT."""
    extra = " ".join(_gpg_words(chosen, at)[:-2])
    words = ["rpmsign", "--addsign", "--define", "__gpg /usr/bin/gpg"]
    words += ["--define", f"_gpg_name {chosen.fingerprint}!"]
    words += ["--define", f"_gpg_sign_cmd_extra_args {extra}", *map(str, rpms)]
    # No terminal: else rpmsign warns that it cannot name one to gpg's agent.
    return steps.Command(words, env={"GNUPGHOME": str(chosen.home), "GPG_TTY": "/dev/null"})


def sign_repository(chosen: signing.Settings, out: Path, at: int) -> steps.Command:
    """repomd.xml's detached armoured signature, which dnf and zypper check."""
    repomd = out / SIGNED.with_suffix("")
    words = ["gpg", *_gpg_words(chosen, at), "--digest-algo", "SHA512", "--armor"]
    words += ["--yes", "--output", str(out / SIGNED), "--detach-sign", str(repomd)]
    return steps.Command(words, env={"GNUPGHOME": str(chosen.home)})


def armoured(key: bytes) -> str:
    """An OpenPGP key in ASCII armour, as rpm --import and dnf's gpgkey take it."""
    crc = 0xB704CE
    for byte in key:
        crc ^= byte << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    text = base64.b64encode(key).decode("ascii")
    lines = [text[start : start + 64] for start in range(0, len(text), 64)]
    checksum = base64.b64encode((crc & 0xFFFFFF).to_bytes(3, "big")).decode("ascii")
    return "\n".join(
        ["-----BEGIN PGP PUBLIC KEY BLOCK-----", "", *lines, f"={checksum}"]
        + ["-----END PGP PUBLIC KEY BLOCK-----", ""]
    )


def wanted_rpms(facts: project.Facts, rows: list[platforms.Platform]) -> list[str]:
    return [facts.rpm(row) for row in platforms.with_files("rpm", rows)]


def make(rpms: Iterable[Path], out: Path, facts: project.Facts, key: Path) -> None:
    """The repository of RPMS in OUT, which it replaces, unsigned."""
    shutil.rmtree(out, ignore_errors=True)
    (out / PACKAGES).mkdir(parents=True)
    for rpm in sorted(rpms):
        files.copy_whole(rpm, out / PACKAGES / rpm.name)
        # primary.xml holds each RPM's modification time.
        os.utime(out / PACKAGES / rpm.name, (facts.epoch, facts.epoch))
    stamp = str(facts.epoch)
    words = ["createrepo_c", "--quiet", "--no-database", "--workers", "1"]
    words += ["--revision", stamp, "--set-timestamp-to-revision", str(out)]
    done = subprocess.run(words, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0 or done.stderr.strip():
        raise Refused(f"createrepo_c: {done.stderr.strip() or done.returncode}")
    text = armoured(key.read_bytes()).encode("ascii")
    files.write_whole(out / KEY, lambda part: part.write_bytes(text))
    files.copy_whole(ROOT / REPO_FILE, out / REPO_FILE.name)


def faults(
    out: Path, dist: Path, facts: project.Facts, rows: list[platforms.Platform], key: Path
) -> list[str]:
    """What differs in the repository OUT from the one make() makes again of
    DIST's RPMs, its signature aside."""
    with tempfile.TemporaryDirectory(prefix="rpm-repository.") as scratch:
        again = Path(scratch) / "rpm"
        try:
            make([dist / name for name in wanted_rpms(facts, rows)], again, facts, key)
        except (Refused, OSError) as error:
            return [f"it cannot be made again of {dist}'s RPMs: {error}"]
        maker = "the repository's tools make of the release's RPMs"
        return files.differences(again, out, maker, {SIGNED})


def arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("what", choices=("build", "repository"))
    parser.add_argument("dist", type=Path, metavar="DIST", help="the folder of the release's files")
    parser.add_argument(
        "more",
        nargs="*",
        metavar="ARCH|OUT",
        help="build: the architectures, by default all; repository: its folder",
    )


def main(args: argparse.Namespace) -> int:
    facts, rows = project.read(), platforms.read()
    try:
        if args.what == "build":
            chosen = [platforms.find(name, rows) for name in args.more]
            for made in build(args.dist, facts, chosen or platforms.with_files("rpm", rows)):
                print(f"rpm: {made.name}")
        elif len(args.more) != 1:
            raise Refused("rpm repository needs the repository's folder, OUT, alone")
        else:
            out = Path(args.more[0])
            rpms = [args.dist / name for name in wanted_rpms(facts, rows)]
            missing = [rpm.name for rpm in rpms if not rpm.is_file()]
            if missing:
                raise Refused(f"{args.dist} lacks {', '.join(missing)}")
            make(rpms, out, facts, signing.PUBLIC_KEY)
            print(f"rpm: the repository of {len(rpms)} RPMs in {out}")
    except (Refused, OSError, KeyError) as error:
        print(f"rpm: {error}", file=sys.stderr)
        return 1
    return 0
