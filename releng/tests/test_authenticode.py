"""The Authenticode settings' refusals, each naming its setting; nothing
signed without them; and, with throwaway certificates, signatures that are
the same bytes each time, that osslsigncode verify takes and refuses once
the file changes, and that, extracted and attached to the unsigned file,
give the signed file back: a MinGW-w64 program (windows), the .zip that the
windows preset packs (windows), an installer that make-msi builds (dist).
check-rebuild takes a rebuild so, and the unsigned files only as they are,
and refuses one with a byte changed; a file signed already, or no .exe, is
refused; windows sign signs a program once, the .zip's and the .msi's
alike."""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
from collections.abc import Callable
from typing import Any
from datetime import datetime
from pathlib import Path

import pytest

from releng.__main__ import main
from releng.lib import authenticode, project
from releng.lib.authenticode import PASSWORD_FILE, PKCS12, TIMESTAMP_URL
from releng.tests.harness import CertificateMaker, TreeCopy, environment, hide_module

OPENSSL = pytest.mark.needs("openssl")
# What reads a certificate, and then what signs with it too.
READS = pytest.mark.needs("openssl", "cryptography")
SIGNS = pytest.mark.needs("openssl", "cryptography", "osslsigncode")
MINGW = pytest.mark.needs("x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-strip")
# Sun, 20 Dec 2026 06:00:00 +0000.
EPOCH = 1797746400


def refusal(environ: dict[str, str]) -> str:
    chosen, refused = authenticode.settings(environ)
    assert chosen is None and len(refused) == 1, refused
    return refused[0]


