"""The release command (bash scripts/release.sh), unsigned and signed, with a
throwaway CA and a local timestamp server; nothing reaches the network.
Each zip is made in a clone of this tree (its uncommitted changes too), so
that no test writes the tree's own build/ or zip.

  test_unsigned_zip       package_zip: what the unsigned zip holds and says,
                          its reproducible form, the same bytes again at the
                          first run's time
  test_signed_zip         package_signed_zip: the signed zip (signature,
                          signer, timestamp, the build inside, sums, record,
                          README.txt), the password nowhere it must not be;
                          it leaves the zip in --signed-zip for the others
  test_signed_image       package_signed_image: the image checks pass the
                          signed exe and fail it with anything else past
                          its sections
  TestSigningInputs       package_signing_inputs: the command line, what the
                          release says it will do, each wrong signing input
                          refused with its one line and no zip, a signature
                          without a timestamp, a signer's name that is no
                          text to fill in, a copy signed elsewhere
  test_rebuild_sequence   package_rebuild_sequence: the release check's
                          rebuild, and the releaser's command, with the
                          signed zip's Velbrin.exe, none and the unsigned
                          build as the copy signed elsewhere: each makes
                          its zip again, byte for byte

The signature's facts come from machinery.signature, the tools' verdicts
from their exit statuses: no tool's wording is read.
"""
import hashlib
import os
import re
import shutil
import struct
import sys
import time
import zipfile
from datetime import datetime, timezone

import pytest

from release_helpers import (HOSTILE_SIGNER, HOSTILE_SUBJECT, RELEASE, RELEASE_FILES, SIGNER, TOP, ZIP_NAME,
                             built_program, check_package_files, checksum_fixed, clone_with_changes,
                             code_byte_flipped, commit_time, head, local_env, read, recorded, release, run,
                             signer_pki, unpack, write, zip_of)
from machinery import facts, signature, signing
from timestamp_server import TimestampServer, free_port


@pytest.fixture(scope="module")
def signed_zip_folder(request):
    """Where package_signed_zip leaves its signed zip (out/ZIP, unpacked/), for the others and the e2e runs."""
    folder = request.config.getoption("--signed-zip")
    assert folder, "--signed-zip FOLDER: package_signed_zip's folder"
    return os.path.abspath(folder)


def signed_zip_of(folder):
    path = os.path.join(folder, "out", ZIP_NAME)
    assert os.path.isfile(path), f"no {path}: package_signed_zip makes it"
    return path


def verify_report(exe, pki):
    return run(["osslsigncode", "verify", "-CAfile", pki.ca_cert, "-TSA-CAfile", pki.ca_cert, "-in", exe])


