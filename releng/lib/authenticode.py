"""The release's Authenticode certificate, and the signatures of the Windows files by it.

With a code-signing certificate as the release's settings,
RELEASE_AUTHENTICODE_PKCS12 (a PKCS#12 file of the certificate and its RSA
key) and RELEASE_AUTHENTICODE_PASSWORD_FILE (a file whose first line is its
password), the .exe, in the .zip and in the .msi, and then the .msi itself,
are signed by osslsigncode, SHA-256, after stripping, dated the time of
debian/changelog's newest entry (-time), or countersigned by the timestamp
server of RELEASE_AUTHENTICODE_TIMESTAMP_URL (-ts) where that is set. The
password goes to osslsigncode as its file's name, never on a command line.
Both settings or neither: without them the files are unsigned, as a plain
cmake --workflow --preset windows makes them.

Dated so, an RSA key's signature (PKCS#1 v1.5, which has nothing random in
it) is the same bytes each time: the signed files are as reproducible as
the others. A timestamp server's countersignature holds the moment it was
asked for, so then only the files without their signatures are. Either
way a rebuild is checked as osslsigncode checks one: the release file's
signature, extracted, attached to the rebuilt unsigned file gives the
release file back, byte for byte (attach(), windows check-rebuild).

check-release verifies each signature against the certificate that
CHECK_RELEASE_AUTHENTICODE_CERT names (CI's throwaway one), with osslsigncode.

The promises it keeps, each a test of tests/test_authenticode.py by its
words: without the settings nothing is signed; one setting alone, a
settings file that cannot serve, a certificate that cannot sign code (not
for code signing, an EC key, out of its dates, its key usage without
digitalSignature), a PKCS#12 without its key or whose key is not its
certificate's are each refused by name; a program signed twice is the same
bytes, and its signature attaches; a changed program, or another
certificate, fails verify; a signed file is not signed again; each program
is signed once, and another program is signed itself, never given a kept
copy of another's.
"""

from __future__ import annotations

import hashlib
import os
import secrets
import stat
import struct
import subprocess

from collections.abc import Mapping
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path

from releng.lib import files, needs, signing

PKCS12 = "RELEASE_AUTHENTICODE_PKCS12"
PASSWORD_FILE = "RELEASE_AUTHENTICODE_PASSWORD_FILE"
TIMESTAMP_URL = "RELEASE_AUTHENTICODE_TIMESTAMP_URL"
CHECK_CERT = "CHECK_RELEASE_AUTHENTICODE_CERT"
MSI_SIGNATURE = "\x05DigitalSignature"  # the installer's stream of its signature
SETTINGS = (PKCS12, PASSWORD_FILE, TIMESTAMP_URL)
TOOLS = ("osslsigncode",)
MODULES = ("cryptography",)  # what reads the certificate
DIGEST = "sha256"
# The PE header's offset, and the certificate table's place after it.
PE_OFFSET_AT = 0x3C
CERTIFICATES_AT = {0x10B: 24 + 128, 0x20B: 24 + 144}  # PE32, PE32+


class SignError(RuntimeError):
    """A file that could not be signed, or was not, and why."""


@dataclass(frozen=True)
class Settings:
    """The PKCS#12 file, its password's file, the timestamp server if any,
    and the certificate's subject and expiry, as the release says them."""

    pkcs12: Path
    password_file: Path
    timestamp_url: str
    subject: str
    expires: datetime

    @property
    def environment(self) -> dict[str, str]:
        """The settings, as a build that signs is given them."""
        given = (str(self.pkcs12), str(self.password_file), self.timestamp_url)
        return dict(zip(SETTINGS, given))

    def dated(self, epoch: int) -> list[str]:
        """osslsigncode's words for the signature's time."""
        return ["-ts", self.timestamp_url] if self.timestamp_url else ["-time", str(epoch)]


def _secret_file(name: str, value: str) -> tuple[Path, bytes]:
    """The file a setting names and its bytes; SignError says what is wrong with it."""
    path = Path(value).absolute()
    try:
        mode = os.stat(path).st_mode
        if not stat.S_ISREG(mode):
            raise SignError(f"{name}={value} is not a file")
        kept = files.private(path, "what signs the Windows files", 0o600)
        if kept is not None:
            raise SignError(f"{name}={value} {kept}")
        return path, path.read_bytes()
    except OSError as error:
        raise SignError(f"{name}={value}: {error.strerror}") from error