def test_without_settings_nothing_is_signed(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    assert authenticode.settings({}) == (None, [])
    for name in authenticode.SETTINGS:
        monkeypatch.delenv(name, raising=False)
    program = tmp_path / "program.exe"
    program.write_bytes(b"MZ, not even a program")
    assert main(["windows", "sign", str(program)]) == 0
    assert program.read_bytes() == b"MZ, not even a program"
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize(
    "given, said",
    [
        (
            {PKCS12: "/some.p12"},
            f"{PKCS12} is set but {PASSWORD_FILE} is not: the Windows files are signed with both",
        ),
        ({PASSWORD_FILE: "/some.password"}, f"{PASSWORD_FILE} is set but {PKCS12} is not"),
        ({TIMESTAMP_URL: "http://127.0.0.1:9"}, f"{TIMESTAMP_URL} is set, but {PKCS12}"),
    ],
)
def test_one_setting_alone_is_refused_by_name(given: dict[str, str], said: str) -> None:
    assert said in refusal(given)


def chmod(mode: int) -> Callable[[Path], None]:
    return lambda path: path.chmod(mode)


def chown(path: Path) -> None:
    os.chown(path, 65534, 65534)


def write(data: bytes) -> Callable[[Path], object]:
    return lambda path: path.write_bytes(data)


def folder(path: Path) -> None:
    path.unlink()
    path.mkdir()


@OPENSSL
@pytest.mark.parametrize(
    "changed, change, named, said",
    [
        (PKCS12, Path.unlink, PKCS12, ": No such file or directory"),
        (PASSWORD_FILE, Path.unlink, PASSWORD_FILE, ": No such file or directory"),
        (PASSWORD_FILE, folder, PASSWORD_FILE, " is not a file"),
        (PKCS12, chmod(0o644), PKCS12, " has mode 644: others could read what signs the Windows"),
        (PASSWORD_FILE, chmod(0o640), PASSWORD_FILE, " has mode 640: others could read"),
        pytest.param(
            PKCS12,
            chown,
            PKCS12,
            " is owned by uid 65534, not the release's user, who could read",
            marks=pytest.mark.needs("root"),
        ),
        pytest.param(
            PASSWORD_FILE,
            chown,
            PASSWORD_FILE,
            " is owned by uid 65534",
            marks=pytest.mark.needs("root"),
        ),
        pytest.param(
            PASSWORD_FILE,
            write(b"wrong\n"),
            PKCS12,
            f" the password in {PASSWORD_FILE} does not",
            marks=READS,
        ),
        (PASSWORD_FILE, write(b"\r\n"), PASSWORD_FILE, " holds no password"),
        pytest.param(
            PKCS12, write(b"no PKCS#12 at all"), PKCS12, ", or it is no PKCS#12 file", marks=READS
        ),
    ],
)
def test_a_settings_file_that_cannot_serve_is_refused_by_name(
    throwaway_certificate: CertificateMaker,
    changed: str,
    change: Callable[[Path], object],
    named: str,
    said: str,
) -> None:
    made = throwaway_certificate()
    change(Path(made.settings[changed]))
    line = refusal(made.settings)
    assert line.startswith(f"{named}={made.settings[named]}") and said in line, line


@READS
@pytest.mark.parametrize(
    "key, usage, said",
    [
        ("rsa:2048", "serverAuth", "its certificate is not for code signing"),
        ("ec:prime256v1", "codeSigning", "it holds an EC key, not an RSA one: its signatures"),
    ],
)
def test_a_certificate_that_cannot_sign_code_is_refused(
    throwaway_certificate: CertificateMaker, key: str, usage: str, said: str
) -> None:
    made = throwaway_certificate(key=key, usage=usage)
    assert refusal(made.settings).startswith(
        f"{PKCS12}={made.pkcs12} cannot sign the Windows files: {said}"
    )


def remade(made: authenticode.Throwaway, **changed: Any) -> None:
    """MADE's PKCS#12 file made again by python3-cryptography, with its
    certificate's dates or extensions CHANGED, or without its key (key=None)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.hazmat.primitives.serialization import BestAvailableEncryption, pkcs12

    password = made.password_file.read_bytes().strip()
    key, certificate, _ = pkcs12.load_key_and_certificates(made.pkcs12.read_bytes(), password)
    assert isinstance(key, rsa.RSAPrivateKey) and certificate is not None
    start, end = changed.get("dates", (certificate.not_valid_before, certificate.not_valid_after))
    new = x509.CertificateBuilder(
        certificate.issuer,
        certificate.subject,
        certificate.public_key(),
        certificate.serial_number,
        start,
        end,
        changed.get("extensions", list(certificate.extensions)),
    ).sign(key, hashes.SHA256())
    made.pkcs12.write_bytes(
        pkcs12.serialize_key_and_certificates(
            None, changed.get("key", key), new, None, BestAvailableEncryption(password)
        )
    )


def signing_only() -> list[Any]:
    from cryptography import x509
    from cryptography.x509.oid import ExtendedKeyUsageOID

    usage = dict.fromkeys(
        ("content_commitment", "key_encipherment", "data_encipherment", "key_agreement"), False
    )
    usage.update(key_cert_sign=False, crl_sign=False, encipher_only=False, decipher_only=False)
    return [
        x509.Extension(
            x509.ExtendedKeyUsage.oid,
            False,
            x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]),
        ),
        x509.Extension(x509.KeyUsage.oid, True, x509.KeyUsage(True, **usage)),
    ]


def no_digital_signature() -> list[Any]:
    from cryptography import x509

    extensions = signing_only()
    usage = dict.fromkeys(
        ("content_commitment", "key_encipherment", "data_encipherment", "key_agreement"), False
    )
    usage.update(key_cert_sign=True, crl_sign=False, encipher_only=False, decipher_only=False)
    extensions[1] = x509.Extension(x509.KeyUsage.oid, True, x509.KeyUsage(False, **usage))
    return extensions


@READS
@pytest.mark.parametrize(
    "changed, said",
    [
        (lambda: {"key": None}, "it holds no certificate with its key"),
        (
            lambda: {"extensions": no_digital_signature()},
            "its certificate's key usage lacks digitalSignature",
        ),
        (
            lambda: {"dates": (datetime(2020, 1, 1), datetime(2020, 1, 3))},
            "its certificate is valid from 2020-01-01 00:00:00 to 2020-01-03 00:00:00 (UTC) only",
        ),
        (
            lambda: {"dates": (datetime(2099, 1, 1), datetime(2099, 1, 3))},
            "its certificate is valid from 2099-01-01 00:00:00 to",
        ),
    ],
)
def test_a_certificate_without_its_key_or_out_of_its_dates_or_uses_is_refused(
    throwaway_certificate: CertificateMaker, changed: Callable[[], dict[str, Any]], said: str
) -> None:
    # openssl makes a certificate of now, with its key; python3-cryptography the others.
    made = throwaway_certificate()
    remade(made, **changed())
    assert refusal(made.settings).startswith(
        f"{PKCS12}={made.pkcs12} cannot sign the Windows files: {said}"
    )


@READS
def test_a_key_that_is_not_the_certificate_s_is_refused(
    throwaway_certificate: CertificateMaker, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Neither openssl nor python3-cryptography makes or reads such a PKCS#12
    # file: the reader gives another key in place of the one it holds.
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.hazmat.primitives.serialization import pkcs12

    made, load = throwaway_certificate(), pkcs12.load_key_and_certificates

    def swapped(data: bytes, password: bytes | None) -> Any:
        _, certificate, more = load(data, password)
        return rsa.generate_private_key(65537, 2048), certificate, more

    monkeypatch.setattr(pkcs12, "load_key_and_certificates", swapped)
    assert refusal(made.settings) == (
        f"{PKCS12}={made.pkcs12} cannot sign the Windows files: its key is not its certificate's"
    )


@READS
@pytest.mark.parametrize("key_usage", [True, False])
def test_a_certificate_of_code_signing_alone_and_a_password_with_cr_lf_are_taken(
    throwaway_certificate: CertificateMaker, key_usage: bool
) -> None:
    # As Windows' tools write them: key usage critical, or none, and the password's line with CR LF.
    made = throwaway_certificate()
    remade(made, extensions=signing_only()[: 2 if key_usage else 1])
    made.password_file.write_bytes(made.password_file.read_bytes().strip() + b"\r\n")
    chosen, refused = authenticode.settings(made.settings)
    assert refused == [] and chosen is not None and chosen.subject == "CN=Throwaway"


@READS
def test_a_good_certificate_is_taken_with_its_subject(
    throwaway_certificate: CertificateMaker,
) -> None:
    made = throwaway_certificate()
    chosen, refused = authenticode.settings(made.settings)
    assert refused == [] and chosen is not None
    assert (chosen.pkcs12, chosen.password_file, chosen.subject) == (
        made.pkcs12,
        made.password_file,
        "CN=Throwaway",
    )
    # Made for checks as the release's must be kept: others may read neither.
    for path in made.pkcs12, made.password_file:
        assert stat.S_IMODE(path.stat().st_mode) == 0o600


@OPENSSL
def test_a_certificate_that_cannot_be_read_here_is_refused_naming_the_package(
    throwaway_certificate: CertificateMaker, monkeypatch: pytest.MonkeyPatch
) -> None:
    # As on a machine without python3-cryptography: a good one, and one that is no certificate.
    hide_module(monkeypatch, "cryptography")
    made = throwaway_certificate()
    for pkcs12 in made.pkcs12.read_bytes(), b"no PKCS#12 at all":
        made.pkcs12.write_bytes(pkcs12)
        assert refusal(made.settings) == (
            f"{PKCS12}={made.pkcs12} cannot be checked: it is read with Debian's"
            " python3-cryptography, which is missing"
        )


# --- Signing a program, with MinGW-w64 and osslsigncode (the windows stage). ---

windows_stage = pytest.mark.stage("windows")


@pytest.fixture(scope="module")
def programs(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """A small Windows program, linked and then stripped, as install --strip leaves it."""
    folder = tmp_path_factory.mktemp("program")
    (folder / "program.c").write_text("int main(void) { return 0; }\n", encoding="utf-8")
    gcc = ["x86_64-w64-mingw32-gcc", "program.c", "-o", "linked.exe"]
    subprocess.run(gcc, cwd=folder, check=True)
    shutil.copy(folder / "linked.exe", folder / "stripped.exe")
    subprocess.run(["x86_64-w64-mingw32-strip", "stripped.exe"], cwd=folder, check=True)
    return {"linked": folder / "linked.exe", "stripped": folder / "stripped.exe"}


def chosen(made: authenticode.Throwaway) -> authenticode.Settings:
    settings, refused = authenticode.settings(made.settings)
    assert settings is not None, refused
    return settings


def signed_copy(source: Path, at: Path, made: authenticode.Throwaway) -> Path:
    shutil.copy(source, at)
    authenticode.sign(at, chosen(made), EPOCH)
    return at


@windows_stage
@SIGNS
@MINGW
def test_a_stripped_program_signed_twice_is_the_same_bytes_and_its_signature_attaches(
    programs: dict[str, Path], tmp_path: Path, throwaway_certificate: CertificateMaker
) -> None:
    made = throwaway_certificate()
    first = signed_copy(programs["stripped"], tmp_path / "first.exe", made)
    second = signed_copy(programs["stripped"], tmp_path / "second.exe", made)
    assert first.read_bytes() == second.read_bytes() != programs["stripped"].read_bytes()
    assert authenticode.signed(first) and not authenticode.signed(programs["stripped"])
    verdict = authenticode.verify(first, made.certificate)
    assert verdict.good and "Signature verification: ok" in verdict.said, verdict.said
    authenticode.attach(first, programs["stripped"], tmp_path / "back.exe")
    assert (tmp_path / "back.exe").read_bytes() == first.read_bytes()


@windows_stage
@SIGNS
@MINGW
def test_a_changed_program_or_another_certificate_fails_verify(
    programs: dict[str, Path], tmp_path: Path, throwaway_certificate: CertificateMaker
) -> None:
    made, other = throwaway_certificate(), throwaway_certificate()
    good = signed_copy(programs["stripped"], tmp_path / "good.exe", made)
    assert not authenticode.verify(good, other.certificate).good
    changed = bytearray(good.read_bytes())
    changed[0x400 + 16] ^= 0xFF  # in the code
    (tmp_path / "changed.exe").write_bytes(changed)
    verdict = authenticode.verify(tmp_path / "changed.exe", made.certificate)
    assert not verdict.good and "MISMATCH" in verdict.said, verdict.said


def rebuilt_with(program: Path, change: Callable[[bytearray], object] | None, at: Path) -> Path:
    """AT: PROGRAM as a rebuild gives it back, CHANGEd if given."""
    data = bytearray(program.read_bytes())
    if change is not None:
        change(data)
    at.write_bytes(data)
    return at


def in_the_code(data: bytearray) -> None:
    data[0x400 + 16] ^= 0xFF


@windows_stage
@SIGNS
@MINGW
@pytest.mark.parametrize(
    "program, change, said",
    [
        # Unstripped, its size no multiple of 8: signing pads it, and attaching does too.
        ("linked", None, None),
        ("stripped", None, None),
        (
            "stripped",
            in_the_code,
            r"osslsigncode says Calculated message digest : \w+ MISMATCH",
        ),
        ("stripped", lambda data: data.extend(b"more"), "not its rebuild"),
    ],
)
def test_check_rebuild_takes_a_program_only_with_its_signature_attached(
    programs: dict[str, Path],
    tmp_path: Path,
    throwaway_certificate: CertificateMaker,
    program: str,
    change: Callable[[bytearray], object] | None,
    said: str | None,
) -> None:
    from releng.windows import check_rebuild

    released = signed_copy(programs[program], tmp_path / "released.exe", throwaway_certificate())
    kept = released.read_bytes()
    rebuilt = rebuilt_with(programs[program], change, tmp_path / "rebuilt.exe")
    if said is None:
        check_rebuild.same_signed(released, rebuilt, "the program")
    else:
        with pytest.raises(check_rebuild.Differs, match=said):
            check_rebuild.same_signed(released, rebuilt, "the program")
    assert released.read_bytes() == kept


@windows_stage
@SIGNS
@MINGW
def test_a_signed_program_or_no_program_is_refused_unsigned(
    programs: dict[str, Path], tmp_path: Path, throwaway_certificate: CertificateMaker
) -> None:
    made = throwaway_certificate()
    twice = signed_copy(programs["stripped"], tmp_path / "twice.exe", made)
    kept = twice.read_bytes()
    with pytest.raises(authenticode.SignError, match="twice.exe is signed already"):
        authenticode.sign(twice, chosen(made), EPOCH)
    (tmp_path / "text.exe").write_bytes(b"MZ, not even a program")
    with pytest.raises(authenticode.SignError, match="osslsigncode could not sign .*text.exe"):
        authenticode.sign(tmp_path / "text.exe", chosen(made), EPOCH)
    assert twice.read_bytes() == kept
    assert (tmp_path / "text.exe").read_bytes() == b"MZ, not even a program"
    with pytest.raises(authenticode.SignError, match="cannot extract the signature"):
        authenticode.attach(programs["stripped"], programs["linked"], tmp_path / "out.exe")


@windows_stage
@SIGNS
@MINGW
def test_the_sign_command_signs_each_program_once_with_the_settings(
    programs: dict[str, Path],
    tmp_path: Path,
    throwaway_certificate: CertificateMaker,
    monkeypatch: pytest.MonkeyPatch,
    capsys: pytest.CaptureFixture[str],
) -> None:
    made = throwaway_certificate()
    for name, value in made.settings.items():
        monkeypatch.setenv(name, value)
    kept = tmp_path / "kept"
    zip_exe, msi_exe = tmp_path / "zip.exe", tmp_path / "msi.exe"
    for path in zip_exe, msi_exe:
        shutil.copy(programs["stripped"], path)
    assert main(["windows", "sign", "--kept", str(kept), str(zip_exe)]) == 0
    (copy,) = kept.iterdir()
    # The same program again is given the copy signed before, not a signature of its own.
    copy.write_bytes(copy.read_bytes() + b"kept")
    assert main(["windows", "sign", "--kept", str(kept), str(msi_exe)]) == 0
    assert msi_exe.read_bytes() == zip_exe.read_bytes() + b"kept"
    out, err = capsys.readouterr()
    assert err == ""
    assert out.splitlines() == [
        f"sign: {zip_exe}: signed by CN=Throwaway, -time {project.read().epoch}",
        f"sign: {msi_exe}: its copy signed before, {copy}",
    ]
    # A setting that cannot sign fails the build that signs, naming it.
    made.password_file.write_text("wrong\n")
    assert main(["windows", "sign", str(programs["stripped"])]) == 1
    assert f"sign: {PKCS12}={made.pkcs12} cannot sign" in capsys.readouterr().err


@windows_stage
@SIGNS
@MINGW
def test_another_program_is_signed_itself_never_given_a_kept_copy_of_another_s(
    programs: dict[str, Path], tmp_path: Path, throwaway_certificate: CertificateMaker
) -> None:
    made, kept = throwaway_certificate(), tmp_path / "kept"
    first, second = tmp_path / "first.exe", tmp_path / "second.exe"
    shutil.copy(programs["stripped"], first)
    shutil.copy(programs["linked"], second)
    authenticode.sign(first, chosen(made), EPOCH, kept)
    said = authenticode.sign(second, chosen(made), EPOCH, kept)
    assert said.startswith(f"{second}: signed by CN=Throwaway")
    assert len(list(kept.iterdir())) == 2
    # Its own bytes, signed: its signature, attached to it unsigned, gives it back.
    authenticode.attach(second, programs["linked"], tmp_path / "back.exe")
    assert (tmp_path / "back.exe").read_bytes() == second.read_bytes() != first.read_bytes()


@windows_stage
@SIGNS
@pytest.mark.needs("x86_64-w64-mingw32-g++-posix", "cmake", "ninja", "strip-nondeterminism")
def test_the_windows_preset_signs_the_zip_s_exe_only_with_the_settings(
    tree_copy: TreeCopy, tmp_path: Path, throwaway_certificate: CertificateMaker
) -> None:
    import zipfile

    made = throwaway_certificate()
    plain_env = {k: v for k, v in environment().items() if k not in authenticode.SETTINGS}
    zips = {}
    for name, env in (("plain", plain_env), ("signed", {**plain_env, **made.settings})):
        tree = tree_copy(name)
        done = subprocess.run(
            ["cmake", "--workflow", "--preset", "windows"],
            cwd=tree,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        assert done.returncode == 0, done.stdout[-3000:]
        (zips[name],) = (tree / "build" / "windows").glob("*.zip")
    with zipfile.ZipFile(zips["plain"]) as plain, zipfile.ZipFile(zips["signed"]) as signed:
        (exe,) = [name for name in plain.namelist() if name.endswith(".exe")]
        assert plain.namelist() == signed.namelist()
        for name in plain.namelist():
            if name != exe:
                assert plain.read(name) == signed.read(name), name
        (tmp_path / "plain.exe").write_bytes(plain.read(exe))
        (tmp_path / "signed.exe").write_bytes(signed.read(exe))
    assert not authenticode.signed(tmp_path / "plain.exe")
    assert authenticode.verify(tmp_path / "signed.exe", made.certificate).good
    authenticode.attach(tmp_path / "signed.exe", tmp_path / "plain.exe", tmp_path / "back.exe")
    assert (tmp_path / "back.exe").read_bytes() == (tmp_path / "signed.exe").read_bytes()


# --- Signing an installer, with wixl and osslsigncode (the dist stage). ---


@pytest.fixture
def installer(tmp_path: Path) -> Path:
    """An installer that make-msi builds of small files."""
    from releng.windows import make_msi

    sources = {}
    for name in make_msi.PACKED:
        sources[name] = tmp_path / "files" / name
        sources[name].parent.mkdir(exist_ok=True)
        sources[name].write_bytes(f"{name}, a stand-in\r\n".encode() * 300)
    make_msi.make("1.2.3", sources, tmp_path / "made.msi", EPOCH)
    return tmp_path / "made.msi"


@pytest.mark.stage("dist")
@SIGNS
@pytest.mark.needs("wixl", "msibuild", "faketime")
def test_an_installer_signed_twice_is_the_same_bytes_and_its_signature_attaches(
    installer: Path, tmp_path: Path, throwaway_certificate: CertificateMaker
) -> None:
    made = throwaway_certificate()
    first = signed_copy(installer, tmp_path / "first.msi", made)
    second = signed_copy(installer, tmp_path / "second.msi", made)
    assert first.read_bytes() == second.read_bytes()
    assert authenticode.signed(first) and not authenticode.signed(installer)
    assert authenticode.verify(first, made.certificate).good
    authenticode.attach(first, installer, tmp_path / "back.msi")
    assert (tmp_path / "back.msi").read_bytes() == first.read_bytes()
    # Changed: a byte of its summary, which the signature covers.
    data = bytearray(first.read_bytes())
    where = data.find("1.2.3 installer".encode())
    data[where] = ord("9")
    (tmp_path / "changed.msi").write_bytes(data)
    assert not authenticode.verify(tmp_path / "changed.msi", made.certificate).good
    with pytest.raises(authenticode.SignError, match="first.msi is signed already"):
        authenticode.sign(first, chosen(made), EPOCH)


TEXTS = ("README.txt", "LICENSE.txt", "THIRD-PARTY-LICENSES.txt")


def flip(data: bytes) -> bytes:
    """DATA with a byte of its middle changed."""
    return data[: len(data) // 2] + bytes([data[len(data) // 2] ^ 1]) + data[len(data) // 2 + 1 :]


@pytest.mark.stage("dist")
@SIGNS
@MINGW
@pytest.mark.needs("wixl", "msibuild")
@pytest.mark.parametrize(
    "signs, changed, said",
    [
        (True, None, None),
        (True, "bin/feet_to_inches.exe", "bin/feet_to_inches.exe is not its rebuild with its"),
        (True, "README.txt", r"\.zip is not the rebuilt one in .*/README\.txt$"),
        (
            True,
            "msi-files/LICENSE.txt",
            r"\.msi is not its rebuild .*: .* Calculated DigitalSignature : \w+ MISMATCH",
        ),
        (False, None, None),
        (False, "bin/feet_to_inches.exe", r"the rebuilt .*\.zip is not the release's"),
        (False, "msi", r"the rebuilt .*\.msi is not the release's"),
    ],
)
def test_check_rebuild_takes_the_release_s_windows_files_only_as_rebuilt(
    programs: dict[str, Path],
    tmp_path: Path,
    throwaway_certificate: CertificateMaker,
    signs: bool,
    changed: str | None,
    said: str | None,
) -> None:
    import zipfile

    from releng.lib import ROOT
    from releng.windows import check_rebuild, make_msi

    facts = project.read()
    zip_name, msi_name = facts.windows("windows-x64", "zip"), facts.windows("windows-x64", "msi")
    dist, built, work = (tmp_path / name for name in ("dist", "built", "work"))
    for folder in dist, built / "msi-files", work:
        folder.mkdir(parents=True)
    made = throwaway_certificate()
    program = programs["stripped"]
    released = signed_copy(program, tmp_path / "signed.exe", made) if signs else program
    texts = {name: f"{name}, a stand-in\r\n".encode() for name in TEXTS}

    def pack(path: Path, exe: bytes, changed: str | None) -> None:
        files = {**texts, "bin/feet_to_inches.exe": exe}
        with zipfile.ZipFile(path, "w") as archive:
            for name, data in files.items():
                data = flip(data) if name == changed else data
                archive.writestr(f"{zip_name.removesuffix('.zip')}/{name}", data)

    def installer(exe: Path, out: Path) -> None:
        sources = {name: built / "msi-files" / name for name in TEXTS}
        make_msi.make(facts.version, {**sources, "feet_to_inches.exe": exe}, out)

    pack(dist / zip_name, released.read_bytes(), None)
    pack(built / zip_name, program.read_bytes(), changed)
    for name, data in texts.items():
        (built / "msi-files" / name).write_bytes(data)
    installer(released, dist / msi_name)
    installer(program, built / msi_name)
    if signs:
        authenticode.sign(dist / msi_name, chosen(made), EPOCH)
    for name in "msi-files/LICENSE.txt", "msi":
        path = built / (msi_name if name == "msi" else name)
        if changed == name:
            path.write_bytes(flip(path.read_bytes()))
    if said is None:
        assert "byte for byte" in check_rebuild.compare(dist, built, ROOT, facts, work)
    else:
        with pytest.raises(check_rebuild.Differs, match=said):
            check_rebuild.compare(dist, built, ROOT, facts, work)