def wrap_tools(folder, log):
    """Shims of osslsigncode and openssl, first on PATH, that log each command
    line and run the real tool: the password must be on none of them."""
    os.makedirs(folder, exist_ok=True)
    for tool in ("osslsigncode", "openssl"):
        real = shutil.which(tool)
        with open(os.path.join(folder, tool), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "{tool} $*" >>"{log}"\nexec "{real}" "$@"\n')
        os.chmod(os.path.join(folder, tool), 0o755)
    return folder


def files_holding(folder, secret):
    held = []
    for directory, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(directory, name)
            if not os.path.islink(path) and secret in read(path):
                held.append(path)
    return held


def certificate_der(path):
    """The DER of the first certificate in the PEM file PATH."""
    from asn1crypto import pem
    return next(der for kind, _, der in pem.unarmor(read(path), multiple=True) if kind == "CERTIFICATE")


def test_unsigned_zip(tmp_path):
    """The unsigned zip, made by the release command in a clone: the build's
    Velbrin.exe byte for byte, and the same zip from a second run."""
    clone = clone_with_changes(str(tmp_path / "clone"))
    zips, env = [], None
    for attempt in ("first", "second"):
        started = int(time.time())
        made = release(clone, env=env)
        assert made.returncode == 0 and os.path.isfile(zip_of(clone)) and made.stdout == zip_of(clone) + "\n", \
            f"release.sh makes {ZIP_NAME} and names it ({attempt} run):\n{made.stdout}{made.stderr}"
        zips.append(read(zip_of(clone)))
        if env is None:
            # The second run is told the first one's time, as the check's rebuild is.
            build_seconds = recorded(zips[0]).build_seconds
            assert started <= build_seconds <= time.time(), "Velbrin.buildinfo's Build-Date is the time of the build"
            env = dict(os.environ, SOURCE_DATE_EPOCH=str(build_seconds))
    built = built_program()
    files = check_package_files(zips[0], "unsigned", head(clone), built, commit_time(clone))
    assert files["Velbrin.exe"] == built, "the zip's Velbrin.exe is the release build's, byte for byte"
    assert zips[0] == zips[1], "a second release at the first one's build time makes the same zip, byte for byte"
    print(f"{ZIP_NAME}: Velbrin.exe as built (sha256 {hashlib.sha256(built).hexdigest()}), README.txt, "
          f"Velbrin.buildinfo and SHA256SUMS, {len(zips[0])} bytes")


def test_signed_zip(signed_zip_folder):
    """The fixture of the signed tests: FOLDER/out/ZIP and FOLDER/unpacked/Velbrin.exe, signed."""
    work = signed_zip_folder
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    pki, pfx = signer_pki(work)
    argv_log = os.path.join(work, "tool-command-lines.log")
    shims = wrap_tools(os.path.join(work, "shims"), argv_log)
    clone = clone_with_changes(os.path.join(work, "clone"))
    env = local_env(PATH=shims + os.pathsep + os.environ["PATH"])
    with TimestampServer(pki, os.path.join(work, "tsa")) as tsa:
        started = time.monotonic()
        made = release(clone, "--sign-pkcs12", pfx, "--sign-password-file", pki.password_file,
                       "--sign-timestamp-url", tsa.url, env=env)
        seconds = time.monotonic() - started
        answered = tsa.answered
    output = made.stdout + made.stderr
    assert made.returncode == 0 and os.path.isfile(zip_of(clone)), f"release.sh makes the signed zip:\n{output}"
    print(f"     build, signing and zip: {seconds:.2f} s; the zip {os.path.getsize(zip_of(clone))} bytes")
    assert answered == 1, f"the local timestamp server answered once, not {answered} times"
    out = os.path.join(work, "out")
    os.makedirs(out)
    zip_path = shutil.copy(zip_of(clone), os.path.join(out, ZIP_NAME))

    unpacked = os.path.join(work, "unpacked")
    assert unpack(zip_path, unpacked) == RELEASE_FILES, "the zip holds README.txt, SHA256SUMS, Velbrin.buildinfo, " \
        "Velbrin.exe"
    exe = os.path.join(unpacked, "Velbrin.exe")
    report = verify_report(exe, pki)
    assert report.returncode == 0, "osslsigncode verify: the signature and its timestamp verify against the " \
        f"throwaway CA (exit status 0)\n{report.stdout}{report.stderr}"
    untrusted = run(["osslsigncode", "verify", "-CAfile", "/dev/null", "-in", exe])
    assert untrusted.returncode != 0, "without the throwaway CA, the signature is not trusted"
    reference = built_program()
    found = signature.examine(read(exe), reference)
    assert found["signed"] and found["problem"] == "", \
        f"the zip's Velbrin.exe is the build with one sound signature added, every byte: {found['problem']}"
    assert found["signer"] == SIGNER, f"the signer is the test certificate: {found['signer']}, want {SIGNER}"
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ", found["timestamp"]), \
        f"the signature carries the local server's timestamp: {found['timestamp']}"
    fingerprints = {name: hashlib.sha256(certificate_der(pki.path(name + ".pem"))).hexdigest()
                    for name in ("signer", "tsa")}
    assert found["signer_sha256"] == fingerprints["signer"], "the signer's fingerprint is the test certificate's"
    assert found["authority"] == "CN=Velbrin Throwaway Test TSA" and found["authority_sha256"] == fingerprints["tsa"], \
        f"the timestamp authority is the local server's, with its certificate's fingerprint: {found}"

    # Without its signature the zip's Velbrin.exe is the build: judged as
    # the check judges it (osslsigncode's remove-signature need not give
    # the padding of every toolchain's image back).
    removed = run(["osslsigncode", "remove-signature", "-in", exe, "-out", os.path.join(work, "stripped.exe")])
    assert removed.returncode == 0 and signature.examine(read(exe), reference)["problem"] == "", \
        "without its signature, the zip's Velbrin.exe is the release build's (checksum and padding too)"
    assert read(facts.presets(clone).release.program) == reference, \
        "the signing clone's own Velbrin.exe is unsigned and the same bytes"

    check_package_files(read(zip_path), "timestamped", head(clone), reference, commit_time(clone), SIGNER,
                        found["timestamp"])

    # The password: read by the tools from its file, and nowhere else.
    command_lines = read(argv_log).decode() if os.path.exists(argv_log) else ""
    assert "-readpass " in command_lines and "-passin file:" in command_lines, \
        f"the signing ran through the logging shims: {command_lines}"
    assert pki.password not in command_lines, "the password is on no command line"
    assert pki.password not in output, "the password is not in the release's output"
    held = files_holding(os.path.join(clone, "build"), pki.password.encode()) + \
        files_holding(out, pki.password.encode())
    assert not held, f"the password is in no file of the build folder and the zip's folder: {', '.join(held)}"
    print(f"{ZIP_NAME}: signed by {SIGNER}, timestamped, and the unsigned build without its signature")


# The image checks of the signed Velbrin.exe.

def appended(signed, unsigned):
    return checksum_fixed(signed + b"VELBRIN!")


def grown_table(also_length):
    def mutant(signed, unsigned):
        image = signature.Image(signed)
        table_at = image.table_at
        data = bytearray(signed) + bytes(8)
        struct.pack_into("<I", data, image.security_at + 4, image.table_size + 8)
        if also_length:
            struct.pack_into("<I", data, table_at, struct.unpack_from("<I", data, table_at)[0] + 8)
        data[-8:] = b"VELBRIN!"
        return checksum_fixed(data)
    return mutant


def gap(signed, unsigned):
    image = signature.Image(signed)
    data = bytearray(signed[:image.table_at]) + bytes(8) + signed[image.table_at:]
    struct.pack_into("<I", data, image.security_at, image.table_at + 8)
    return checksum_fixed(data)


def stale_checksum(signed, unsigned):
    checksum_at = signature.Image(signed).checksum_at
    data = bytearray(signed)
    data[checksum_at:checksum_at + 4] = unsigned[checksum_at:checksum_at + 4]
    return bytes(data)


def unsigned_fails(unsigned):
    """What the unsigned build fails as a signed image: its certificate
    table, and its checksum where its linker leaves that zero (LLD does),
    which the signer writes."""
    checksum_at = signature.Image(unsigned).checksum_at
    written = struct.unpack_from("<I", unsigned, checksum_at)[0]
    return ["certificate table holds one signature"] + ([] if written else ["checksum valid"])


def image_check(path, *options):
    checker = os.path.join(TOP, "tests", "image", "check_image.py")
    result = run([sys.executable, checker, *options, path, os.path.join(RELEASE.folder, "Velbrin.map"),
                  os.path.join(TOP, "res", "resource.h"), RELEASE.disassembler])
    return result.returncode, re.findall(r"^FAIL ([^:\n]*)", result.stdout, re.M), result.stdout


# Each image, its options, and the facts it must fail (none: it passes), or
# what gives them from the unsigned build.
IMAGES = [
    ("the signed Velbrin.exe, --signed", lambda signed, unsigned: signed, ["--signed"], []),
    ("the signed Velbrin.exe as the build's own image", lambda signed, unsigned: signed, [],
     ["size at most 6144 bytes", "no security directory", "no overlay"]),
    ("the unsigned build, --signed", lambda signed, unsigned: unsigned, ["--signed"], unsigned_fails),
    ("bytes-after-the-table", appended, ["--signed"], ["no overlay"]),
    ("table-grown-over-appended-bytes", grown_table(False), ["--signed"], ["certificate table holds one signature"]),
    ("signature-entry-grown-over-appended-bytes", grown_table(True), ["--signed"],
     ["certificate table holds one signature"]),
    ("gap-before-the-table", gap, ["--signed"], ["no overlay"]),
    ("checksum-of-the-unsigned-image", stale_checksum, ["--signed"], ["checksum valid"]),
]


@pytest.mark.parametrize("name, mutant, options, fails", IMAGES, ids=[row[0] for row in IMAGES])
def test_signed_image(tmp_path, signed_zip_folder, name, mutant, options, fails):
    signed = read(os.path.join(signed_zip_folder, "unpacked", "Velbrin.exe"))
    unsigned = built_program()
    path = write(str(tmp_path / "image.exe"), mutant(signed, unsigned))
    if callable(fails):
        fails = fails(unsigned)
    code, failed, output = image_check(path, *options)
    if not fails:
        assert code == 0, f"{name}: the image checks pass it\n{output}"
    else:
        assert code != 0 and failed == fails, f"{name}: fails {fails} and nothing else\n{output}"


# The signing inputs, and the release's command line.

class Inputs:
    """A throwaway CA's certificates of every kind, password files, copies of
    the build signed elsewhere, and the clone the release runs in."""

    def __init__(self, work):
        self.work = work
        pki, self.good = signer_pki(work)
        self.pki = pki
        self.expired = pki.pkcs12("expired", "/CN=Velbrin Expired Signer",
                                  valid_from=datetime(2020, 1, 1, tzinfo=timezone.utc),
                                  valid_until=datetime(2021, 1, 1, tzinfo=timezone.utc))
        self.future = pki.pkcs12("future", "/CN=Velbrin Future Signer",
                                 valid_from=datetime(2090, 1, 1, tzinfo=timezone.utc),
                                 valid_until=datetime(2091, 1, 1, tzinfo=timezone.utc))
        self.web = pki.pkcs12("web", "/CN=Velbrin Web Server", usage="web server")
        self.legacy = pki.pkcs12("legacy", "/CN=Velbrin Legacy Export", legacy=True)
        self.hostile = pki.pkcs12("hostile", HOSTILE_SUBJECT)
        # A file without a MAC, which no password can be told by.
        key, cert = pki.certificate("nomac", "/CN=Velbrin No MAC")
        self.nomac = pki.path("nomac.pfx")
        exported = run(["openssl", "pkcs12", "-export", "-nomac", "-inkey", key, "-in", cert, "-out", self.nomac,
                        "-passout", "file:" + pki.password_file])
        assert exported.returncode == 0, f"openssl exports a PKCS#12 file without a MAC: {exported.stderr}"
        self.wrong_password = pki.path("wrong-password.txt")
        with open(self.wrong_password, "w") as f:
            f.write("not-the-password\n")
        self.crlf_password = pki.path("crlf-password.txt")
        with open(self.crlf_password, "w", newline="") as f:
            f.write(pki.password + "\r\n")
        self.missing = pki.path("no-such.pfx")
        self.missing_password = pki.path("no-such.txt")
        self.password = pki.password_file
        self.unreachable = f"http://127.0.0.1:{free_port()}/"
        self.ca = pki.ca_cert

        self.clone = clone_with_changes(os.path.join(work, "clone"))
        self.program = built_program()
        copies = os.path.join(work, "copies")
        os.makedirs(copies)
        self.elsewhere = self.signed_copy(os.path.join(copies, "signed-elsewhere.exe"), self.program)
        self.changed_after = write(os.path.join(copies, "changed-after-signing.exe"),
                                   code_byte_flipped(read(self.elsewhere)))
        self.other_build = write(os.path.join(copies, "another-build.exe"),
                                 checksum_fixed(code_byte_flipped(self.program)))
        self.other_signed = self.signed_copy(os.path.join(copies, "another-build-signed.exe"), read(self.other_build))
        self.unsigned_copy = write(os.path.join(copies, "the-build-itself.exe"), self.program)
        self.no_copy = os.path.join(copies, "no-such.exe")

    def signed_copy(self, path, unsigned):
        """A copy signed elsewhere, as signtool would (osslsigncode here)."""
        source = write(path + ".unsigned", unsigned)
        signed = run(["osslsigncode", "sign", "-pkcs12", self.good, "-readpass", self.password, "-h", "sha256", "-n",
                      "Velbrin", "-in", source, "-out", path])
        assert signed.returncode == 0, f"osslsigncode signs the copy {path}: {signed.stdout}{signed.stderr}"
        return path

    def options(self, pkcs12="", password_file="", timestamp_url="", signed_program=""):
        given = []
        for option, value in (("--sign-pkcs12", pkcs12), ("--sign-password-file", password_file),
                              ("--sign-timestamp-url", timestamp_url), ("--signed-program", signed_program)):
            if value:
                given += [option, value]
        return given


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    return Inputs(str(tmp_path_factory.mktemp("signing-inputs")))


# Why openssl cannot open a PKCS#12 file, told from its MAC.
VERDICTS = [
    ("the right password", "good", "password", signing.OPENS),
    ("a wrong password", "good", "wrong_password", signing.WRONG_PASSWORD),
    ("the password with a CR, which openssl keeps", "good", "crlf_password", signing.WRONG_PASSWORD),
    ("a legacy (RC2, SHA-1 MAC) export and its password", "legacy", "password", signing.OPENS),
    ("a legacy export and a wrong password", "legacy", "wrong_password", signing.WRONG_PASSWORD),
    ("a file without a MAC", "nomac", "wrong_password", signing.CANNOT_TELL),
    ("a PEM certificate", "ca", "password", signing.NOT_PKCS12),
]

# What the release says it will do before it builds, for each set of
# inputs: the line, or its refusal before anything is built.
PLANS = [
    ("nothing named", ("", "", "", ""), r"release\.sh: Velbrin\.exe stays unsigned \(.*\)"),
    ("a missing certificate", ("missing", "password", "", ""),
     r"Velbrin release: --sign-pkcs12: no such file: .*no-such\.pfx"),
    ("only a password file", ("", "password", "", ""), r"Velbrin release: .*, but no --sign-pkcs12: .*"),
    ("a certificate without its password file", ("good", "", "", ""),
     r"Velbrin release: --sign-pkcs12 is given without --sign-password-file.*"),
    ("certificate and password file", ("good", "password", "", ""),
     r"release\.sh: Velbrin\.exe will be signed with the certificate in .*signer\.pfx, without a timestamp"),
    ("and a timestamp server", ("good", "password", "127.0.0.1:9", ""),
     r"release\.sh: Velbrin\.exe will be signed with the certificate in .*signer\.pfx, timestamped by "
     r"http://127\.0\.0\.1:9/"),
    ("a copy signed elsewhere", ("", "", "", "elsewhere"),
     r"release\.sh: the zip takes .*signed-elsewhere\.exe as Velbrin\.exe, once it finds that it is this build, "
     r"with one sound signature added or none"),
    ("a missing signed copy", ("", "", "", "no_copy"),
     r"Velbrin release: --signed-program: no such file: .*no-such\.exe"),
    ("a signed copy and a certificate", ("good", "password", "", "elsewhere"),
     r"Velbrin release: --signed-program and the --sign- options are both given: .*leave out --signed-program "
     r"to sign here, or --sign-pkcs12, --sign-password-file and --sign-timestamp-url to take the copy"),
]

# The inputs (--sign-pkcs12, --sign-password-file, --sign-timestamp-url,
# --signed-program, each an attribute of Inputs or a text) and the line the
# run fails with, or, for a zip, the kind of copy and its signer.
CASES = [
    ("missing certificate", ("missing", "password", "", ""), r"--sign-pkcs12: no such file: .*no-such\.pfx"),
    ("missing password file", ("good", "missing_password", "", ""),
     r"--sign-password-file: no such file: .*no-such\.txt"),
    ("no password file named", ("good", "", "", ""), r"--sign-pkcs12 is given without --sign-password-file"),
    ("password file without certificate", ("", "password", "", ""), r"but no --sign-pkcs12"),
    ("wrong password", ("good", "wrong_password", "", ""), r"wrong password in .*wrong-password\.txt for .*signer\.pfx"),
    ("a file without a MAC, and a wrong password", ("nomac", "wrong_password", "", ""),
     r"openssl cannot read .*nomac\.pfx: the password in .*wrong-password\.txt is wrong, or it is "
     r"encrypted in a way this openssl does not support$"),
    ("a password line ending in CR", ("good", "crlf_password", "", ""),
     r"wrong password in .*crlf-password\.txt for .*signer\.pfx"),
    ("not a PKCS#12 file", ("ca", "password", "", ""),
     r"ca\.pem is not a PKCS#12 \(\.pfx or \.p12\) file that openssl can read$"),
    ("certificate not for code signing", ("web", "password", "", ""),
     r"\(CN=Velbrin Web Server\) is not for code signing: its extended key usage is TLS Web Server Authentication$"),
    ("expired certificate", ("expired", "password", "", ""), r"\(CN=Velbrin Expired Signer\) expired on 2021-01-01"),
    ("certificate not valid yet", ("future", "password", "", ""),
     r"\(CN=Velbrin Future Signer\) is not valid before 2090-01-01"),
    ("timestamp server unreachable", ("good", "password", "unreachable", ""),
     "the timestamp server {unreachable} could not be reached"),
    ("timestamp server gives an error", ("good", "password", "failing", ""),
     "the timestamp server {failing} gave no valid timestamp"),
    ("not a timestamp address", ("good", "password", "127.0.0.1:1", ""), r"is not an http:// or https:// address"),
    ("a legacy (RC2) export signs", ("legacy", "password", "", ""), ("untimestamped", "CN=Velbrin Legacy Export")),
    ("a signature without a timestamp", ("good", "password", "", ""), ("untimestamped", SIGNER)),
    ("a signer's name that a shell, CMake or a template would read", ("hostile", "password", "", ""),
     ("untimestamped", HOSTILE_SIGNER)),
    ("a copy signed elsewhere", ("", "", "", "elsewhere"), ("untimestamped", SIGNER)),
    ("the unsigned build itself as the signed copy", ("", "", "", "unsigned_copy"), ("unsigned", "")),
    ("a missing signed copy", ("", "", "", "no_copy"), r"--signed-program: no such file: .*no-such\.exe$"),
    ("a signed copy and a certificate", ("good", "password", "", "elsewhere"),
     r"--signed-program and the --sign- options are both given"),
    ("a signed copy changed after it was signed", ("", "", "", "changed_after"),
     r"--signed-program \(.*changed-after-signing\.exe\) is not this build's Velbrin\.exe with one "
     r"sound signature added: it was changed after it was signed"),
    ("a signed copy of another build", ("", "", "", "other_signed"),
     r"--signed-program \(.*\) is not this build's Velbrin\.exe with one sound signature added: "
     r"it is not the build with that signature added: \d+ bytes? differ"),
    ("an unsigned copy of another build", ("", "", "", "other_build"),
     r"--signed-program \(.*\) is not this build's Velbrin\.exe with one sound signature added: "
     r"it is not the build: \d+ bytes? differ"),
]

# The release's command line: its arguments, exit status and what it says.
COMMAND_LINES = [
    ("--help", ["--help"], 0, "usage: bash scripts/release.sh"),
    ("-h", ["-h"], 0, "usage: bash scripts/release.sh"),
    ("an unknown option", ["--sign"], 64, "unknown option --sign"),
    ("an option without its value", ["--sign-pkcs12"], 64, "--sign-pkcs12 needs a value"),
    ("an empty value", ["--signed-program="], 64, "--signed-program needs a value"),
    ("an option twice", ["--signed-program", "a", "--signed-program=b"], 64, "--signed-program is given twice"),
    ("an argument", ["Velbrin.exe"], 64, "it takes no arguments, only options: Velbrin.exe"),
]


def given_value(given, name, servers):
    """An input of the tables: an attribute of GIVEN (an Inputs), a server
    of SERVERS, or the text itself."""
    if not name:
        return ""
    if name in servers:
        return servers[name]
    return getattr(given, name, name)


class TestSigningInputs:
    @pytest.mark.parametrize("name, pfx, password, verdict", VERDICTS, ids=[row[0] for row in VERDICTS])
    def test_pkcs12_verdict(self, inputs, name, pfx, password, verdict):
        with open(getattr(inputs, password), "rb") as f:
            line = f.readline().rstrip(b"\n")
        got = signing.pkcs12_verdict(read(getattr(inputs, pfx)), line)
        assert got == verdict, f"the PKCS#12 verdict of {name}: {got}, want {verdict}"

    @pytest.mark.parametrize("name, arguments, code, said", COMMAND_LINES, ids=[row[0] for row in COMMAND_LINES])
    def test_command_line(self, name, arguments, code, said):
        result = release(TOP, *arguments, timeout=60)
        if code == 0:
            assert result.returncode == 0 and said in result.stdout and not result.stderr, \
                f"{name}: exit 0 and the help on stdout\n{result.stdout}{result.stderr}"
            return
        assert result.returncode == code and not result.stdout and said in result.stderr \
            and "usage: bash scripts/release.sh" in result.stderr, \
            f"{name}: exit {code}, no zip, the usage and why on stderr\n{result.stdout}{result.stderr}"

    @pytest.mark.parametrize("name, names, line", PLANS, ids=[row[0] for row in PLANS])
    def test_plan(self, inputs, name, names, line):
        """What the release says it will do, in one line, true for each set of
        inputs (a missing file, half a set), before it builds."""
        values = [given_value(inputs, n, {"127.0.0.1:9": "http://127.0.0.1:9/"}) for n in names]
        result = release(inputs.clone, *inputs.options(*values), env=local_env())
        said = [l for l in result.stderr.splitlines() if l.startswith(("release.sh: Velbrin.exe", "release.sh: the zip",
                                                                        "Velbrin release:"))]
        assert said and re.fullmatch(line, said[0]), f"the release with {name} says so first\n{result.stderr}"

    def test_only_the_release_preset(self, inputs):
        """The release builds the release preset alone: no other build's
        folder, and one zip, named after the release preset."""
        made = release(inputs.clone, env=local_env())
        assert made.returncode == 0, made.stderr
        others = [b.folder for b in facts.presets(inputs.clone).builds if b.preset != RELEASE.preset]
        build = os.path.join(inputs.clone, "build")
        zips = sorted(n for n in os.listdir(build) if n.endswith(".zip"))
        assert zips == [ZIP_NAME] and not [f for f in others if os.path.exists(f)], \
            f"one zip, {ZIP_NAME}, and no other build's folder: {os.listdir(build)}"

    @pytest.mark.parametrize("name, names, outcome", CASES, ids=[row[0] for row in CASES])
    def test_input(self, inputs, tmp_path, name, names, outcome):
        with TimestampServer(inputs.pki, str(tmp_path / "tsa-failing"), failing=True) as failing:
            servers = {"unreachable": inputs.unreachable, "failing": failing.url}
            values = [given_value(inputs, n, servers) for n in names]
            # An earlier run's zip: a failed run must not leave it behind.
            zip_path = zip_of(inputs.clone)
            os.makedirs(os.path.dirname(zip_path), exist_ok=True)
            with open(zip_path, "w") as f:
                f.write("an earlier run's zip\n")
            result = release(inputs.clone, *inputs.options(*values), env=local_env())
        output = result.stdout + result.stderr
        # The line starts a line, for grep '^Velbrin release:'.
        lines = [line for line in output.splitlines() if line.startswith("Velbrin release: ")]
        mentions = [line for line in output.splitlines() if "Velbrin release:" in line]
        if isinstance(outcome, tuple):
            kind, signer = outcome
            made = result.returncode == 0 and zipfile.is_zipfile(zip_path)
            verified = None
            if made and kind != "unsigned":
                folder = str(tmp_path / "unpacked")
                unpack(zip_path, folder)
                verified = verify_report(os.path.join(folder, "Velbrin.exe"), inputs.pki)
            assert made and (kind == "unsigned" or verified.returncode == 0) and not mentions, \
                f"{name}: a {'signed zip that verifies' if kind != 'unsigned' else 'zip'}\n{output}" \
                + (verified.stdout if verified else "")
            with zipfile.ZipFile(zip_path) as z:
                zipped = z.read("Velbrin.exe")
            found = signature.examine(zipped, inputs.program)
            assert found["problem"] == "" and found["timestamp"] == "" and found["signed"] == (kind != "unsigned") \
                and found["signer"] == signer, \
                f"{name}: the build with {'one signature added, with no timestamp' if signer else 'no signature'}" \
                + (f", signed by {signer}" if signer else "") + f": {found}"
            signed_program = values[3]
            if signed_program:
                assert zipped == read(signed_program), f"{name}: the zip's Velbrin.exe is that copy, byte for byte"
            if names[0] in ("good", "hostile") or signed_program:
                check_package_files(read(zip_path), kind, head(inputs.clone), inputs.program,
                                    commit_time(inputs.clone), signer)
            return
        pattern = outcome.format(**{k: re.escape(v) for k, v in servers.items()})
        assert result.returncode == 1 and len(lines) == 1 and mentions == lines and re.search(pattern, lines[0]), \
            f"{name}: fails with one line at the start of a line: want /{pattern}/\n{output}"
        # Nothing after it that reads like a tool's fault.
        assert result.stderr.splitlines()[-1] == lines[0] and "Traceback" not in output, \
            f"{name}: the refusal is the last line, and no traceback\n{output}"
        print(f"     {lines[0]}")
        assert not os.path.exists(zip_path), f"{name}: no zip left"
        assert inputs.pki.password not in output, f"{name}: the password is not in the output"


# The release check's rebuild, and the releaser's own command, in a clone.

REBUILDS = [
    ("the signed zip's Velbrin.exe", "signed", "signed"),
    ("nothing", "", "unsigned"),
    ("the unsigned build itself", "built", "unsigned"),
]


@pytest.fixture(scope="module")
def rebuild_clone(tmp_path_factory):
    folder = tmp_path_factory.mktemp("rebuild-sequence")
    clone = clone_with_changes(str(folder / "clone"))
    made = release(clone)
    assert made.returncode == 0, f"the unsigned zip of the release build\n{made.stderr}"
    unsigned = read(zip_of(clone))
    return clone, unsigned, str(folder)


@pytest.mark.parametrize("name, program, want", REBUILDS, ids=[row[0] for row in REBUILDS])
def test_rebuild_sequence(rebuild_clone, signed_zip_folder, tmp_path, name, program, want):
    """The release check's rebuild in a clone (machinery.rebuild, as the
    check runs it) and the release command with --signed-program: the zip
    that each makes is the given one, byte for byte."""
    from machinery import rebuild
    clone, unsigned_zip, _ = rebuild_clone
    zips = {"signed": read(signed_zip_of(signed_zip_folder)), "unsigned": unsigned_zip}
    programs = {"signed": os.path.join(signed_zip_folder, "unpacked", "Velbrin.exe"), "built": RELEASE.program,
                "": ""}
    wanted = zips[want]
    build_seconds = recorded(wanted).build_seconds
    started = time.monotonic()
    # The build's time is the record's, as the check gives it.
    made = release(clone, *(["--signed-program", programs[program]] if program else []),
                   env=dict(os.environ, SOURCE_DATE_EPOCH=str(build_seconds)))
    assert made.returncode == 0 and read(zip_of(clone)) == wanted, \
        f"--signed-program {name}: release.sh makes that zip again, byte for byte: " \
        f"{signature.difference(read(zip_of(clone)) if os.path.isfile(zip_of(clone)) else b'', wanted)}\n{made.stderr}"
    if program:
        out, tmp = str(tmp_path / "out"), str(tmp_path / "tmp")
        os.makedirs(out)
        os.makedirs(tmp)
        result = rebuild.rebuild(clone, out, programs[program], build_seconds, tmp)
        remade = os.path.join(out, "remade.zip")
        assert result == {"result": "built", "preset": RELEASE.preset} and read(remade) == wanted, \
            f"{name}: the check's rebuild makes that zip again, byte for byte: {result}"
    print(f"     build and zip: {time.monotonic() - started:.1f} s")