def _certificate(pkcs12: bytes, password: bytes) -> tuple[str, datetime]:
    """The certificate's subject and expiry; SignError says what keeps it from signing code."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    from cryptography.hazmat.primitives.serialization import pkcs12 as reader
    from cryptography.x509.oid import ExtendedKeyUsageOID

    try:
        key, certificate, _ = reader.load_key_and_certificates(pkcs12, password)
    except ValueError:
        raise SignError(
            f"the password in {PASSWORD_FILE} does not open it, or it is no PKCS#12 file"
        ) from None
    if key is None or certificate is None:
        raise SignError("it holds no certificate with its key")
    public = (serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    if certificate.public_key().public_bytes(*public) != key.public_key().public_bytes(*public):
        raise SignError("its key is not its certificate's")
    if not isinstance(key, rsa.RSAPrivateKey):
        kind = "an EC key" if isinstance(key, ec.EllipticCurvePrivateKey) else "a key"
        raise SignError(
            f"it holds {kind}, not an RSA one: its signatures would differ each time, and so"
            " would the release's files"
        )
    extensions = {type(extension.value): extension.value for extension in certificate.extensions}
    if ExtendedKeyUsageOID.CODE_SIGNING not in extensions.get(x509.ExtendedKeyUsage, []):
        raise SignError("its certificate is not for code signing (extended key usage)")
    if not getattr(extensions.get(x509.KeyUsage), "digital_signature", True):
        raise SignError("its certificate's key usage lacks digitalSignature")
    start, expires = certificate.not_valid_before, certificate.not_valid_after
    if not start <= datetime.utcnow() <= expires:
        raise SignError(f"its certificate is valid from {start} to {expires} (UTC) only")
    return certificate.subject.rfc4514_string(), expires


def settings(environ: Mapping[str, str]) -> tuple[Settings | None, list[str]]:
    """The certificate to sign with, or None for unsigned files; or the
    refusals that say what is wrong with the settings."""
    pkcs12, password_file = environ.get(PKCS12, ""), environ.get(PASSWORD_FILE, "")
    url = environ.get(TIMESTAMP_URL, "")
    if not pkcs12 and not password_file:
        if url:
            return None, [f"{TIMESTAMP_URL} is set, but {PKCS12} and {PASSWORD_FILE} are not"]
        return None, []
    if not pkcs12 or not password_file:
        given, missing = (PKCS12, PASSWORD_FILE) if pkcs12 else (PASSWORD_FILE, PKCS12)
        return None, [
            f"{given} is set but {missing} is not: the Windows files are signed with both, a"
            " PKCS#12 file and the file of its password (RELEASING.md), and unsigned with neither"
        ]
    refused, found = [], []
    if url and not url.startswith(("http://", "https://")):
        refused.append(f"{TIMESTAMP_URL}={url} is not an http:// or https:// URL")
    for name, value in (PKCS12, pkcs12), (PASSWORD_FILE, password_file):
        try:
            found.append(_secret_file(name, value))
        except SignError as error:
            refused.append(str(error))
    if refused:
        return None, refused
    (p12_path, p12), (password_path, password) = found
    # As osslsigncode reads it: the file, less its line ends at the end.
    password = password.rstrip(b"\r\n")
    if not password:
        return None, [f"{PASSWORD_FILE}={password_file} holds no password"]
    try:
        subject, expires = _certificate(p12, password)
    except ImportError:
        # Unread, it could be any certificate: nothing is signed with one unchecked.
        return None, [
            f"{PKCS12}={pkcs12} cannot be checked: it is read with Debian's"
            f" {needs.MODULES[MODULES[0]]}, which is missing"
        ]
    except SignError as wrong:
        return None, [f"{PKCS12}={pkcs12} cannot sign the Windows files: {wrong}"]
    return Settings(p12_path, password_path, url, subject, expires), []


def closing(chosen: Settings | None) -> str:
    """What the release says of the Windows files' signatures, at its end."""
    if chosen is None:
        return f"the Windows files are unsigned: {PKCS12} is not set"
    if chosen.timestamp_url:
        when = f"countersigned by the timestamp server {chosen.timestamp_url}"
    else:
        when = "dated the changelog's time"
    return (
        f"the .exe and the .msi are Authenticode-signed by {chosen.subject}, whose"
        f" certificate expires on {chosen.expires:%Y-%m-%d}; {when}"
    )


def _pe(data: bytes) -> int | None:
    """The certificate table's offset, or None for no PE file."""
    try:
        (header,) = struct.unpack_from("<I", data, PE_OFFSET_AT)
        (magic,) = struct.unpack_from("<H", data, header + 24)
    except struct.error:
        return None
    if data[:2] != b"MZ" or data[header : header + 4] != b"PE\0\0" or magic not in CERTIFICATES_AT:
        return None
    return int(header) + CERTIFICATES_AT[magic]


def osslsigncode(*words: str | Path) -> subprocess.CompletedProcess[str]:
    """What osslsigncode did and said, its output and errors as one."""
    command = ["osslsigncode", *map(str, words)]
    return subprocess.run(
        command,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )


def sign(path: Path, chosen: Settings, epoch: int, kept: Path | None = None) -> str:
    """Signs PATH, an .exe or an .msi, in place, whole; says so.
    KEPT, if given, keeps each .exe's signed copy by what it signed, so that
    the same file is signed once: with a timestamp server, a second
    signature would differ."""
    # osslsigncode would put its signature in the place of the one there.
    if signed(path):
        raise SignError(f"{path} is signed already")
    data = path.read_bytes()
    words = ["-pkcs12", str(chosen.pkcs12), "-readpass", str(chosen.password_file), "-h", DIGEST]
    words += chosen.dated(epoch)
    copy = None
    if kept is not None:
        what = hashlib.sha256(data + chosen.pkcs12.read_bytes() + " ".join(words).encode())
        copy = kept / f"{what.hexdigest()}{path.suffix}"
        if copy.is_file():
            files.copy_whole(copy, path, stat.S_IMODE(path.stat().st_mode))
            return f"{path}: its copy signed before, {copy}"

    def write(part: Path) -> None:
        done = osslsigncode("sign", *words, "-in", path, "-out", part)
        if done.returncode != 0:
            raise SignError(f"osslsigncode could not sign {path}:\n{done.stdout.strip()}")

    files.write_whole(path, write, stat.S_IMODE(path.stat().st_mode))
    if copy is not None:
        copy.parent.mkdir(parents=True, exist_ok=True)
        files.copy_whole(path, copy)
    return f"{path}: signed by {chosen.subject}, {' '.join(chosen.dated(epoch))}"


def verify(path: Path, certificate: Path) -> signing.Verdict:
    """osslsigncode's verdict on PATH's signature, against CERTIFICATE as the
    one authority it trusts."""
    done = osslsigncode("verify", "-CAfile", certificate, "-in", path)
    return signing.Verdict("osslsigncode", done.returncode == 0, done.stdout.strip())


def signed(path: Path) -> bool:
    """Whether PATH, an .exe or an .msi, carries a signature: a certificate
    table, or the installer's signature stream, as msiinfo lists it."""
    if path.suffix.lower() == ".msi":
        # What msiinfo cannot read holds no signature it could find either.
        listed = subprocess.run(["msiinfo", "streams", str(path)], capture_output=True, text=True)
        return listed.returncode == 0 and MSI_SIGNATURE in listed.stdout.splitlines()
    data = path.read_bytes()
    table = _pe(data)
    return table is not None and struct.unpack_from("<II", data, table) != (0, 0)


@dataclass(frozen=True)
class Throwaway:
    """A throwaway certificate: its PKCS#12 file, its password's file, and
    the certificate alone (PEM), which verify takes as its authority."""

    pkcs12: Path
    password_file: Path
    certificate: Path

    @property
    def settings(self) -> dict[str, str]:
        """The release's settings that sign with it."""
        return {PKCS12: str(self.pkcs12), PASSWORD_FILE: str(self.password_file)}


def make_certificate(
    folder: Path, subject: str, key: str = "rsa:3072", usage: str = "codeSigning"
) -> Throwaway:
    """A new self-signed certificate for USAGE, valid for two days, of a new
    KEY (openssl's -newkey, or ec:CURVE), in FOLDER, which it makes, as
    openssl makes them: for checks, never the release's. Its password is
    made here, into a file of mode 0600, which openssl reads; the key is
    only in the PKCS#12 file, also 0600."""
    folder.mkdir(mode=0o700)
    password = folder / "password"
    with os.fdopen(os.open(password, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as file:
        file.write(secrets.token_urlsafe(24) + "\n")
    curve = ["ec", "-pkeyopt", f"ec_paramgen_curve:{key[3:]}"]
    new_key = curve if key.startswith("ec:") else [key]
    made = Throwaway(folder / "certificate.p12", password, folder / "certificate.pem")
    secret = folder / "key.pem"
    request = ["req", "-x509", "-newkey", *new_key, "-noenc", "-keyout", secret, "-days", "2"]
    request += ["-subj", subject, "-addext", f"extendedKeyUsage={usage}"]
    request += ["-addext", "keyUsage=digitalSignature", "-out", made.certificate]
    export = ["pkcs12", "-export", "-inkey", secret, "-in", made.certificate]
    export += ["-out", made.pkcs12, "-passout", f"file:{password}"]
    try:
        for words in request, export:
            subprocess.run(["openssl", *map(str, words)], check=True, capture_output=True)
    finally:
        secret.unlink(missing_ok=True)
    made.pkcs12.chmod(0o600)
    return made


def attach(signed: Path, unsigned: Path, out: Path) -> str:
    """OUT: UNSIGNED with SIGNED's signature, extracted and attached by
    osslsigncode; what osslsigncode said of it, which trusts no certificate
    but the system's and so may fail a good one: OUT's bytes are the verdict."""
    signature = out.with_name(f"{out.name}.signature")
    try:
        done = osslsigncode("extract-signature", "-in", signed, "-out", signature)
        if done.returncode != 0:
            raise SignError(
                f"osslsigncode cannot extract the signature of {signed}:\n{done.stdout}"
            )
        out.unlink(missing_ok=True)
        done = osslsigncode("attach-signature", "-sigin", signature, "-in", unsigned, "-out", out)
    finally:
        signature.unlink(missing_ok=True)
    if not out.is_file():
        raise SignError(f"osslsigncode could not attach {signed}'s signature:\n{done.stdout}")
    return done.stdout
