"""The signed release path, end to end, with a throwaway CA and a local
timestamp server; nothing reaches the network. One command per test:

  unsigned  the unsigned zip of the release build: what it holds and says,
          its reproducible form, the same bytes from a second cpack
  zip     configures a build with VELBRIN_SIGN_*, runs cpack, checks the signed
          zip (signature, signer, timestamp, bytes without the signature,
          sums, Velbrin.buildinfo, README.txt) and that the password is
          nowhere it must not be
  image   the image checks pass the signed exe and fail it with anything else
          past its sections
  inputs  what configure says it will do; each wrong signing input fails
          packaging with its one line and no zip; a signature without a
          timestamp and its README.txt; a signer's name that is no text to
          fill in; a copy signed elsewhere (VELBRIN_SIGNED_PROGRAM), taken
          when it is the build with one sound signature added, else refused
  rebuild the release check's rebuild in a clone of the source: cmake --preset
          with VELBRIN_SIGNED_PROGRAM the signed zip's Velbrin.exe, empty, or
          the unsigned build, cmake --build --target Velbrin, cpack --preset:
          each makes its zip again, byte for byte
  verify  scripts/verify-release.sh on good and bad zips, with no locale set,
          and on Ctrl-C

The signature's facts (signer, timestamp, every byte) come from
release/signature.py, and the tools' verdicts from their exit statuses:
no tool's wording is read.

    /usr/bin/python3 signed_release_test.py COMMAND --source DIR --work DIR --release-folder DIR
        --preset NAME --toolchain FILE --build-type TYPE --zip-name NAME --other-toolchain FILE [...]

The release build (--release-folder and the four after it) and another build's
toolchain are those of CMakePresets.json, which CMake gives.
"""
import argparse
import hashlib
import io
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import warnings
import zipfile
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from machinery import facts  # noqa: E402
from machinery import record as release_record  # noqa: E402
from machinery import zipform as release_zip  # noqa: E402
from throwaway_pki import ThrowawayPki  # noqa: E402
from timestamp_server import TimestampServer, free_port  # noqa: E402

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# The release build's, and another build's toolchain, from the command line (main).
PRESET = TOOLCHAIN = BUILD_TYPE = ZIP_NAME = OTHER_TOOLCHAIN = BUILD = None
# The subject as openssl makes it, and the signer's name as the project
# writes it everywhere (README.txt, verdicts, messages).
SIGNER_SUBJECT = "/CN=Velbrin Test Signer/O=Éditions Velbrin Test"
SIGNER = "CN=Velbrin Test Signer, O=Éditions Velbrin Test"
# A signer's name is data, whatever CMake or a template would make of it:
# quotes, a list separator, a variable and a placeholder, a backslash (which
# the name's text doubles), non-ASCII, and an end that CMake's if() takes
# for "not found".
HOSTILE_SUBJECT = '/CN=Velbrin "Test"; ${HOME} @VELBRIN_COMMIT@ \\\\ Éditions-NOTFOUND'
HOSTILE_SIGNER = 'CN=Velbrin "Test"; ${HOME} @VELBRIN_COMMIT@ \\\\ Éditions-NOTFOUND'
RELEASE_FILES = ["README.txt", "SHA256SUMS", "Velbrin.buildinfo", "Velbrin.exe"]
SUMMED = ["README.txt", "Velbrin.buildinfo", "Velbrin.exe"]

# What README.txt must say, and must not, for each kind of copy; each fact
# in French and in English. {digest}: the Authenticode digest that the
# zip's Velbrin.exe's signature names (its facts' digest).
README_KINDS = {
    "unsigned": (["n'est pas signé", "is not signed", "NotSigned"],
                 ["Status doit valoir Valid", "Status must be Valid", "est signé (Authenticode",
                  "is signed (Authenticode"]),
    "timestamped": (["est signé (Authenticode, {digest}) par", "is signed (Authenticode, {digest}) by",
                     "La signature est horodatée (", "The signature carries a timestamp (",
                     "Status doit valoir Valid", "Status must be Valid"],
                    ["n'est pas signé", "is not signed", "n'est pas horodatée", "carries no timestamp"]),
    "untimestamped": (["est signé (Authenticode, {digest}) par", "is signed (Authenticode, {digest}) by",
                       "La signature n'est pas horodatée", "The signature carries no timestamp",
                       "Tant que le certificat n'a pas expiré, Status doit valoir Valid",
                       "Until the certificate expires, Status must be Valid"],
                      ["n'est pas signé", "is not signed", "est horodatée (", "carries a timestamp ("]),
}

class Failure(Exception):
    pass


