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
asked for, so then only the files without their signatures are. And
osslsigncode's remove-signature gives back the unsigned file: an .exe
whose size is a multiple of 8 and whose PE checksum is its own, as a
stripped one is (signing pads it to 8, and taking the signature out keeps
the padding and writes the checksum anew), and an .msi laid out as
osslsigncode lays it out (releng/windows/msilayout.py). What would not
come back is refused before it is signed.

check-release verifies each signature against the certificate that
CHECK_RELEASE_AUTHENTICODE_CERT names (CI's throwaway one), with osslsigncode.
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
# The PE header's offset, and the checksum's and certificate table's places after it.
PE_OFFSET_AT = 0x3C
CHECKSUM_AT = 24 + 64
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
        return {
            PKCS12: str(self.pkcs12),
            PASSWORD_FILE: str(self.password_file),
            TIMESTAMP_URL: self.timestamp_url,
        }

    def dated(self, epoch: int) -> list[str]:
        """osslsigncode's words for the signature's time."""
        return ["-ts", self.timestamp_url] if self.timestamp_url else ["-time", str(epoch)]


def _secret_file(name: str, value: str) -> tuple[Path | None, bytes, str | None]:
    """The file a setting names, its bytes, or what is wrong with it."""
    path = Path(value).absolute()
    try:
        mode = os.stat(path).st_mode
        if not stat.S_ISREG(mode):
            return None, b"", f"{name}={value} is not a file"
        if mode & 0o077:
            return (
                None,
                b"",
                f"{name}={value} has mode {mode & 0o777:o}: others could read what signs the"
                f" Windows files; chmod 600 it",
            )
        return path, path.read_bytes(), None
    except OSError as error:
        return None, b"", f"{name}={value}: {error.strerror}"


def _certificate(pkcs12: bytes, password: bytes) -> tuple[str, datetime, str | None]:
    """The certificate's subject and expiry, or what keeps it from signing code."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    from cryptography.hazmat.primitives.serialization import pkcs12 as reader
    from cryptography.x509.oid import ExtendedKeyUsageOID

    try:
        key, certificate, _ = reader.load_key_and_certificates(pkcs12, password)
    except ValueError:
        return (
            "",
            datetime.min,
            f"the password in {PASSWORD_FILE} does not open it, or it is no PKCS#12 file",
        )
    if key is None or certificate is None:
        return "", datetime.min, "it holds no certificate with its key"
    subject = certificate.subject.rfc4514_string()
    expires = certificate.not_valid_after
    public = (serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    if certificate.public_key().public_bytes(*public) != key.public_key().public_bytes(*public):
        return subject, expires, "its key is not its certificate's"
    if not isinstance(key, rsa.RSAPrivateKey):
        kind = "an EC key" if isinstance(key, ec.EllipticCurvePrivateKey) else "a key"
        return (
            subject,
            expires,
            f"it holds {kind}, not an RSA one: its signatures would differ each time, and so"
            " would the release's files",
        )
    try:
        usages = certificate.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
    except x509.ExtensionNotFound:
        usages = x509.ExtendedKeyUsage([])
    if ExtendedKeyUsageOID.CODE_SIGNING not in usages:
        return subject, expires, "its certificate is not for code signing (extended key usage)"
    try:
        usage = certificate.extensions.get_extension_for_class(x509.KeyUsage).value
        if not usage.digital_signature:
            return subject, expires, "its certificate's key usage lacks digitalSignature"
    except x509.ExtensionNotFound:
        pass
    now = datetime.utcnow()
    if not certificate.not_valid_before <= now <= expires:
        return (
            subject,
            expires,
            f"its certificate is valid from {certificate.not_valid_before} to {expires} (UTC) only",
        )
    return subject, expires, None


def settings(environ: Mapping[str, str]) -> tuple[Settings | None, list[str]]:
    """The certificate to sign with, or None for unsigned files; or the
    refusals that say what is wrong with the settings."""
    pkcs12, password_file = environ.get(PKCS12, ""), environ.get(PASSWORD_FILE, "")
    url = environ.get(TIMESTAMP_URL, "")
    if not pkcs12 and not password_file:
        if url:
            return None, [f"{TIMESTAMP_URL} is set, but {PKCS12} and {PASSWORD_FILE} are not"]
        return None, []
    both = (
        "the Windows files are signed with both, a PKCS#12 file and the file of its password"
        " (RELEASING.md), and unsigned with neither"
    )
    if not pkcs12 or not password_file:
        given, missing = (PKCS12, PASSWORD_FILE) if pkcs12 else (PASSWORD_FILE, PKCS12)
        return None, [f"{given} is set but {missing} is not: {both}"]
    refused = []
    if url and not url.startswith(("http://", "https://")):
        refused.append(f"{TIMESTAMP_URL}={url} is not an http:// or https:// URL")
    p12_path, p12, wrong_p12 = _secret_file(PKCS12, pkcs12)
    password_path, password, wrong_password = _secret_file(PASSWORD_FILE, password_file)
    refused += [wrong for wrong in (wrong_p12, wrong_password) if wrong]
    if refused or p12_path is None or password_path is None:
        return None, refused
    # As osslsigncode reads it: the file, less its line ends at the end.
    password = password.rstrip(b"\r\n")
    if not password:
        return None, [f"{PASSWORD_FILE}={password_file} holds no password"]
    try:
        subject, expires, wrong = _certificate(p12, password)
    except ImportError:
        # Unread, it could be any certificate: nothing is signed with one unchecked.
        return None, [
            f"{PKCS12}={pkcs12} cannot be checked: it is read with Debian's"
            f" {needs.MODULES[MODULES[0]]}, which is missing"
        ]
    if wrong:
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


def _pe(data: bytes) -> tuple[int, int] | None:
    """The PE checksum's offset and the certificate table's, or None for no PE file."""
    try:
        (header,) = struct.unpack_from("<I", data, PE_OFFSET_AT)
        (magic,) = struct.unpack_from("<H", data, header + 24)
    except struct.error:
        return None
    if data[:2] != b"MZ" or data[header : header + 4] != b"PE\0\0" or magic not in CERTIFICATES_AT:
        return None
    return header + CHECKSUM_AT, header + CERTIFICATES_AT[magic]


def pe_checksum(data: bytes, at: int) -> int:
    """The PE checksum of DATA, whose own is at AT: its 16-bit words added
    with their carries, then its length."""
    blanked = data[:at] + bytes(4) + data[at + 4 :]
    blanked += bytes(len(blanked) % 2)
    total: int = sum(struct.unpack(f"<{len(blanked) // 2}H", blanked))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def unsigned_faults(data: bytes) -> list[str]:
    """Why remove-signature would not give back these bytes of an unsigned
    .exe once they are signed, or why they are no unsigned .exe."""
    places = _pe(data)
    if places is None:
        return ["it is no PE file"]
    checksum_at, table_at = places
    faults = []
    if struct.unpack_from("<II", data, table_at) != (0, 0):
        faults.append("it is signed already")
    if len(data) % 8:
        faults.append(
            f"its size, {len(data)} bytes, is no multiple of 8: signing pads it, and the"
            " padding stays when the signature is taken out (is it stripped?)"
        )
    (given,) = struct.unpack_from("<I", data, checksum_at)
    if given != pe_checksum(data, checksum_at):
        faults.append(
            f"its PE checksum, {given:08x}, is not its own, {pe_checksum(data, checksum_at):08x}:"
            " taking the signature out writes its own"
        )
    return faults


def osslsigncode(*words: str | Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        ["osslsigncode", *map(str, words)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )


def _sign_words(chosen: Settings, epoch: int) -> list[str]:
    return ["-pkcs12", str(chosen.pkcs12), "-readpass", str(chosen.password_file)] + [
        "-h",
        DIGEST,
        *chosen.dated(epoch),
    ]


def sign(path: Path, chosen: Settings, epoch: int, kept: Path | None = None) -> str:
    """Signs PATH, an .exe or an .msi, in place, whole; says so.
    KEPT, if given, keeps each .exe's signed copy by what it signed, so that
    the same file is signed once: with a timestamp server, a second
    signature would differ."""
    data = path.read_bytes()
    if path.suffix.lower() == ".msi":
        from releng.windows import msilayout  # python3-olefile, for an .msi only

        header, root, streams = msilayout.read(path)
        if msilayout.laid_out(header, root, streams) != data:
            raise SignError(f"{path} is not laid out as osslsigncode lays it out (make-msi does)")
    else:
        faults = unsigned_faults(data)
        if faults:
            raise SignError(f"{path} would not come back from its signature: {'; '.join(faults)}")
    words = _sign_words(chosen, epoch)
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
    table, or the installer's signature stream."""
    if path.suffix.lower() == ".msi":
        import olefile

        with olefile.OleFileIO(str(path)) as package:
            return bool(package.exists(MSI_SIGNATURE))
    data = path.read_bytes()
    places = _pe(data)
    return places is not None and struct.unpack_from("<II", data, places[1]) != (0, 0)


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
    kind = ["-newkey", "ec", "-pkeyopt", f"ec_paramgen_curve:{key[3:]}"]
    new_key = kind if key.startswith("ec:") else ["-newkey", key]
    certificate, pkcs12, secret = (
        folder / "certificate.pem",
        folder / "certificate.p12",
        folder / "key.pem",
    )
    openssl = [
        "openssl",
        "req",
        "-x509",
        *new_key,
        "-noenc",
        "-keyout",
        secret,
        "-out",
        certificate,
    ]
    openssl += ["-days", "2", "-subj", subject, "-addext", f"extendedKeyUsage={usage}"]
    openssl += ["-addext", "keyUsage=digitalSignature"]
    try:
        subprocess.run([str(word) for word in openssl], check=True, capture_output=True)
        export = ["openssl", "pkcs12", "-export", "-inkey", secret, "-in", certificate]
        export += ["-out", pkcs12, "-passout", f"file:{password}"]
        subprocess.run([str(word) for word in export], check=True, capture_output=True)
    finally:
        secret.unlink(missing_ok=True)
    pkcs12.chmod(0o600)
    return Throwaway(pkcs12, password, certificate)


def without_signature(path: Path, out: Path) -> None:
    """OUT: PATH with its signature taken out, by osslsigncode remove-signature."""
    done = osslsigncode("remove-signature", "-in", path, "-out", out)
    if done.returncode != 0:
        raise SignError(f"osslsigncode could not take the signature out of {path}:\n{done.stdout}")