def check(holds, what, detail=""):
    if not holds:
        raise Failure(what + (f": {detail}" if detail else ""))
    print(f"ok   {what}")


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def local_env(**extra):
    """The environment for the signing tools: the timestamp server is ours,
    on 127.0.0.1, and no proxy may stand in between."""
    env = dict(os.environ, no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(name, None)
    env.update(extra)
    return env


class SignedBuild:
    """A build folder of the program configured as a releaser would, and cpack."""

    def __init__(self, source, folder, env):
        self.source, self.folder, self.env = source, folder, env
        self.build, self.out = os.path.join(folder, "build"), os.path.join(folder, "out")
        self.zip = os.path.join(self.out, ZIP_NAME)

    def configure(self, pkcs12="", password_file="", timestamp_url="", signed_program=""):
        configured = run(["cmake", "-S", self.source, "-B", self.build,
                          "--toolchain", TOOLCHAIN,
                          f"-DCMAKE_BUILD_TYPE={BUILD_TYPE}", f"-DVELBRIN_SIGN_PKCS12={pkcs12}",
                          f"-DVELBRIN_SIGN_PASSWORD_FILE={password_file}",
                          f"-DVELBRIN_SIGN_TIMESTAMP_URL={timestamp_url}",
                          f"-DVELBRIN_SIGNED_PROGRAM={signed_program}"], env=self.env)
        if configured.returncode != 0:
            raise Failure(f"the signed build does not configure:\n{configured.stdout}{configured.stderr}")
        return configured.stdout + configured.stderr

    def pack(self):
        return run(["cpack", "--config", os.path.join(self.build, "CPackConfig.cmake"), "-B", self.out],
                   env=self.env)

    def zips(self):
        return [os.path.join(d, f) for d, _, files in os.walk(self.out) for f in files if f.endswith(".zip")]


def unpack(zip_path, folder):
    shutil.rmtree(folder, ignore_errors=True)
    with zipfile.ZipFile(zip_path) as z:
        z.extractall(folder)
    return sorted(os.listdir(folder))


def signer_pki(folder):
    pki = ThrowawayPki(os.path.join(folder, "pki"))
    return pki, pki.pkcs12("signer", SIGNER_SUBJECT)


def wrap_tools(folder, log):
    """Shims of osslsigncode and openssl, first on PATH, that log each command
    line and run the real tool: the password must be on none of them."""
    os.makedirs(folder, exist_ok=True)
    for tool in ("osslsigncode", "openssl"):
        real = shutil.which(tool)
        shim = os.path.join(folder, tool)
        with open(shim, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "{tool} $*" >>"{log}"\nexec "{real}" "$@"\n')
        os.chmod(shim, 0o755)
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


def verify_report(exe, pki):
    return run(["osslsigncode", "verify", "-CAfile", pki.ca_cert, "-TSA-CAfile", pki.ca_cert, "-in", exe])


def signature_facts_of(exe, built=None):
    """release/signature.py's facts of the bytes EXE: signed, signer,
    timestamp and problem (against the bytes BUILT, every byte, when given)."""
    from machinery import signature
    return signature.examine(exe, built)


def signature_facts(exe, built=None):
    """signature_facts_of the files EXE and BUILT."""
    return signature_facts_of(read(exe), read(built) if built else None)


def os_release():
    with open("/etc/os-release") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def commit_time(source):
    """The time the release zip's entries carry: the commit's, or 1980 outside git."""
    shown = run(["git", "-C", source, "show", "-s", "--format=%ct", "HEAD"])
    return int(shown.stdout) if shown.returncode == 0 else release_zip.EARLIEST


def check_package_files(zip_data, kind, commit, built, seconds, signer="", timestamp=""):
    """The one check of a release zip's files and text, for every kind of
    copy (README_KINDS): the zip's reproducible form, its four files, the sums,
    CRLF line ends, README.txt's encoding and what it must and must not say,
    and Velbrin.buildinfo read by the verifier's own reader."""
    with zipfile.ZipFile(io.BytesIO(zip_data)) as z:
        files = {n: z.read(n) for n in z.namelist()}
    check(sorted(files) == RELEASE_FILES, f"the zip ({kind}) holds README.txt, SHA256SUMS, Velbrin.buildinfo, "
          "Velbrin.exe", ", ".join(files))
    check(zip_data == release_zip.zip_bytes(files, seconds),
          f"the zip ({kind}) is in its reproducible form: stored, in a fixed order, dated by the commit, nothing else")
    want = "".join(f"{hashlib.sha256(files[n]).hexdigest()}  {n}\r\n" for n in SUMMED).encode()
    check(files["SHA256SUMS"] == want, f"SHA256SUMS ({kind}) holds the sums of the three other files, CRLF",
          files["SHA256SUMS"].decode(errors="replace"))
    for name in ("README.txt", "Velbrin.buildinfo"):
        data = files[name]
        check(b"\r\n" in data and b"\n" not in data.replace(b"\r\n", b"") and b"\r" not in data.replace(b"\r\n", b""),
              f"{name} ({kind}) has Windows line ends throughout")

    data = files["README.txt"]
    check(data.startswith(b"\xef\xbb\xbf"), f"README.txt ({kind}) is UTF-8 with a byte-order mark")
    readme = data.decode("utf-8-sig")
    release = os_release().get("VERSION_CODENAME", "").strip('"')
    digest = signature_facts_of(files["Velbrin.exe"])["digest"]
    says, never = ([phrase.format(digest=digest) for phrase in phrases] for phrases in README_KINDS[kind])
    says = says + ["Velbrin 1.0 :", "Velbrin 1.0:", "Velbrin.buildinfo", f"Debian {release}",
                   f"verify-release.sh {ZIP_NAME}", commit, "Tous COM", "Windows 2000"]
    if signer:
        says.append("    " + signer + "\r\n")
    if timestamp:
        says.append("(" + timestamp.replace("Z", " UTC") + ")")
    for phrase in says:
        check(phrase in readme, f"README.txt ({kind}) says: {phrase.strip()}")
    for phrase in never:
        check(phrase not in readme, f"README.txt ({kind}) does not say: {phrase}")
    # A signer's name may hold what looks like one: it is the name.
    check(not re.search(r"@[A-Z_]+@", readme.replace(signer, "") if signer else readme),
          f"README.txt ({kind}) keeps no placeholder")

    try:
        record = release_record.Record(files["Velbrin.buildinfo"])
    except release_record.RecordError as e:
        raise Failure(f"Velbrin.buildinfo ({kind}) is not in the record's form: {e}")
    check((record.version, record.commit, record.origin, record.debian_release) == ("1.0", commit, "Debian", release),
          f"Velbrin.buildinfo ({kind}) names version 1.0, commit {commit[:12]} and Debian {release}")
    check((record.built_sha256, record.built_size) == (hashlib.sha256(built).hexdigest(), len(built)),
          f"Velbrin.buildinfo ({kind}) gives the sum and size of the unsigned build")
    installed = release_record.installed_packages()
    recorded = dict(record.packages)
    # The release build's packages, and libc6, which every one of them comes to.
    build = facts.presets(TOP).release.toolchain
    wanted = release_record.build_packages(build) + ["libc6"]
    check(all(recorded.get(p) == installed[p][0] for p in wanted)
          and all(p in installed and installed[p][0] == v for p, v in recorded.items()),
          f"Velbrin.buildinfo ({kind}) gives the installed version of the compiler, binutils, headers, libraries, "
          "CMake and what they depend on", ", ".join(f"{p} {recorded.get(p)}" for p in wanted))
    check("osslsigncode" not in recorded, f"Velbrin.buildinfo ({kind}) names no signing tool")
    return files


def command_zip(args):
    """The fixture of the signed tests: WORK/unpacked/Velbrin.exe, signed."""
    shutil.rmtree(args.work, ignore_errors=True)
    pki, pfx = signer_pki(args.work)
    argv_log = os.path.join(args.work, "tool-command-lines.log")
    shims = wrap_tools(os.path.join(args.work, "shims"), argv_log)
    build = SignedBuild(args.source, args.work, local_env(PATH=shims + os.pathsep + os.environ["PATH"]))
    with TimestampServer(pki, os.path.join(args.work, "tsa")) as tsa:
        output = build.configure(pfx, pki.password_file, tsa.url)
        started = time.monotonic()
        packed = build.pack()
        seconds = time.monotonic() - started
        answered = tsa.answered
    output += packed.stdout + packed.stderr
    check(packed.returncode == 0 and os.path.isfile(build.zip), "cpack makes the signed zip", output)
    print(f"     build, signing and zip: {seconds:.2f} s; the zip {os.path.getsize(build.zip)} bytes")
    check(answered == 1, "the local timestamp server answered once", f"{answered} times")

    unpacked = os.path.join(args.work, "unpacked")
    check(unpack(build.zip, unpacked) == RELEASE_FILES, "the zip holds README.txt, SHA256SUMS, Velbrin.buildinfo, Velbrin.exe",
          ", ".join(os.listdir(unpacked)))
    exe = os.path.join(unpacked, "Velbrin.exe")
    report = verify_report(exe, pki)
    check(report.returncode == 0, "osslsigncode verify: the signature and its timestamp verify against the "
          "throwaway CA (exit status 0)", report.stdout + report.stderr)
    untrusted = run(["osslsigncode", "verify", "-CAfile", "/dev/null", "-in", exe])
    check(untrusted.returncode != 0, "without the throwaway CA, the signature is not trusted")
    reference_path = os.path.join(args.release_folder, "Velbrin.exe")
    facts = signature_facts(exe, reference_path)
    check(facts["signed"] and facts["problem"] == "",
          "the zip's Velbrin.exe is the build with one sound SHA-256 signature added, every byte", facts["problem"])
    check(facts["signer"] == SIGNER, "the signer is the test certificate", f"{facts['signer']}, want {SIGNER}")
    check(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ", facts["timestamp"]),
          "the signature carries the local server's timestamp", facts["timestamp"])
    fingerprints = {name: hashlib.sha256(certificate_der(pki.path(name + ".pem"))).hexdigest()
                    for name in ("signer", "tsa")}
    check(facts["signer_sha256"] == fingerprints["signer"], "the signer's fingerprint is the test certificate's",
          f"{facts['signer_sha256']}, want {fingerprints['signer']}")
    check(facts["authority"] == "CN=Velbrin Throwaway Test TSA" and facts["authority_sha256"] == fingerprints["tsa"],
          "the timestamp authority is the local server's, with its certificate's fingerprint", str(facts))

    stripped = os.path.join(args.work, "stripped.exe")
    removed = run(["osslsigncode", "remove-signature", "-in", exe, "-out", stripped])
    reference = read(os.path.join(args.release_folder, "Velbrin.exe"))
    check(removed.returncode == 0 and read(stripped) == reference,
          "without its signature, the zip's Velbrin.exe is the release build's byte for byte "
          "(checksum and padding too)")
    check(read(os.path.join(build.build, "Velbrin.exe")) == reference,
          "the signed build's own Velbrin.exe is unsigned and the same bytes")

    head = run(["git", "-C", args.source, "rev-parse", "HEAD"]).stdout.strip()
    check_package_files(read(build.zip), "timestamped", head, reference, commit_time(args.source), SIGNER,
                        facts["timestamp"])

    # The password: read by the tools from its file, and nowhere else.
    password = pki.password.encode()
    command_lines = read(argv_log).decode() if os.path.exists(argv_log) else ""
    check("-readpass " in command_lines and "-passin file:" in command_lines,
          "the signing ran through the logging shims", command_lines)
    check(pki.password not in command_lines, "the password is on no command line")
    check(pki.password not in output, "the password is not in the output of configure and cpack")
    held = files_holding(build.build, password) + files_holding(build.out, password)
    check(not held, "the password is in no file of the build folder and the package folder", ", ".join(held))
    print(f"{ZIP_NAME}: signed by {SIGNER}, timestamped, and the unsigned build without its signature")


def unsigned_pack(args, out, env=None):
    """cpack of the release build's folder into OUT, unsigned whatever its
    configure named."""
    return run(["cpack", "--config", os.path.join(args.release_folder, "CPackConfig.cmake"), "-B", out,
                "-D", "CPACK_VELBRIN_SIGN_PKCS12=", "-D", "CPACK_VELBRIN_SIGN_PASSWORD_FILE=",
                "-D", "CPACK_VELBRIN_SIGN_TIMESTAMP_URL=", "-D", "CPACK_VELBRIN_SIGNED_PROGRAM="], env=env)


def command_unsigned(args):
    """The unsigned zip of the release build, made by its CPack configuration
    in the test's folder (even where the releaser configured it to sign):
    the build's Velbrin.exe byte for byte, and the same zip from a second run."""
    shutil.rmtree(args.work, ignore_errors=True)
    zips, env = [], None
    for attempt in ("first", "second"):
        out = os.path.join(args.work, attempt)
        started = int(time.time())
        packed = unsigned_pack(args, out, env)
        check(packed.returncode == 0 and os.path.isfile(os.path.join(out, ZIP_NAME)),
              f"cpack makes {ZIP_NAME} ({attempt} run)", packed.stdout + packed.stderr)
        zips.append(read(os.path.join(out, ZIP_NAME)))
        if env is None:
            # The second run is told the first one's time, as the check's rebuild is.
            with zipfile.ZipFile(io.BytesIO(zips[0])) as z:
                recorded = release_record.Record(z.read("Velbrin.buildinfo"))
            check(started <= recorded.build_seconds <= time.time(),
                  "Velbrin.buildinfo's Build-Date is the time of the build", recorded.build_date)
            env = dict(os.environ, SOURCE_DATE_EPOCH=str(recorded.build_seconds))
    built = read(os.path.join(args.release_folder, "Velbrin.exe"))
    head = run(["git", "-C", args.source, "rev-parse", "HEAD"]).stdout.strip()
    files = check_package_files(zips[0], "unsigned", head, built, commit_time(args.source))
    check(files["Velbrin.exe"] == built, "the zip's Velbrin.exe is the release build's, byte for byte")
    check(zips[0] == zips[1], "a second cpack at the first one's build time makes the same zip, byte for byte")
    print(f"{ZIP_NAME}: Velbrin.exe as built (sha256 {hashlib.sha256(built).hexdigest()}), "
          f"README.txt, Velbrin.buildinfo and SHA256SUMS, {len(zips[0])} bytes")


def pe_fields(data):
    """Offsets of CheckSum and of the security directory entry of a PE32 image."""
    optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
    return optional + 64, optional + 96 + 4 * 8


def with_checksum(data):
    import pefile
    checksum_at, _ = pe_fields(data)
    struct.pack_into("<I", data, checksum_at, 0)
    struct.pack_into("<I", data, checksum_at, pefile.PE(data=bytes(data), fast_load=True).generate_checksum())
    return data


def command_image(args):
    signed = bytearray(read(os.path.join(args.work_of_zip, "unpacked", "Velbrin.exe")))
    unsigned = read(os.path.join(args.release_folder, "Velbrin.exe"))
    checksum_at, security_at = pe_fields(signed)
    table_at, table_size = struct.unpack_from("<II", signed, security_at)

    def appended(data):
        return with_checksum(bytearray(signed) + data)

    def grown_table(also_length):
        data = bytearray(signed) + bytes(8)
        struct.pack_into("<I", data, security_at + 4, table_size + 8)
        if also_length:
            struct.pack_into("<I", data, table_at, struct.unpack_from("<I", data, table_at)[0] + 8)
        data[-8:] = b"VELBRIN!"
        return with_checksum(data)

    def gap():
        data = bytearray(signed[:table_at]) + bytes(8) + signed[table_at:]
        struct.pack_into("<I", data, security_at, table_at + 8)
        return with_checksum(data)

    def stale_checksum():
        data = bytearray(signed)
        data[checksum_at:checksum_at + 4] = unsigned[checksum_at:checksum_at + 4]
        return data

    # Each mutant of the signed image, and the one fact it must fail.
    mutants = {
        "bytes-after-the-table": (appended(b"VELBRIN!"), "no overlay"),
        "table-grown-over-appended-bytes": (grown_table(also_length=False), "certificate table holds one signature"),
        "signature-entry-grown-over-appended-bytes": (grown_table(also_length=True),
                                                      "certificate table holds one signature"),
        "gap-before-the-table": (gap(), "no overlay"),
        "checksum-of-the-unsigned-image": (stale_checksum(), "checksum valid"),
    }
    folder = os.path.join(args.work, "mutants")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)

    def image_check(path, *options):
        result = run([sys.executable, args.checker, *options, path, os.path.join(args.release_folder, "Velbrin.map"),
                      os.path.join(args.source, "res/resource.h"), args.objdump])
        return result.returncode, re.findall(r"^FAIL ([^:\n]*)", result.stdout, re.M), result.stdout

    good = os.path.join(folder, "signed.exe")
    with open(good, "wb") as f:
        f.write(signed)
    code, failed, output = image_check(good, "--signed")
    check(code == 0, "the image checks pass the signed Velbrin.exe (--signed)", output)
    code, failed, output = image_check(good)
    check(code != 0 and failed == ["size at most 6144 bytes", "no security directory", "no overlay"],
          "without --signed, as for the build's own image, they fail it on its size, security directory and overlay",
          output)
    code, failed, output = image_check(os.path.join(args.release_folder, "Velbrin.exe"), "--signed")
    check(code != 0 and failed == ["certificate table holds one signature"],
          "with --signed, they fail the unsigned build on \"certificate table holds one signature\"", output)
    for name, (data, fact) in mutants.items():
        path = os.path.join(folder, name + ".exe")
        with open(path, "wb") as f:
            f.write(data)
        code, failed, output = image_check(path, "--signed")
        check(code != 0 and failed == [fact], f"{name}: fails \"{fact}\" and nothing else", output)


def command_inputs(args):
    """Each case: the signing inputs given at configure time, and the one line
    that packaging must fail with (None: it must succeed)."""
    shutil.rmtree(args.work, ignore_errors=True)
    pki, good = signer_pki(args.work)
    expired = pki.pkcs12("expired", "/CN=Velbrin Expired Signer",
                         valid_from=datetime(2020, 1, 1, tzinfo=timezone.utc),
                         valid_until=datetime(2021, 1, 1, tzinfo=timezone.utc))
    future = pki.pkcs12("future", "/CN=Velbrin Future Signer",
                        valid_from=datetime(2090, 1, 1, tzinfo=timezone.utc),
                        valid_until=datetime(2091, 1, 1, tzinfo=timezone.utc))
    web = pki.pkcs12("web", "/CN=Velbrin Web Server", usage="web server")
    legacy = pki.pkcs12("legacy", "/CN=Velbrin Legacy Export", legacy=True)
    hostile = pki.pkcs12("hostile", HOSTILE_SUBJECT)
    # A file without a MAC, which no password can be told by.
    key, cert = pki.certificate("nomac", "/CN=Velbrin No MAC")
    nomac = pki.path("nomac.pfx")
    exported = run(["openssl", "pkcs12", "-export", "-nomac", "-inkey", key, "-in", cert, "-out", nomac,
                    "-passout", "file:" + pki.password_file])
    check(exported.returncode == 0, "openssl exports a PKCS#12 file without a MAC", exported.stderr)
    wrong_password = pki.path("wrong-password.txt")
    with open(wrong_password, "w") as f:
        f.write("not-the-password\n")
    crlf_password = pki.path("crlf-password.txt")
    with open(crlf_password, "w", newline="") as f:
        f.write(pki.password + "\r\n")
    missing = pki.path("no-such.pfx")
    password = pki.password_file
    unreachable = f"http://127.0.0.1:{free_port()}/"

    # Why openssl cannot open a PKCS#12 file, told from its MAC: the
    # verdict on files it can open, and on those it cannot.
    from machinery import signing
    for name, pfx, password_path, verdict in [
        ("the right password", good, password, signing.OPENS),
        ("a wrong password", good, wrong_password, signing.WRONG_PASSWORD),
        ("the password with a CR, which openssl keeps", good, crlf_password, signing.WRONG_PASSWORD),
        ("a legacy (RC2, SHA-1 MAC) export and its password", legacy, password, signing.OPENS),
        ("a legacy export and a wrong password", legacy, wrong_password, signing.WRONG_PASSWORD),
        ("a file without a MAC", nomac, wrong_password, signing.CANNOT_TELL),
        ("a PEM certificate", pki.ca_cert, password, signing.NOT_PKCS12),
    ]:
        with open(password_path, "rb") as f:
            line = f.readline().rstrip(b"\n")
        got = signing.pkcs12_verdict(read(pfx), line)
        check(got == verdict, f"the PKCS#12 verdict of {name}", f"{got}, want {verdict}")

    build = SignedBuild(args.source, args.work, local_env())
    build.configure()
    built = run(["cmake", "--build", build.build, "--target", "Velbrin"])
    check(built.returncode == 0, "the program builds in the test's folder", built.stdout + built.stderr)
    program = os.path.join(build.build, "Velbrin.exe")
    head = run(["git", "-C", args.source, "rev-parse", "HEAD"]).stdout.strip()

    # Copies of the build signed elsewhere, as signtool would (osslsigncode
    # here), good and bad, for VELBRIN_SIGNED_PROGRAM.
    copies = os.path.join(args.work, "copies")
    os.makedirs(copies)

    def copy(name, data):
        path = os.path.join(copies, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def signed_copy(name, unsigned):
        path = os.path.join(copies, name)
        signed = run(["osslsigncode", "sign", "-pkcs12", good, "-readpass", password, "-h", "sha256", "-n", "Velbrin",
                      "-in", unsigned, "-out", path])
        check(signed.returncode == 0, f"osslsigncode signs the copy {name}", signed.stdout + signed.stderr)
        return path

    def code_byte_flipped(data):
        changed = bytearray(data)
        changed[0x400 + 0x20] ^= 0xFF  # inside .text, the first section
        return changed

    elsewhere = signed_copy("signed-elsewhere.exe", program)
    changed_after = copy("changed-after-signing.exe", code_byte_flipped(read(elsewhere)))
    other_build = copy("another-build.exe", pe_checksum_fixed(code_byte_flipped(read(program))))
    other_signed = signed_copy("another-build-signed.exe", other_build)
    unsigned_copy = copy("the-build-itself.exe", read(program))
    no_copy = os.path.join(copies, "no-such.exe")

    # What configure says packing will do: one line, true for each set of
    # inputs (a missing file, half a set); none when it leaves Velbrin.exe
    # unsigned.
    said = [
        ("nothing named", ("", "", "", ""), None),
        ("a missing certificate", (missing, password, "", ""),
         r"cpack will make none until this is fixed: VELBRIN_SIGN_PKCS12: no such file: .*no-such\.pfx"),
        ("only a password file", ("", password, "", ""),
         r"cpack will make none until this is fixed: .*, but no VELBRIN_SIGN_PKCS12: .*"),
        ("a certificate without its password file", (good, "", "", ""),
         r"cpack will make none until this is fixed: VELBRIN_SIGN_PKCS12 is set without VELBRIN_SIGN_PASSWORD_FILE.*"),
        ("certificate and password file", (good, password, "", ""),
         r"cpack will sign Velbrin\.exe with the certificate in .*signer\.pfx, without a timestamp"),
        ("and a timestamp server", (good, password, "http://127.0.0.1:9/", ""),
         r"cpack will sign Velbrin\.exe with the certificate in .*signer\.pfx, timestamped by http://127\.0\.0\.1:9/"),
        ("a copy signed elsewhere", ("", "", "", elsewhere),
         r"cpack will put .*signed-elsewhere\.exe in the zip as Velbrin\.exe, once it finds that it is this build, "
         r"with one sound signature added or none"),
        ("a missing signed copy", ("", "", "", no_copy),
         r"cpack will make none until this is fixed: VELBRIN_SIGNED_PROGRAM: no such file: .*no-such\.exe"),
        ("a signed copy and a certificate", (good, password, "", elsewhere),
         r"cpack will make none until this is fixed: VELBRIN_SIGNED_PROGRAM and VELBRIN_SIGN_\* are both set: .*"),
    ]
    for name, inputs, line in said:
        lines = [l for l in build.configure(*inputs).splitlines() if "Release zip" in l]
        if line is None:
            check(not lines, f"configure with {name} says nothing of the zip", "\n".join(lines))
            continue
        check(len(lines) == 1 and re.fullmatch(r"-- Release zip: " + line, lines[0]),
              f"configure with {name} says so", "\n".join(lines))
    other = run(["cmake", "-S", args.source, "-B", os.path.join(args.work, "other-build"),
                 "--toolchain", OTHER_TOOLCHAIN, f"-DCMAKE_BUILD_TYPE={BUILD_TYPE}",
                 f"-DVELBRIN_SIGN_PKCS12={good}", f"-DVELBRIN_SIGN_PASSWORD_FILE={password}"])
    check(other.returncode == 0 and "Release zip" not in other.stdout + other.stderr
          and not os.path.exists(os.path.join(args.work, "other-build", "CPackConfig.cmake")),
          "a build that is not the release makes no package and says nothing of a zip", other.stdout + other.stderr)

    with TimestampServer(pki, os.path.join(args.work, "tsa-failing"), failing=True) as failing:
        # The inputs (VELBRIN_SIGN_PKCS12, _PASSWORD_FILE, _TIMESTAMP_URL,
        # VELBRIN_SIGNED_PROGRAM), and the line the run fails with, or, for a
        # zip, the kind of copy and its signer (README_KINDS).
        cases = [
            ("missing certificate", (missing, password, "", ""), r"VELBRIN_SIGN_PKCS12: no such file: .*no-such\.pfx"),
            ("missing password file", (good, pki.path("no-such.txt"), "", ""),
             r"VELBRIN_SIGN_PASSWORD_FILE: no such file: .*no-such\.txt"),
            ("no password file named", (good, "", "", ""),
             r"VELBRIN_SIGN_PKCS12 is set without VELBRIN_SIGN_PASSWORD_FILE"),
            ("password file without certificate", ("", password, "", ""), r"but no VELBRIN_SIGN_PKCS12"),
            ("wrong password", (good, wrong_password, "", ""),
             r"wrong password in .*wrong-password\.txt for .*signer\.pfx"),
            ("a file without a MAC, and a wrong password", (nomac, wrong_password, "", ""),
             r"openssl cannot read .*nomac\.pfx: the password in .*wrong-password\.txt is wrong, or it is "
             r"encrypted in a way this openssl does not support$"),
            ("a password line ending in CR", (good, crlf_password, "", ""),
             r"wrong password in .*crlf-password\.txt for .*signer\.pfx"),
            ("not a PKCS#12 file", (pki.ca_cert, password, "", ""),
             r"ca\.pem is not a PKCS#12 \(\.pfx or \.p12\) file that openssl can read$"),
            ("certificate not for code signing", (web, password, "", ""),
             r"\(CN=Velbrin Web Server\) is not for code signing: its extended key usage is "
             r"TLS Web Server Authentication$"),
            ("expired certificate", (expired, password, "", ""), r"\(CN=Velbrin Expired Signer\) expired on 2021-01-01"),
            ("certificate not valid yet", (future, password, "", ""),
             r"\(CN=Velbrin Future Signer\) is not valid before 2090-01-01"),
            ("timestamp server unreachable", (good, password, unreachable, ""),
             r"the timestamp server " + re.escape(unreachable) + " could not be reached"),
            ("timestamp server gives an error", (good, password, failing.url, ""),
             r"the timestamp server " + re.escape(failing.url) + " gave no valid timestamp"),
            ("not a timestamp address", (good, password, "127.0.0.1:1", ""), r"is not an http:// or https:// address"),
            ("a legacy (RC2) export signs", (legacy, password, "", ""), ("untimestamped", "CN=Velbrin Legacy Export")),
            ("a signature without a timestamp", (good, password, "", ""), ("untimestamped", SIGNER)),
            ("a signer's name that CMake's rules would read", (hostile, password, "", ""),
             ("untimestamped", HOSTILE_SIGNER)),
            ("a copy signed elsewhere", ("", "", "", elsewhere), ("untimestamped", SIGNER)),
            ("the unsigned build itself as the signed copy", ("", "", "", unsigned_copy), ("unsigned", "")),
            ("a missing signed copy", ("", "", "", no_copy), r"VELBRIN_SIGNED_PROGRAM: no such file: .*no-such\.exe$"),
            ("a signed copy and a certificate", (good, password, "", elsewhere),
             r"VELBRIN_SIGNED_PROGRAM and VELBRIN_SIGN_\* are both set"),
            ("a signed copy changed after it was signed", ("", "", "", changed_after),
             r"VELBRIN_SIGNED_PROGRAM \(.*changed-after-signing\.exe\) is not this build's Velbrin\.exe with one "
             r"sound signature added: it was changed after it was signed"),
            ("a signed copy of another build", ("", "", "", other_signed),
             r"VELBRIN_SIGNED_PROGRAM \(.*\) is not this build's Velbrin\.exe with one sound signature added: "
             r"it is not the build with that signature added: \d+ bytes? differ"),
            ("an unsigned copy of another build", ("", "", "", other_build),
             r"VELBRIN_SIGNED_PROGRAM \(.*\) is not this build's Velbrin\.exe with one sound signature added: "
             r"it is not the build: \d+ bytes? differ"),
        ]
        for name, inputs, outcome in cases:
            build.configure(*inputs)
            # An earlier run's zip: a failed run must not leave it behind.
            os.makedirs(build.out, exist_ok=True)
            with open(build.zip, "w") as f:
                f.write("an earlier run's zip\n")
            packed = build.pack()
            output = packed.stdout + packed.stderr
            # The line starts a line, for grep '^Velbrin release:'.
            lines = [line for line in output.splitlines() if line.startswith("Velbrin release: ")]
            mentions = [line for line in output.splitlines() if "Velbrin release:" in line]
            if isinstance(outcome, tuple):
                kind, signer = outcome
                made = packed.returncode == 0 and zipfile.is_zipfile(build.zip)
                verified = None
                if made and kind != "unsigned":
                    folder = os.path.join(args.work, "unpacked")
                    unpack(build.zip, folder)
                    exe = os.path.join(folder, "Velbrin.exe")
                    verified = verify_report(exe, pki)
                check(made and (kind == "unsigned" or verified.returncode == 0) and not mentions,
                      f"{name}: a {'signed zip that verifies' if kind != 'unsigned' else 'zip'}",
                      output + (verified.stdout if verified else ""))
                with zipfile.ZipFile(build.zip) as z:
                    zipped = z.read("Velbrin.exe")
                facts = signature_facts_of(zipped, read(program))
                check(facts["problem"] == "" and facts["timestamp"] == "" and facts["signed"] == (kind != "unsigned")
                      and facts["signer"] == signer,
                      f"{name}: the build with {'one signature added, with no timestamp' if signer else 'no signature'}"
                      + (f", signed by {signer}" if signer else ""), str(facts))
                signed_program = inputs[3]
                if signed_program:
                    check(zipped == read(signed_program), f"{name}: the zip's Velbrin.exe is that copy, byte for byte")
                if inputs[0] in (good, hostile) or signed_program:
                    check_package_files(read(build.zip), kind, head, read(program), commit_time(args.source), signer)
                continue
            check(packed.returncode != 0 and len(lines) == 1 and mentions == lines and re.search(outcome, lines[0]),
                  f"{name}: fails with one line at the start of a line",
                  f"want /{outcome}/ in the one line that starts with Velbrin release:\n{output}")
            print(f"     {lines[0]}")
            check(not build.zips(), f"{name}: no zip left", ", ".join(build.zips()))
            check(pki.password not in output, f"{name}: the password is not in the output")


def clone_with_changes(source, clone):
    """A clone of SOURCE at its commit, with its tracked files as they are
    now (uncommitted changes and all), as the release check has it."""
    shutil.rmtree(clone, ignore_errors=True)
    cloned = run(["git", "clone", "--quiet", "--shared", "--", source, clone])
    check(cloned.returncode == 0, "a clone of the source", cloned.stderr)
    listed = run(["git", "-C", source, "ls-files", "-z"])
    for name in filter(None, listed.stdout.split("\0")):
        origin, target = os.path.join(source, name), os.path.join(clone, name)
        if not os.path.lexists(origin):
            if os.path.lexists(target):
                os.remove(target)
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(origin, target, follow_symlinks=False)
    states = [run(["git", "-C", tree, "status", "--porcelain", "--untracked-files=no"]).stdout
              for tree in (source, clone)]
    check(bool(states[0]) == bool(states[1]), "the clone has uncommitted changes where the source has",
          f"source: {states[0]!r}, clone: {states[1]!r}")


def command_rebuild(args):
    """The release check's rebuild, as it runs it: in a clone, the release
    preset configured with VELBRIN_SIGNED_PROGRAM, its program built, cpack
    --preset; the zip that cpack writes is the given one, byte for byte."""
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    unsigned_out = os.path.join(args.work, "unsigned")
    packed = unsigned_pack(args, unsigned_out)
    check(packed.returncode == 0, "the unsigned zip of the release build", packed.stdout + packed.stderr)
    unsigned_zip = read(os.path.join(unsigned_out, ZIP_NAME))
    signed_zip = read(os.path.join(args.work_of_zip, "out", ZIP_NAME))
    signed_exe = os.path.join(args.work_of_zip, "unpacked", "Velbrin.exe")

    clone = os.path.join(args.work, "clone")
    clone_with_changes(args.source, clone)
    made = facts.zip_path(clone)
    for name, signed_program, want in [
        ("the signed zip's Velbrin.exe", signed_exe, signed_zip),
        ("nothing", "", unsigned_zip),
        ("the unsigned build itself", os.path.join(args.release_folder, "Velbrin.exe"), unsigned_zip),
    ]:
        started = time.monotonic()
        # The build's time is the record's, as the check gives it to cpack.
        with zipfile.ZipFile(io.BytesIO(want)) as z:
            recorded = release_record.Record(z.read("Velbrin.buildinfo"))
        packing = dict(os.environ, SOURCE_DATE_EPOCH=str(recorded.build_seconds))
        for step, env in ((["cmake", "--preset", PRESET, f"-DVELBRIN_SIGNED_PROGRAM={signed_program}"], None),
                          (["cmake", "--build", "--preset", PRESET, "--target", "Velbrin"], None),
                          (["cpack", "--preset", PRESET], packing)):
            done = run(step, cwd=clone, env=env)
            check(done.returncode == 0, f"VELBRIN_SIGNED_PROGRAM {name}: {' '.join(step[:2])} succeeds",
                  done.stdout + done.stderr)
        check(os.path.isfile(made) and read(made) == want,
              f"VELBRIN_SIGNED_PROGRAM {name}: cpack --preset {PRESET} makes that zip again, byte for byte",
              release_zip_difference(read(made) if os.path.isfile(made) else b"", want))
        print(f"     configure, build and pack: {time.monotonic() - started:.1f} s")


def release_zip_difference(got, want):
    from machinery import signature
    return signature.difference(got, want)


def make_zip(path, files, links=()):
    """A zip of FILES (name: bytes), deflated; the names in LINKS are
    symbolic links whose target is their data."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            entry = zipfile.ZipInfo(name)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 3  # Unix, so that unzip reads the mode
            entry.external_attr = (0o120777 if name in links else 0o100644) << 16
            z.writestr(entry, data)


def sums_of(files):
    return "".join(f"{hashlib.sha256(files[n]).hexdigest()}  {n}\r\n" for n in SUMMED).encode()


def in_session(session):
    """The processes of SESSION, from /proc: "pid command" each."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == session:
            found.append(f"{pid} {stat[stat.index('(') + 1:stat.rindex(')')]}")
    return found


def without_locale(env):
    """ENV with no locale at all: verify-release.sh must not depend on one."""
    return {k: v for k, v in env.items() if k not in ("LANG", "LC_ALL", "LANGUAGE") and not k.startswith("LC_")}


def pe_checksum_fixed(data):
    """DATA (a bytearray) with its PE checksum made right again."""
    from machinery import signature as authenticode
    checksum_at, _ = pe_fields(data)
    struct.pack_into("<I", data, checksum_at, authenticode.pe_checksum(bytes(data), checksum_at))
    return bytes(data)


def stored_zip(path, entries, comment=b""):
    """A zip of ENTRIES ([(name, bytes)], in that order, names repeated as
    given), stored with the release zip's attributes, and COMMENT."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.comment = comment
        for name, data in entries:
            entry = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            entry.create_system, entry.external_attr = 3, 0o100644 << 16
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # a duplicate name, on purpose
                z.writestr(entry, data)
    return path


def lying_size(path, name, size):
    """The zip at PATH with NAME's declared size (local and central) set to SIZE."""
    data = bytearray(read(path))
    with zipfile.ZipFile(path) as z:
        info, central = z.getinfo(name), z.start_dir
    struct.pack_into("<I", data, info.header_offset + 22, size)
    while True:
        central = data.index(b"PK\x01\x02", central)
        length = struct.unpack_from("<H", data, central + 28)[0]
        if bytes(data[central + 46:central + 46 + length]) == name.encode():
            struct.pack_into("<I", data, central + 24, size)
            break
        central += 4
    with open(path, "wb") as f:
        f.write(data)
    return path


def command_verify(args):
    shutil.rmtree(args.work, ignore_errors=True)
    tmp = os.path.join(args.work, "tmp")
    os.makedirs(tmp)
    script = os.path.join(args.source, "scripts/verify-release.sh")
    env = without_locale(dict(os.environ, TMPDIR=tmp))
    pwned = os.path.join(args.work, "pwned")

    unsigned_out = os.path.join(args.work, "unsigned")
    packed = unsigned_pack(args, unsigned_out)
    unsigned_zip = os.path.join(unsigned_out, ZIP_NAME)
    check(packed.returncode == 0, "the unsigned zip of the release build", packed.stdout + packed.stderr)
    signed_zip = os.path.join(args.work_of_zip, "out", ZIP_NAME)
    seconds = commit_time(args.source)

    # A genuine zip signed by a certificate whose name CMake and templates
    # would read as their own (quotes, a list separator, a variable, a
    # placeholder, a backslash, "-NOTFOUND"): signed elsewhere, packed.
    pki = ThrowawayPki(os.path.join(args.work, "hostile-pki"))
    hostile_copy = os.path.join(args.work, "hostile-signed.exe")
    signing = run(["osslsigncode", "sign", "-pkcs12", pki.pkcs12("hostile", HOSTILE_SUBJECT), "-readpass",
                   pki.password_file, "-h", "sha256", "-n", "Velbrin", "-in",
                   os.path.join(args.release_folder, "Velbrin.exe"), "-out", hostile_copy])
    check(signing.returncode == 0, "the build signed by a certificate of a hostile name", signing.stderr)
    hostile_out = os.path.join(args.work, "hostile")
    packed = run(["cpack", "--config", os.path.join(args.release_folder, "CPackConfig.cmake"), "-B", hostile_out,
                  "-D", "CPACK_VELBRIN_SIGN_PKCS12=", "-D", "CPACK_VELBRIN_SIGN_PASSWORD_FILE=",
                  "-D", "CPACK_VELBRIN_SIGN_TIMESTAMP_URL=", "-D", f"CPACK_VELBRIN_SIGNED_PROGRAM={hostile_copy}"])
    hostile_zip = os.path.join(hostile_out, ZIP_NAME)
    check(packed.returncode == 0, "its zip", packed.stdout + packed.stderr)

    def contents(zip_path):
        with zipfile.ZipFile(zip_path) as z:
            return {n: z.read(n) for n in z.namelist()}

    # The zip NAME of FILES in the release's own form, SHA256SUMS made to
    # match them: only the change made can differ.
    def zip_with_sums_remade(files, name):
        files["SHA256SUMS"] = sums_of(files)
        path = os.path.join(args.work, name)
        with open(path, "wb") as f:
            f.write(release_zip.zip_bytes(files, seconds))
        return path

    # Each change to the zip's files, sums remade after it.
    def changed(zip_path, name, change):
        files = contents(zip_path)
        change(files)
        return zip_with_sums_remade(files, name)

    def flip_code_byte(files):
        exe = bytearray(files["Velbrin.exe"])
        exe[0x400 + 0x20] ^= 0xFF  # inside .text, the first section
        files["Velbrin.exe"] = bytes(exe)

    def padded_certificate(grow_entry):
        """A URL hidden in the certificate table, as CVE-2013-3900 allows: the
        table's size (and the WIN_CERTIFICATE's length) grown over it, and
        the checksum made right; Authenticode's digest still holds."""
        def change(files):
            exe = bytearray(files["Velbrin.exe"])
            _, security_at = pe_fields(exe)
            table_at, table_size = struct.unpack_from("<II", exe, security_at)
            url = b"https://example.invalid/payload?x=1"
            exe += url + bytes(-(len(exe) + len(url)) % 8)
            struct.pack_into("<I", exe, security_at + 4, len(exe) - table_at)
            if grow_entry:
                struct.pack_into("<I", exe, table_at, len(exe) - table_at)
            files["Velbrin.exe"] = pe_checksum_fixed(exe)
        return change

    def empty_signed_data(files):
        """'Lister' changed to another word, and a certificate table holding
        a SignedData with nothing in it."""
        exe = bytearray(files["Velbrin.exe"])
        label = "Lister".encode("utf-16-le")
        if label not in exe:
            raise Failure("the build's Velbrin.exe holds no \"Lister\"")
        exe[exe.index(label):exe.index(label) + len(label)] = "Listen".encode("utf-16-le")
        content = b"\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02" + b"\xa0\x02\x30\x00"
        blob = b"\x30" + bytes([len(content)]) + content
        entry = struct.pack("<IHH", 8 + len(blob), 0x0200, 0x0002) + blob
        entry += bytes(-len(entry) % 8)
        _, security_at = pe_fields(exe)
        struct.pack_into("<II", exe, security_at, len(exe), len(entry))
        files["Velbrin.exe"] = pe_checksum_fixed(exe + entry)

    def checksum_changed(files):
        exe = bytearray(files["Velbrin.exe"])
        checksum_at, _ = pe_fields(exe)
        exe[checksum_at] ^= 0x01
        files["Velbrin.exe"] = bytes(exe)

    def readme_changed(files):
        files["README.txt"] = files["README.txt"].replace("Vérifier le fichier".encode(), "Vérifiez le fichier".encode())

    def readme_names(commit):
        def change(files):
            readme = re.sub(rb"(?m)^( +)[0-9a-f]{40}(\r)$", rb"\1" + commit + rb"\2", files["README.txt"])
            if readme == files["README.txt"]:
                raise Failure("README.txt of the unsigned zip names no commit")
            files["README.txt"] = readme
        return change

    def buildinfo_field(pattern, replacement):
        def change(files):
            text = re.sub(pattern, replacement, files["Velbrin.buildinfo"], count=1, flags=re.M)
            if text == files["Velbrin.buildinfo"]:
                raise Failure(f"Velbrin.buildinfo has no {pattern!r}")
            files["Velbrin.buildinfo"] = text
        return change

    def cmake_version(version):
        return buildinfo_field(rb"^ cmake \(= [^)]+\)", b" cmake (= " + version + b")")

    def recorded_package(name, version):
        """The record with one more package, in its place and form."""
        def change(files):
            record = release_record.Record(files["Velbrin.buildinfo"])
            packages = sorted(record.packages + [(name, version)])
            files["Velbrin.buildinfo"] = release_record.crlf(release_record.record_text(
                record.version, record.built_sha256, record.built_size, record.origin, record.build_date,
                record.debian_release, record.architecture, record.commit, record.changes, packages))
        return change

    def genuine(name, entries=None, comment=b"", tail=b""):
        files = contents(unsigned_zip)
        path = os.path.join(args.work, name)
        if entries is None:
            data = release_zip.zip_bytes(files, seconds)
            with open(path, "wb") as f:
                f.write(data[:-2] + struct.pack("<H", len(comment)) + comment + tail)
            return path
        return stored_zip(path, [(n, files[n]) for n in entries], comment)

    files = contents(unsigned_zip)
    wrong_sum = dict(files)
    wrong_sum["SHA256SUMS"] = wrong_sum["SHA256SUMS"].replace(
        hashlib.sha256(wrong_sum["Velbrin.exe"]).hexdigest().encode(), b"0" * 64)
    with open(os.path.join(args.work, "wrong-sum.zip"), "wb") as f:
        f.write(release_zip.zip_bytes(wrong_sum, seconds))
    lf_sums = dict(files)
    lf_sums["SHA256SUMS"] = lf_sums["SHA256SUMS"].replace(b"\r\n", b"\n")
    with open(os.path.join(args.work, "lf-sums.zip"), "wb") as f:
        f.write(release_zip.zip_bytes(lf_sums, seconds))
    extra = dict(files)
    extra["Velbrin.dll"] = b"MZ"
    make_zip(os.path.join(args.work, "extra-file.zip"), extra)
    older = dict(files)
    del older["Velbrin.buildinfo"]
    older["SHA256SUMS"] = "".join(f"{hashlib.sha256(older[n]).hexdigest()}  {n}\r\n"
                                  for n in ("README.txt", "Velbrin.exe")).encode()
    make_zip(os.path.join(args.work, "no-buildinfo.zip"), older)
    linked = dict(files)
    linked["Velbrin.exe"] = os.path.join(args.release_folder, "Velbrin.exe").encode()
    make_zip(os.path.join(args.work, "linked-exe.zip"), linked, links={"Velbrin.exe"})
    not_a_zip = os.path.join(args.work, "README.txt")
    with open(not_a_zip, "wb") as f:
        f.write(files["README.txt"])
    # 64 MiB of zeros, 64 KiB in the zip: declared as it is, and declared small.
    inflating = dict(files, **{"README.txt": bytes(64 << 20)})
    make_zip(os.path.join(args.work, "inflating.zip"), inflating)
    make_zip(os.path.join(args.work, "lying-size.zip"), inflating)
    lying_size(os.path.join(args.work, "lying-size.zip"), "README.txt", len(files["README.txt"]))
    # A changed zip whose name is a pattern that the genuine one's matches.
    beside = os.path.join(args.work, "beside")
    os.makedirs(beside)
    shutil.copy(unsigned_zip, os.path.join(beside, "Velbrin1.zip"))
    shutil.copy(changed(unsigned_zip, "readme-beside.zip", readme_changed), os.path.join(beside, "Velbrin[1].zip"))
    # The changed exe left in the verifier's own release build folder, with
    # a zip of it whose every text agrees with it. That verifier is a clone
    # of its own (with this tree's scripts): the shared release folder is
    # never written, since other tests run its program meanwhile.
    own_clone = os.path.join(args.work, "own-clone")
    cloned = run(["git", "clone", "--quiet", "--shared", "--", args.source, own_clone])
    check(cloned.returncode == 0, "a clone of the source for the verifier with a changed release folder",
          cloned.stderr)
    for folder in ("scripts", "machinery"):
        shutil.copytree(os.path.join(args.source, folder), os.path.join(own_clone, folder), dirs_exist_ok=True)
    own_build = os.path.join(own_clone, os.path.relpath(args.release_folder, args.source), "Velbrin.exe")
    os.makedirs(os.path.dirname(own_build))

    def left_in_build(files):
        flip_code_byte(files)
        record = release_record.Record(files["Velbrin.buildinfo"])
        files["Velbrin.buildinfo"] = release_record.crlf(release_record.record_text(
            record.version, hashlib.sha256(files["Velbrin.exe"]).hexdigest(), len(files["Velbrin.exe"]),
            record.origin, record.build_date, record.debian_release, record.architecture, record.commit, record.changes,
            record.packages))
    left_zip = changed(unsigned_zip, "left-in-build.zip", left_in_build)

    def record_lines(change):
        """The record with CHANGE applied to its list of lines (CRLF ends)."""
        def apply(files):
            lines = files["Velbrin.buildinfo"].split(b"\r\n")
            change(lines)
            files["Velbrin.buildinfo"] = b"\r\n".join(lines)
        return apply

    def package_line(files):
        return next(i for i, line in enumerate(files) if line.startswith(b" cmake (= "))

    def duplicated_package(lines):
        at = package_line(lines)
        lines.insert(at, lines[at])

    def swapped_packages(lines):
        at = package_line(lines)
        lines[at - 1], lines[at] = lines[at], lines[at - 1]

    def spaces_in_relation(count):
        def change(lines):
            at = package_line(lines)
            lines[at] = lines[at].replace(b"(=", b" " * count + b"(=")
        return change

    def long_size(lines):
        at = next(i for i, line in enumerate(lines) if line.endswith(b" Velbrin.exe"))
        digest = lines[at].split()[0]
        lines[at] = b" " + digest + b" " + b"1" * 5000 + b" Velbrin.exe"

    many_entries = os.path.join(args.work, "many-entries.zip")
    with zipfile.ZipFile(many_entries, "w") as z:
        for i in range(40000):
            z.writestr(f"{i:x}", b"")

    # A clone of this tree whose branches, tags and remotes are gone, so that
    # no ref holds the zip's commit; its tracked files as this tree has them.
    refless = os.path.join(args.work, "refless-clone")
    cloned = run(["git", "clone", "--quiet", "--shared", "--", args.source, refless])
    check(cloned.returncode == 0, "a clone of the source whose refs are then removed", cloned.stderr)
    run(["git", "-C", refless, "checkout", "--quiet", "--detach"])
    refs = run(["git", "-C", refless, "for-each-ref", "--format=%(refname)"]).stdout.split()
    for ref in refs:
        run(["git", "-C", refless, "update-ref", "-d", ref])
    tracked = run(["git", "-C", args.source, "ls-files", "-z"]).stdout.split("\0")
    for name in filter(None, tracked):
        origin, copy = os.path.join(args.source, name), os.path.join(refless, name)
        if os.path.lexists(copy):
            os.remove(copy)
        if os.path.lexists(origin):
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copy2(origin, copy, follow_symlinks=False)

    # A clone owned by another user, which git does not trust (as root only:
    # only root can give a clone away).
    foreign = os.path.join(args.work, "foreign-clone")
    if os.geteuid() == 0:
        shutil.copytree(refless, foreign, symlinks=True)
        for directory, folders, names in os.walk(foreign):
            for name in folders + names:
                os.lchown(os.path.join(directory, name), 65534, 65534)
        os.lchown(foreign, 65534, 65534)

    # A module that cannot be imported, first on Debian's Python's path.
    broken = os.path.join(args.work, "broken-modules")
    os.makedirs(broken)
    with open(os.path.join(broken, "pefile.py"), "w") as f:
        f.write("raise ImportError('pefile is missing here')\n")
    python_check = [sys.executable, "-P", "-s", "-m", "machinery.check", "--"]
    # A temporary folder whose path CMake would split at the semicolon.
    split_tmp = os.path.join(args.work, "tmp;split")
    os.makedirs(split_tmp)

    # Where the tree has uncommitted changes, as while it is worked on.
    DIRTY = r"( \(the zip was built from that commit with uncommitted changes\))?"
    OF = r"commit [0-9a-f]{12}( with this clone's uncommitted changes)?"
    # A MATCH names the whole commit and the branches or tags that hold it.
    OF_WHOLE = (r"commit [0-9a-f]{40} \((held by [^()]+|which no branch or tag of this clone holds)\)"
                r"( with this clone's uncommitted changes)?")
    FORM = r"^NO MATCH: the zip is not in a release zip's form \(.*\): "
    RECORD = r"^NO MATCH: Velbrin\.buildinfo is not a record this verifier reads: "
    HERE = (r"built with this machine's packages, the recorded ones \(Debian \w+, amd64\)")
    # Each zip, the exit code and what the verdict must say.
    cases = [
        ("unsigned zip", unsigned_zip, 0,
         r"^MATCH: every byte of the zip is what the " + BUILD + " of " + OF_WHOLE + " makes, " + HERE
         + "; unsigned$"),
        ("signed zip", signed_zip, 0,
         r"^MATCH: every byte of the zip is what the " + BUILD + " of " + OF_WHOLE + " makes, " + HERE + "; signed by "
         + re.escape(SIGNER) + r" \(certificate SHA-256 [0-9a-f]{64}\), timestamped \d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ "
         r"by .+ \(certificate SHA-256 [0-9a-f]{64}\); whether Windows trusts that certificate's root is for "
         r"Windows to say$"),
        ("one byte changed, sums remade", changed(unsigned_zip, "changed.zip", flip_code_byte), 1,
         r"^NO MATCH: Velbrin\.exe is not the " + BUILD + r" of " + OF + r": .*1 byte differs, at offset 0x420"
         + DIRTY + "$"),
        ("one byte changed in the signed exe, sums remade", changed(signed_zip, "changed-signed.zip", flip_code_byte),
         1, r"^NO MATCH: Velbrin\.exe: .*(changed after it was signed|digest)"),
        ("35 bytes in the certificate table, its entry, size, checksum and sums fixed",
         changed(signed_zip, "padded-entry.zip", padded_certificate(True)), 1,
         r"^NO MATCH: Velbrin\.exe: .*certificate table"),
        ("35 bytes after the certificate entry, the table's size, checksum and sums fixed",
         changed(signed_zip, "padded-table.zip", padded_certificate(False)), 1,
         r"^NO MATCH: Velbrin\.exe: .*certificate table"),
        ("\"Lister\" changed and an empty SignedData, checksum and sums fixed",
         changed(unsigned_zip, "empty-signed-data.zip", empty_signed_data), 1, r"^NO MATCH: Velbrin\.exe"),
        ("the signed exe's checksum changed, sums remade", changed(signed_zip, "checksum.zip", checksum_changed), 1,
         r"^NO MATCH: Velbrin\.exe\b.*(0xd8|checksum)"),
        ("README.txt changed, sums remade", changed(unsigned_zip, "readme.zip", readme_changed), 1,
         r"^NO MATCH: README\.txt is not what the " + BUILD + " of " + OF + r" makes: 1 byte differs, at offset "
         r"0x[0-9a-f]+$"),
        ("the signed zip's README.txt changed", changed(signed_zip, "readme-signed.zip", readme_changed), 1,
         r"^NO MATCH: README\.txt is not what the " + BUILD + " of " + OF + r" and its signature make: 1 byte differs"),
        ("the README naming another commit", changed(unsigned_zip, "other-commit.zip", readme_names(b"a" * 40)), 1,
         r"^NO MATCH: README\.txt is not what the " + BUILD + r" of .*: \d+ bytes differ, the first at offset 0x"),
        ("Velbrin.buildinfo naming a commit this clone lacks",
         changed(unsigned_zip, "unknown-commit.zip", buildinfo_field(rb"^Commit: [0-9a-f]{40}", b"Commit: " + b"a" * 40)),
         2, r"^CANNOT CHECK: the zip was built from commit a{40}, which this clone does not have: git fetch"),
        ("Velbrin.buildinfo with another sum of the build",
         changed(unsigned_zip, "buildinfo-sum.zip",
                 buildinfo_field(rb"^ [0-9a-f](?=[0-9a-f]{63} \d+ Velbrin\.exe)", b" x")), 1,
         RECORD + "its Checksums-Sha256"),
        ("Velbrin.buildinfo with another size of the build",
         changed(unsigned_zip, "buildinfo-size.zip", buildinfo_field(rb"(?<=[0-9a-f]{64} )\d+(?= Velbrin)", b"5121")),
         1, r"^NO MATCH: Velbrin\.buildinfo is not what the " + BUILD + r" of .*: 1 byte differs, at offset 0x"),
        ("Velbrin.buildinfo recording a CMake that no archive serves",
         changed(unsigned_zip, "unserved.zip", cmake_version(b"3.25.1-0velbrin1")), 2,
         r"^CANNOT CHECK: the zip was built in Debian \w+ \(\w+\) with other packages than this machine's: "
         r"cmake 3\.25\.1-0velbrin1 \(here [^)]+\); .*--mirror URL names another archive"),
        ("a recorded version carrying an apt option",
         changed(unsigned_zip, "apt-option.zip", cmake_version(b"-oDPkg::Pre-Invoke::=touch " + pwned.encode())), 1,
         RECORD + r"its Installed-Build-Depends names 'cmake \(= -oDPkg"),
        ("a recorded version carrying a second word",
         changed(unsigned_zip, "second-word.zip", cmake_version(b"3.25.1-1 sl")), 1,
         RECORD + r"its Installed-Build-Depends names 'cmake \(= 3\.25\.1-1 sl\)'"),
        ("a commit that is an option of git",
         changed(unsigned_zip, "upload-pack.zip",
                 buildinfo_field(rb"^Commit: [0-9a-f]{40}", b"Commit: --upload-pack=touch " + pwned.encode())), 1,
         RECORD + r"its Commit is '--upload-pack=.*', not a commit of 40 lowercase hex digits$"),
        ("a backports version", changed(unsigned_zip, "backports.zip", cmake_version(b"3.25.1-1~bpo12+1")), 1,
         RECORD + r"its Installed-Build-Depends gives cmake 3\.25\.1-1~bpo12\+1, a backports version"),
        ("an architecture-qualified package",
         changed(unsigned_zip, "qualified.zip", buildinfo_field(rb"^ cmake \(", b" cmake:amd64 (")), 1,
         RECORD + r"its Installed-Build-Depends qualifies cmake$"),
        ("a line that is no package",
         changed(unsigned_zip, "no-package.zip", buildinfo_field(rb"^ cmake \(", b" (= 1),\r\n cmake (")), 1,
         RECORD + r"its Installed-Build-Depends names"),
        ("a recorded package outside the build's packages and their dependencies",
         changed(unsigned_zip, "outside.zip", recorded_package("velbrin-not-a-dependency", "1.0-1")), 1,
         r"^NO MATCH: Velbrin\.buildinfo records the package velbrin-not-a-dependency, which is neither a package "
         r"of the release build nor one they depend on in Debian \w+$"),
        ("a release this verifier does not know",
         changed(unsigned_zip, "release.zip", buildinfo_field(rb"^Build-Release: \w+", b"Build-Release: sid")), 1,
         RECORD + r"its Build-Release is 'sid', not a Debian release this verifier knows \("
         + re.escape(", ".join(release_record.debian_releases())) + r"\)$"),
        ("a zip comment", genuine("comment.zip", comment=b"hello"), 1,
         FORM + r"\d+ bytes differ, the first at offset 0x[0-9a-f]+; it has \d+ bytes, the other \d+$"),
        ("bytes after the end of the zip", genuine("trailing.zip", tail=b"\0" * 16), 1,
         r"^NO MATCH: (.*is not a zip archive|the zip is not in a release zip's form)"),
        ("a duplicate entry", genuine("duplicate.zip", entries=release_zip.MEMBERS + ("Velbrin.exe",)), 1,
         r"^NO MATCH: the zip holds Velbrin\.exe 2 times; a release holds each of its files once$"),
        ("reordered entries", genuine("reordered.zip", entries=sorted(release_zip.MEMBERS)), 1, FORM),
        ("a member that inflates past the bound", os.path.join(args.work, "inflating.zip"), 1,
         r"^NO MATCH: the zip's README\.txt declares 67108864 bytes, more than a release's file holds \(1048576\); "
         r"it was not unpacked$"),
        ("a member whose declared size lies", os.path.join(args.work, "lying-size.zip"), 1,
         r"^NO MATCH: the zip's README\.txt (cannot be read|does not hold)"),
        ("a changed Velbrin[1].zip beside a genuine Velbrin1.zip", os.path.join(beside, "Velbrin[1].zip"), 1,
         r"^NO MATCH: README\.txt is not what the " + BUILD),
        ("a changed exe left in the verifier's own release build folder", left_zip, 1,
         r"^NO MATCH: Velbrin\.exe is not the " + BUILD + r" of " + OF + r": .*0x420"),
        ("SHA256SUMS with LF line ends", os.path.join(args.work, "lf-sums.zip"), 1,
         r"^NO MATCH: SHA256SUMS is not what the " + BUILD + r" of .*: \d+ bytes differ, the first at offset 0x4c; "
         r"it has 239 bytes, the other 242$"),
        ("a wrong sum", os.path.join(args.work, "wrong-sum.zip"), 1,
         r"^NO MATCH: Velbrin\.exe does not match its sum in SHA256SUMS"),
        ("Velbrin.exe a link to the build's", os.path.join(args.work, "linked-exe.zip"), 1,
         r"^NO MATCH: the zip's Velbrin\.exe is not a plain file$"),
        ("a file that is not a zip", not_a_zip, 1, r"^NO MATCH: .*README\.txt is not a zip archive$"),
        ("a zip with another file", os.path.join(args.work, "extra-file.zip"), 1,
         r"^NO MATCH: the zip holds README\.txt SHA256SUMS Velbrin\.buildinfo Velbrin\.dll Velbrin\.exe;"),
        ("a zip without Velbrin.buildinfo", os.path.join(args.work, "no-buildinfo.zip"), 1,
         r"^NO MATCH: the zip holds README\.txt SHA256SUMS Velbrin\.exe; a release holds README\.txt, SHA256SUMS, "
         r"Velbrin\.buildinfo and Velbrin\.exe$"),
        ("a genuine zip whose signer's name CMake and templates would read as their own", hostile_zip, 0,
         r"^MATCH: every byte of the zip is what the " + BUILD + " of " + OF_WHOLE + " makes, " + HERE + "; signed by "
         + re.escape(HOSTILE_SIGNER) + r" \(certificate SHA-256 [0-9a-f]{64}\), no timestamp; whether Windows "
         r"trusts that certificate's root is for Windows to say$"),
        ("the signed zip with the unsigned one's README.txt, which says it is not signed",
         changed(signed_zip, "readme-says-unsigned.zip",
                 lambda files: files.update({"README.txt": contents(unsigned_zip)["README.txt"]})), 1,
         r"^NO MATCH: README\.txt is not what the " + BUILD + " of " + OF + r" and its signature make: "),
        ("a package listed twice, refused before any root",
         changed(unsigned_zip, "twice.zip", record_lines(duplicated_package)), 1,
         RECORD + r"its Installed-Build-Depends lists cmake twice$"),
        ("packages out of order, refused before any root",
         changed(unsigned_zip, "out-of-order.zip", record_lines(swapped_packages)), 1,
         RECORD + r"its Installed-Build-Depends lists \S+ after cmake, out of order$"),
        ("a relation padded with a megabyte of spaces",
         changed(unsigned_zip, "spaces.zip", record_lines(spaces_in_relation(1000000))), 1,
         RECORD + r"it has \d+ bytes, more than the 65536 a record has$"),
        ("a relation padded with 60,000 spaces",
         changed(unsigned_zip, "long-line.zip", record_lines(spaces_in_relation(60000))), 1,
         RECORD + r"its line \d+ has \d+ characters, more than the 200 a record's line has$"),
        ("a size of 5,000 digits", changed(unsigned_zip, "long-size.zip", record_lines(long_size)), 1,
         RECORD + r"its line \d+ has \d+ characters"),
        ("40,000 entries, refused before their names are read", many_entries, 1,
         r"^NO MATCH: the zip holds 40000 entries; a release holds 4 files: README\.txt, SHA256SUMS, "
         r"Velbrin\.buildinfo, Velbrin\.exe$"),
        ("the unsigned zip from a clone where no branch or tag holds its commit", unsigned_zip, 0,
         r"^MATCH: every byte of the zip is what the " + BUILD + r" of commit [0-9a-f]{40} \(which no branch or tag "
         r"of this clone holds\)", {"verifier": os.path.join(refless, "scripts", "verify-release.sh")}),
        ("the unsigned zip, Debian's Python lacking pefile", unsigned_zip, 2,
         r"^CANNOT CHECK: Debian's Python or this machine lacks pefile, which the check needs: as root, apt-get "
         r"update && apt-get install python3-pefile; then run this again$",
         {"command": python_check, "env": {"PYTHONPATH": broken + os.pathsep + TOP}}),
        ("a changed zip, Debian's Python lacking pefile: the same answer, no verdict on the zip",
         changed(unsigned_zip, "changed-no-pefile.zip", flip_code_byte), 2, r"^CANNOT CHECK: .* lacks pefile",
         {"command": python_check, "env": {"PYTHONPATH": broken + os.pathsep + TOP}}),
        *([("the unsigned zip from a clone that another user owns", unsigned_zip, 2,
            r"^CANNOT CHECK: git does not trust this clone \(.*foreign-clone\), which another user owns: git config "
            r"--global --add safe\.directory .*foreign-clone, then run this again$",
            {"verifier": os.path.join(foreign, "scripts", "verify-release.sh")})] if os.path.isdir(foreign) else []),
        ("the unsigned zip with a TMPDIR that holds a semicolon", unsigned_zip, 2,
         r"^CANNOT CHECK: the temporary folder .* holds a character that CMake or make would take for more than one "
         r"path: set TMPDIR to a folder whose path has none", {"env": {"TMPDIR": split_tmp}, "tmp": split_tmp}),
    ]
    with zipfile.ZipFile(left_zip) as z:
        with open(own_build, "wb") as f:
            f.write(z.read("Velbrin.exe"))
    # A row's options: another verifier, its command line, environment, or temporary folder.
    for name, zip_path, code, verdict, *options in cases:
        options = options[0] if options else {}
        verifier = os.path.join(own_clone, "scripts", "verify-release.sh") if zip_path == left_zip else script
        command = options.get("command", ["bash", options.get("verifier", verifier)])
        started = time.monotonic()
        result = run([*command, zip_path], env=dict(env, **options.get("env", {})))
        seconds_taken = time.monotonic() - started
        lines = result.stdout.splitlines()
        check(result.returncode == code and len(lines) == 1 and re.search(verdict, lines[0]),
              f"{name}: exit {code}, one verdict", f"exit {result.returncode}:\n{result.stdout}{result.stderr}")
        check(all(line.isprintable() for line in lines) and (code != 1 or len(lines[0]) <= 220),
              f"{name}: the verdict is one printable line" + (", at most 220 characters" if code == 1 else ""))
        print(f"     {lines[0] if lines else ''}  [{seconds_taken:.1f} s]")
        for folder in (tmp, options.get("tmp", tmp)):
            check(not os.listdir(folder), f"{name}: its temporary folder is gone", ", ".join(os.listdir(folder)))
        check(not os.path.exists(pwned), f"{name}: nothing from the zip ran")
    check(not [n for n in os.listdir(args.work) if n.startswith("tmp") and n not in ("tmp", "tmp;split")],
          "the TMPDIR with a semicolon: nothing was written beside it")

    # The caller's mistakes: a usage line on stderr, exit 64, no verdict.
    fifo = os.path.join(args.work, "a-fifo")
    os.mkfifo(fifo)
    for name, arguments, said in [
        ("no zip", [], "no zip given"),
        ("two zips", [unsigned_zip, unsigned_zip], "one zip at a time"),
        ("a folder", [args.work], "is a folder, not a zip"),
        ("a FIFO", [fifo], "is a FIFO, not a zip"),
        ("a device", ["/dev/null"], "is a device, not a zip"),
        ("a missing file", [os.path.join(args.work, "missing.zip")], "no such file"),
        ("an unknown option", ["--mirrors", unsigned_zip], "unknown option --mirrors"),
        ("a mirror that is no URL", ["--mirror", "ftp.example.org", unsigned_zip], "--mirror takes an"),
    ]:
        result = run(["bash", script, *arguments], env=env, timeout=30)
        check(result.returncode == 64 and not result.stdout and said in result.stderr
              and "usage: bash scripts/verify-release.sh" in result.stderr,
              f"{name}: exit 64, no verdict, the usage and why on stderr",
              f"exit {result.returncode}: {result.stdout}{result.stderr}")
    helped = run(["bash", script, "--help"], env=env, timeout=30)
    check(helped.returncode == 0 and all(word in helped.stdout for word in
                                         ("usage: bash scripts/verify-release.sh", "MATCH", "NO MATCH", "CANNOT CHECK",
                                          "exit 0", "exit 1", "exit 2", "64", "Example", "docs/release-check.md")),
          "--help: the usage, the three verdicts and their statuses, the usage status, an example, the doc; exit 0",
          helped.stdout)

    # Stopped while it builds, the build held by a cmake shim that waits: Ctrl-C
    # (SIGINT to the script's whole process group, as a terminal sends it)
    # and a TERM to the script alone.
    shims = os.path.join(args.work, "slow-cmake")
    os.makedirs(shims)
    started = os.path.join(args.work, "cmake-started")
    with open(os.path.join(shims, "cmake"), "w") as f:
        f.write(f'#!/bin/sh\n: >"{started}"\nsleep 600\nexec "{shutil.which("cmake")}" "$@"\n')
    os.chmod(os.path.join(shims, "cmake"), 0o755)
    for what, sent, to_group, status in [("Ctrl-C", signal.SIGINT, True, 130), ("a TERM", signal.SIGTERM, False, 143)]:
        if os.path.exists(started):
            os.remove(started)
        script_run = subprocess.Popen(["bash", script, unsigned_zip],
                                      env=dict(env, PATH=shims + os.pathsep + env["PATH"]),
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                                      preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        # Only a bound on a hang: on a loaded machine the steps before the
        # build take a minute.
        deadline = time.monotonic() + 600
        while not os.path.exists(started) and time.monotonic() < deadline and script_run.poll() is None:
            time.sleep(0.05)
        check(os.path.exists(started) and len(os.listdir(tmp)) == 1,
              f"{what}: verify-release.sh is building, its folder made")
        stopped_at = time.monotonic()
        if to_group:
            os.killpg(script_run.pid, sent)
        else:
            os.kill(script_run.pid, sent)
        try:
            output = script_run.communicate(timeout=30)[0].decode()
        except subprocess.TimeoutExpired:
            os.killpg(script_run.pid, signal.SIGKILL)
            raise Failure(f"verify-release.sh did not stop on {what}")
        print(f"     stopped {time.monotonic() - stopped_at:.1f} s after {what}")
        check(script_run.returncode == status and "MATCH" not in output,
              f"{what} stops it with exit {status} and no verdict", f"exit {script_run.returncode}: {output}")
        check(not os.listdir(tmp), f"{what}: its temporary folder is gone", ", ".join(os.listdir(tmp)))
        time.sleep(0.5)
        left = in_session(script_run.pid)
        check(not left, f"{what}: nothing it started is left in its session", ", ".join(left))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["unsigned", "zip", "image", "inputs", "rebuild", "verify"])
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--work", required=True, help="this test's folder, made anew")
    parser.add_argument("--release-folder", required=True, help="the release build's folder")
    parser.add_argument("--preset", required=True, help="the release build's preset")
    parser.add_argument("--toolchain", required=True, help="the release build's toolchain file")
    parser.add_argument("--build-type", required=True, help="the release build's CMAKE_BUILD_TYPE")
    parser.add_argument("--zip-name", required=True, help="the release zip's name")
    parser.add_argument("--other-toolchain", required=True, help="the toolchain file of a build that is not the release")
    parser.add_argument("--work-of-zip", help="the folder of the zip command (image, rebuild, verify)")
    parser.add_argument("--checker", help="check_image.py (image)")
    parser.add_argument("--objdump", help="objdump for the image checks (image)")
    args = parser.parse_args()
    global PRESET, TOOLCHAIN, BUILD_TYPE, ZIP_NAME, OTHER_TOOLCHAIN, BUILD
    PRESET, BUILD_TYPE, ZIP_NAME = args.preset, args.build_type, args.zip_name
    TOOLCHAIN, OTHER_TOOLCHAIN = os.path.abspath(args.toolchain), os.path.abspath(args.other_toolchain)
    BUILD = re.escape(PRESET) + " build"  # as verify-release.sh names it
    for name in ("source", "work", "release_folder", "work_of_zip", "checker"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    if not os.path.isfile(os.path.join(args.release_folder, "Velbrin.exe")):
        sys.exit(f"FAIL no {args.release_folder}/Velbrin.exe: build the {PRESET} preset first")
    try:
        {"unsigned": command_unsigned, "zip": command_zip, "image": command_image, "inputs": command_inputs,
         "rebuild": command_rebuild, "verify": command_verify}[args.command](args)
    except Failure as e:
        print(f"FAIL {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
