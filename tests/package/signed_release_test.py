"""The signed release path, end to end, with a throwaway CA and a local
timestamp server; nothing reaches the network. One command per test:

  zip     configures a build with VELBRIN_SIGN_*, runs cpack, checks the signed
          zip (signature, signer, timestamp, bytes without the signature,
          sums, Velbrin.buildinfo, README.txt) and that the password is
          nowhere it must not be
  image   the image checks pass the signed exe and fail it with anything else
          past its sections
  inputs  what configure says it will do; each wrong signing input fails
          packaging with its one line and no zip; a signature without a
          timestamp and its README.txt
  verify  scripts/verify-release.sh on good and bad zips, with no locale set,
          and on Ctrl-C

The signature's facts (signer, timestamp, every byte) come from
scripts/authenticode.py, and the tools' verdicts from their exit statuses:
no tool's wording is read.

    /usr/bin/python3 signed_release_test.py COMMAND --source DIR --work DIR --win32-build DIR
        --preset NAME --toolchain FILE --build-type TYPE --zip-name NAME --other-toolchain FILE [...]

The release build (--win32-build and the four after it) and another build's
toolchain are those of cmake/windows_builds.txt, which CMake gives.
"""
import argparse
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import zipfile
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from throwaway_pki import ThrowawayPki  # noqa: E402
from timestamp_server import TimestampServer, free_port  # noqa: E402

# The release build's, and another build's toolchain, from the command line (main).
PRESET = TOOLCHAIN = BUILD_TYPE = ZIP_NAME = OTHER_TOOLCHAIN = BUILD = None
# The subject as openssl makes it, and the signer's name as the project
# writes it everywhere (README.txt, verdicts, messages).
SIGNER_SUBJECT = "/CN=Velbrin Test Signer/O=Éditions Velbrin Test"
SIGNER = "CN=Velbrin Test Signer, O=Éditions Velbrin Test"
RELEASE_FILES = ["README.txt", "SHA256SUMS", "Velbrin.buildinfo", "Velbrin.exe"]
SUMMED = ["README.txt", "Velbrin.buildinfo", "Velbrin.exe"]
HERE = os.path.dirname(os.path.abspath(__file__))
AUTHENTICODE = os.path.join(HERE, "..", "..", "scripts", "authenticode.py")

# What README.txt must say, and must not, for each kind of copy; each fact
# in French and in English.
README_KINDS = {
    "unsigned": (["n'est pas signé", "is not signed", "NotSigned"],
                 ["Status doit valoir Valid", "Status must be Valid", "est signé (Authenticode",
                  "is signed (Authenticode"]),
    "timestamped": (["est signé (Authenticode, SHA-256) par", "is signed (Authenticode, SHA-256) by",
                     "La signature est horodatée (", "The signature carries a timestamp (",
                     "Status doit valoir Valid", "Status must be Valid"],
                    ["n'est pas signé", "is not signed", "n'est pas horodatée", "carries no timestamp"]),
    "untimestamped": (["est signé (Authenticode, SHA-256) par", "is signed (Authenticode, SHA-256) by",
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

    def configure(self, pkcs12="", password_file="", timestamp_url=""):
        configured = run(["cmake", "-S", self.source, "-B", self.build,
                          "--toolchain", TOOLCHAIN,
                          f"-DCMAKE_BUILD_TYPE={BUILD_TYPE}", f"-DVELBRIN_SIGN_PKCS12={pkcs12}",
                          f"-DVELBRIN_SIGN_PASSWORD_FILE={password_file}",
                          f"-DVELBRIN_SIGN_TIMESTAMP_URL={timestamp_url}"], env=self.env)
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


def signature_facts(exe, built=None):
    """scripts/authenticode.py's facts of EXE: signed, signer, timestamp and
    problem (against BUILT, every byte, when given)."""
    import json
    result = run([sys.executable, AUTHENTICODE, "exe", *(["--build", built] if built else []), exe])
    if result.returncode not in (0, 1):
        raise Failure(f"authenticode.py failed on {exe}: {result.stderr}")
    return json.loads(result.stdout)


def debian_versions(packages):
    """{package: version} of those installed here, from dpkg-query."""
    found = {}
    for package in packages:
        result = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}|${Version}", package])
        if result.returncode == 0 and result.stdout.startswith("ii |"):
            found[package] = result.stdout[4:]
    return found


def os_release():
    with open("/etc/os-release") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def check_buildinfo(data, built, signed, commit):
    """Velbrin.buildinfo: CRLF, the version, commit, this machine's Debian
    release and the installed version of each package that decides the
    bytes (and osslsigncode for a signed copy), the unsigned build's sum."""
    check(b"\n" not in data.replace(b"\r\n", b""), "Velbrin.buildinfo has CRLF line ends")
    text = data.decode().replace("\r\n", "\n")
    fields = dict(re.findall(r"(?m)^([A-Z][\w-]*): (.*)$", text))
    blocks = {name: dict(re.findall(r"^ (\S+) \(= ([^)]+)\),?$", body, re.M))
              for name, body in re.findall(r"(?m)^([A-Z][\w-]*):\n((?: .*\n)+)", text)}
    release = os_release().get("VERSION_CODENAME", "").strip('"')
    check(fields.get("Version") == "1.0" and fields.get("Commit") == commit and fields.get("Build-Release") == release,
          f"Velbrin.buildinfo names version 1.0, commit {commit[:12]} and Debian {release}", text)
    want = debian_versions(["cmake", "cmake-data", "binutils-mingw-w64-i686", "g++-mingw-w64-i686-win32",
                            "gcc-mingw-w64-i686-win32", "gcc-mingw-w64-base", "mingw-w64-i686-dev",
                            "mingw-w64-common"])
    got = blocks.get("Build-Packages", {})
    check(len(want) >= 6 and all(got.get(p) == v for p, v in want.items()),
          "Velbrin.buildinfo gives the installed version of the compiler, binutils, headers, libraries and CMake",
          f"{got}, want {want}")
    signing = blocks.get("Signing-Packages", {})
    want_signing = debian_versions(["osslsigncode"]) if signed else {}
    check(signing == want_signing, "Velbrin.buildinfo names osslsigncode's version for a signed copy only",
          f"{signing}, want {want_signing}")
    check(fields.get("Unsigned-Sha256") == hashlib.sha256(built).hexdigest(),
          "Velbrin.buildinfo gives the sum of the unsigned build")


def check_readme(data, kind, commit, signer="", timestamp=""):
    """README.txt of a copy of KIND (README_KINDS): its encoding, what it
    must say and must not, the version, build environment and commit."""
    check(data.startswith(b"\xef\xbb\xbf") and b"\n" not in data.replace(b"\r\n", b""),
          f"README.txt ({kind}) is UTF-8 with a byte-order mark and CRLF line ends")
    readme = data.decode("utf-8-sig")
    release = os_release().get("VERSION_CODENAME", "").strip('"')
    says, never = README_KINDS[kind]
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
    check(not re.search(r"@[A-Z_]+@", readme), f"README.txt ({kind}) keeps no placeholder")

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
    reference_path = os.path.join(args.win32_build, "Velbrin.exe")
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
    reference = read(os.path.join(args.win32_build, "Velbrin.exe"))
    check(removed.returncode == 0 and read(stripped) == reference,
          "without its signature, the zip's Velbrin.exe is build/win32/Velbrin.exe byte for byte "
          "(checksum and padding too)")
    check(read(os.path.join(build.build, "Velbrin.exe")) == reference,
          "the signed build's own Velbrin.exe is unsigned and the same bytes")

    sums = read(os.path.join(unpacked, "SHA256SUMS")).decode().splitlines()
    want = [f"{hashlib.sha256(read(os.path.join(unpacked, n))).hexdigest()}  {n}" for n in SUMMED]
    check(sums == want, "SHA256SUMS holds the sums of the three other files", f"{sums}, want {want}")
    head = run(["git", "-C", args.source, "rev-parse", "HEAD"])
    named = head.stdout.strip() if head.returncode == 0 else "une source hors de git"
    check_readme(read(os.path.join(unpacked, "README.txt")), "timestamped", named, SIGNER, facts["timestamp"])
    check_buildinfo(read(os.path.join(unpacked, "Velbrin.buildinfo")), reference, True, named)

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
    unsigned = read(os.path.join(args.win32_build, "Velbrin.exe"))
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
        result = run([sys.executable, args.checker, *options, path, os.path.join(args.win32_build, "Velbrin.map"),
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
    code, failed, output = image_check(os.path.join(args.win32_build, "Velbrin.exe"), "--signed")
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
    wrong_password = pki.path("wrong-password.txt")
    with open(wrong_password, "w") as f:
        f.write("not-the-password\n")
    missing = pki.path("no-such.pfx")
    password = pki.password_file
    unreachable = f"http://127.0.0.1:{free_port()}/"

    build = SignedBuild(args.source, args.work, local_env())
    build.configure()
    built = run(["cmake", "--build", build.build, "--target", "Velbrin"])
    check(built.returncode == 0, "the program builds in the test's folder", built.stdout + built.stderr)

    # What configure says packing will do: one line, true for each set of
    # inputs (a missing file, half a set).
    said = [
        ("nothing named", ("", "", ""), r"cpack will leave Velbrin\.exe unsigned \(no VELBRIN_SIGN_PKCS12\)"),
        ("a missing certificate", (missing, password, ""),
         r"cpack will make none until this is fixed: VELBRIN_SIGN_PKCS12: no such file: .*no-such\.pfx"),
        ("only a password file", ("", password, ""),
         r"cpack will make none until this is fixed: .*, but no VELBRIN_SIGN_PKCS12: .*"),
        ("a certificate without its password file", (good, "", ""),
         r"cpack will make none until this is fixed: VELBRIN_SIGN_PKCS12 is set without VELBRIN_SIGN_PASSWORD_FILE.*"),
        ("certificate and password file", (good, password, ""),
         r"cpack will sign Velbrin\.exe with the certificate in .*signer\.pfx, without a timestamp"),
        ("and a timestamp server", (good, password, "http://127.0.0.1:9/"),
         r"cpack will sign Velbrin\.exe with the certificate in .*signer\.pfx, timestamped by http://127\.0\.0\.1:9/"),
    ]
    for name, (pkcs12, password_file, url), line in said:
        lines = [l for l in build.configure(pkcs12, password_file, url).splitlines() if "Release zip" in l]
        check(len(lines) == 1 and re.fullmatch(r"-- Release zip: " + line, lines[0]),
              f"configure with {name} says so", "\n".join(lines))
    clang = run(["cmake", "-S", args.source, "-B", os.path.join(args.work, "clang"),
                 "--toolchain", OTHER_TOOLCHAIN, f"-DCMAKE_BUILD_TYPE={BUILD_TYPE}",
                 f"-DVELBRIN_SIGN_PKCS12={good}", f"-DVELBRIN_SIGN_PASSWORD_FILE={password}"])
    check(clang.returncode == 0 and "Release zip" not in clang.stdout + clang.stderr
          and not os.path.exists(os.path.join(args.work, "clang", "CPackConfig.cmake")),
          "the Clang build, which makes no package, says nothing of a zip", clang.stdout + clang.stderr)

    with TimestampServer(pki, os.path.join(args.work, "tsa-failing"), failing=True) as failing:
        cases = [
            ("missing certificate", (missing, password, ""), r"VELBRIN_SIGN_PKCS12: no such file: .*no-such\.pfx"),
            ("missing password file", (good, pki.path("no-such.txt"), ""),
             r"VELBRIN_SIGN_PASSWORD_FILE: no such file: .*no-such\.txt"),
            ("no password file named", (good, "", ""), r"VELBRIN_SIGN_PKCS12 is set without VELBRIN_SIGN_PASSWORD_FILE"),
            ("password file without certificate", ("", password, ""), r"but no VELBRIN_SIGN_PKCS12"),
            ("wrong password", (good, wrong_password, ""),
             r"wrong password in .*wrong-password\.txt for .*signer\.pfx"),
            ("not a PKCS#12 file", (pki.ca_cert, password, ""), r"ca\.pem is not a PKCS#12 \(\.pfx or \.p12\) file that openssl can read$"),
            ("certificate not for code signing", (web, password, ""),
             r"\(CN=Velbrin Web Server\) is not for code signing: its extended key usage is "
             r"TLS Web Server Authentication$"),
            ("expired certificate", (expired, password, ""), r"\(CN=Velbrin Expired Signer\) expired on 2021-01-01"),
            ("certificate not valid yet", (future, password, ""),
             r"\(CN=Velbrin Future Signer\) is not valid before 2090-01-01"),
            ("timestamp server unreachable", (good, password, unreachable),
             r"the timestamp server " + re.escape(unreachable) + " could not be reached"),
            ("timestamp server gives an error", (good, password, failing.url),
             r"the timestamp server " + re.escape(failing.url) + " gave no valid timestamp"),
            ("not a timestamp address", (good, password, "127.0.0.1:1"), r"is not an http:// or https:// address"),
            ("a legacy (RC2) export signs", (legacy, password, ""), None),
            ("a signature without a timestamp", (good, password, ""), None),
        ]
        for name, (pkcs12, password_file, url), error in cases:
            build.configure(pkcs12, password_file, url)
            # An earlier run's zip: a failed run must not leave it behind.
            os.makedirs(build.out, exist_ok=True)
            with open(build.zip, "w") as f:
                f.write("an earlier run's zip\n")
            packed = build.pack()
            output = packed.stdout + packed.stderr
            # The line starts a line, for grep '^Velbrin release:'.
            lines = [line for line in output.splitlines() if line.startswith("Velbrin release: ")]
            mentions = [line for line in output.splitlines() if "Velbrin release:" in line]
            if error is None:
                made = packed.returncode == 0 and zipfile.is_zipfile(build.zip)
                verified = None
                if made:
                    folder = os.path.join(args.work, "unpacked")
                    unpack(build.zip, folder)
                    exe = os.path.join(folder, "Velbrin.exe")
                    verified = verify_report(exe, pki)
                check(made and verified.returncode == 0 and not mentions, f"{name}: a signed zip that verifies",
                      output + (verified.stdout if verified else ""))
                facts = signature_facts(exe, os.path.join(build.build, "Velbrin.exe"))
                check(facts["problem"] == "" and facts["timestamp"] == "",
                      f"{name}: the build with one signature added, with no timestamp", str(facts))
                if pkcs12 == good:
                    head = run(["git", "-C", args.source, "rev-parse", "HEAD"]).stdout.strip()
                    check_readme(read(os.path.join(folder, "README.txt")), "untimestamped", head, SIGNER)
                continue
            check(packed.returncode != 0 and len(lines) == 1 and mentions == lines and re.search(error, lines[0]),
                  f"{name}: fails with one line at the start of a line",
                  f"want /{error}/ in the one line that starts with Velbrin release:\n{output}")
            print(f"     {lines[0]}")
            check(not build.zips(), f"{name}: no zip left", ", ".join(build.zips()))
            check(pki.password not in output, f"{name}: the password is not in the output")


def make_zip(path, files, links=()):
    """A zip of FILES (name: bytes); the names in LINKS are symbolic links
    whose target is their data."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            entry = zipfile.ZipInfo(name)
            entry.create_system = 3  # Unix, so that unzip reads the mode
            entry.external_attr = (0o120777 if name in links else 0o100644) << 16
            z.writestr(entry, data)


def sums_of(files):
    return "".join(f"{hashlib.sha256(files[n]).hexdigest()}  {n}\r\n" for n in SUMMED).encode()


def without_locale(env):
    """ENV with no locale at all: verify-release.sh must not depend on one."""
    return {k: v for k, v in env.items() if k not in ("LANG", "LC_ALL", "LANGUAGE") and not k.startswith("LC_")}


def pe_checksum_fixed(data):
    """DATA (a bytearray) with its PE checksum made right again."""
    sys.path.insert(0, os.path.dirname(AUTHENTICODE))
    import authenticode
    checksum_at, _ = pe_fields(data)
    struct.pack_into("<I", data, checksum_at, authenticode.pe_checksum(bytes(data), checksum_at))
    return bytes(data)


def command_verify(args):
    shutil.rmtree(args.work, ignore_errors=True)
    tmp = os.path.join(args.work, "tmp")
    os.makedirs(tmp)
    script = os.path.join(args.source, "scripts/verify-release.sh")
    env = without_locale(dict(os.environ, TMPDIR=tmp))

    unsigned_out = os.path.join(args.work, "unsigned")
    packed = run(["cpack", "--config", os.path.join(args.win32_build, "CPackConfig.cmake"), "-B", unsigned_out,
                  "-D", "CPACK_VELBRIN_SIGN_PKCS12=", "-D", "CPACK_VELBRIN_SIGN_PASSWORD_FILE=",
                  "-D", "CPACK_VELBRIN_SIGN_TIMESTAMP_URL="])
    unsigned_zip = os.path.join(unsigned_out, ZIP_NAME)
    check(packed.returncode == 0, "the unsigned zip of build/win32", packed.stdout + packed.stderr)
    signed_zip = os.path.join(args.work_of_zip, "out", ZIP_NAME)

    def contents(zip_path):
        with zipfile.ZipFile(zip_path) as z:
            return {n: z.read(n) for n in z.namelist()}

    head = run(["git", "-C", args.source, "rev-parse", "HEAD"]).stdout.strip()
    check_readme(contents(unsigned_zip)["README.txt"], "unsigned", head)

    # The zip NAME of FILES, with SHA256SUMS made to match them.
    def zip_with_sums_remade(files, name):
        files["SHA256SUMS"] = sums_of(files)
        path = os.path.join(args.work, name)
        make_zip(path, files)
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

    wrong_sum = contents(unsigned_zip)
    wrong_sum["SHA256SUMS"] = wrong_sum["SHA256SUMS"].replace(
        hashlib.sha256(wrong_sum["Velbrin.exe"]).hexdigest().encode(), b"0" * 64)
    make_zip(os.path.join(args.work, "wrong-sum.zip"), wrong_sum)
    lf_sums = contents(unsigned_zip)
    lf_sums["SHA256SUMS"] = lf_sums["SHA256SUMS"].replace(b"\r\n", b"\n")
    make_zip(os.path.join(args.work, "lf-sums.zip"), lf_sums)
    extra = contents(unsigned_zip)
    extra["Velbrin.dll"] = b"MZ"
    make_zip(os.path.join(args.work, "extra-file.zip"), extra)
    older = contents(unsigned_zip)
    del older["Velbrin.buildinfo"]
    older["SHA256SUMS"] = "".join(f"{hashlib.sha256(older[n]).hexdigest()}  {n}\r\n"
                                  for n in ("README.txt", "Velbrin.exe")).encode()
    make_zip(os.path.join(args.work, "no-buildinfo.zip"), older)
    linked = contents(unsigned_zip)
    linked["Velbrin.exe"] = os.path.join(args.win32_build, "Velbrin.exe").encode()
    make_zip(os.path.join(args.work, "linked-exe.zip"), linked, links={"Velbrin.exe"})
    not_a_zip = os.path.join(args.work, "README.txt")
    with open(not_a_zip, "wb") as f:
        f.write(contents(unsigned_zip)["README.txt"])
    # No archive serves this: the environment cannot be had anywhere.
    unserved = buildinfo_field(rb"^ cmake \(= [^)]+\)", b" cmake (= 3.25.1-0velbrin1)")

    # Where the tree has uncommitted changes, as while it is worked on.
    DIRTY = r"( \(the zip was built from that commit with uncommitted changes\))?"
    # Each zip, the exit code and what the verdict must say.
    cases = [
        ("unsigned zip", unsigned_zip, 0,
         r"^MATCH: Velbrin\.exe is the " + BUILD + r" of commit [0-9a-f]{12}.*, byte for byte, built in Debian \w+ "
         r"with the recorded packages \(this machine's own packages\), and README\.txt, Velbrin\.buildinfo and "
         r"SHA256SUMS are what that build makes; unsigned$"),
        ("signed zip", signed_zip, 0,
         r"^MATCH: Velbrin\.exe is the " + BUILD + r" of .*, byte for byte, .*; signed by " + re.escape(SIGNER)
         + r", timestamped \d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ$"),
        ("one byte changed, sums remade", changed(unsigned_zip, "changed.zip", flip_code_byte), 1,
         r"^NO MATCH: Velbrin\.exe is not the " + BUILD + r" of .*: it is not the build: 1 byte differs, at offset 0x420"
         + DIRTY + "$"),
        ("one byte changed in the signed exe, sums remade", changed(signed_zip, "changed-signed.zip", flip_code_byte),
         1, r"^NO MATCH: Velbrin\.exe: it was changed after it was signed"),
        ("35 bytes in the certificate table, its entry, size, checksum and sums fixed",
         changed(signed_zip, "padded-entry.zip", padded_certificate(True)), 1,
         r"^NO MATCH: Velbrin\.exe: its certificate table is not one signature and its zero padding: "
         r"a WIN_CERTIFICATE of \d+ bytes around a PKCS#7 blob that ends at \d+$"),
        ("35 bytes after the certificate entry, the table's size, checksum and sums fixed",
         changed(signed_zip, "padded-table.zip", padded_certificate(False)), 1,
         r"^NO MATCH: Velbrin\.exe: its certificate table is not one signature and its zero padding: "
         r"a certificate table of \d+ bytes; its one PKCS#7 blob ends at \d+, so it must have \d+$"),
        ("the signed exe's checksum changed, sums remade", changed(signed_zip, "checksum.zip", checksum_changed), 1,
         r"^NO MATCH: Velbrin\.exe is not the " + BUILD + r" of .* with its signature: it is not the build with that "
         r"signature added: 1 byte differs, at offset 0xd8" + DIRTY + "$"),
        ("README.txt changed, sums remade", changed(unsigned_zip, "readme.zip", readme_changed), 1,
         r"^NO MATCH: README\.txt is not what the build of commit [^:]* makes: 1 byte differs, at offset 0x[0-9a-f]+$"),
        ("the signed zip's README.txt changed", changed(signed_zip, "readme-signed.zip", readme_changed), 1,
         r"^NO MATCH: README\.txt is not what the build of commit [^:]* and its signature make: 1 byte differs"),
        ("the README naming another commit", changed(unsigned_zip, "other-commit.zip", readme_names(b"a" * 40)), 1,
         r"^NO MATCH: README\.txt is not what the build of commit .*: \d+ bytes differ, the first at offset 0x"),
        ("Velbrin.buildinfo naming a commit this clone lacks",
         changed(unsigned_zip, "unknown-commit.zip", buildinfo_field(rb"^Commit: [0-9a-f]{40}", b"Commit: " + b"a" * 40)),
         2, r"^CANNOT CHECK: the zip was built from commit a{40}, which this clone does not have: git fetch"),
        ("Velbrin.buildinfo with another sum of the build",
         changed(unsigned_zip, "buildinfo-sum.zip", buildinfo_field(rb"^Unsigned-Sha256: [0-9a-f]", b"Unsigned-Sha256: x")),
         1, r"^NO MATCH: Velbrin\.buildinfo is not what the build of .*: 1 byte differs, at offset 0x"),
        ("Velbrin.buildinfo recording a CMake that no archive serves",
         changed(unsigned_zip, "unserved.zip", unserved), 2,
         r"^CANNOT CHECK: the zip was built in Debian \w+ \(\w+\) with other packages than this machine's: "
         r"cmake 3\.25\.1-0velbrin1 \(here [^)]+\); .*--mirror URL names another archive"),
        ("SHA256SUMS with LF line ends", os.path.join(args.work, "lf-sums.zip"), 1,
         r"^NO MATCH: SHA256SUMS is not what the build of .*: \d+ bytes differ, the first at offset 0x4c; "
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
    ]
    for name, zip_path, code, verdict in cases:
        result = run(["bash", script, zip_path], env=env)
        lines = result.stdout.splitlines()
        check(result.returncode == code and len(lines) == 1 and re.search(verdict, lines[0]),
              f"{name}: exit {code}, one verdict", f"exit {result.returncode}:\n{result.stdout}{result.stderr}")
        print(f"     {lines[0]}")
        check(not os.listdir(tmp), f"{name}: its temporary folder is gone", ", ".join(os.listdir(tmp)))

    # Ctrl-C while it builds: the build is held by a cmake shim that waits;
    # SIGINT goes to the script's whole process group, as a terminal sends it.
    shims = os.path.join(args.work, "slow-cmake")
    os.makedirs(shims)
    started = os.path.join(args.work, "cmake-started")
    with open(os.path.join(shims, "cmake"), "w") as f:
        f.write(f'#!/bin/sh\n: >"{started}"\nsleep 60\nexec "{shutil.which("cmake")}" "$@"\n')
    os.chmod(os.path.join(shims, "cmake"), 0o755)
    script_run = subprocess.Popen(["bash", script, unsigned_zip], env=dict(env, PATH=shims + os.pathsep + env["PATH"]),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                                  preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 60
    while not os.path.exists(started) and time.monotonic() < deadline and script_run.poll() is None:
        time.sleep(0.05)
    check(os.path.exists(started) and len(os.listdir(tmp)) == 1, "verify-release.sh is building, its folder made")
    os.killpg(script_run.pid, signal.SIGINT)
    try:
        output = script_run.communicate(timeout=30)[0].decode()
    except subprocess.TimeoutExpired:
        os.killpg(script_run.pid, signal.SIGKILL)
        raise Failure("verify-release.sh did not stop on Ctrl-C")
    check(script_run.returncode == 130 and "MATCH" not in output, "Ctrl-C stops it with exit 130 and no verdict",
          f"exit {script_run.returncode}: {output}")
    check(not os.listdir(tmp), "Ctrl-C: its temporary folder is gone", ", ".join(os.listdir(tmp)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["zip", "image", "inputs", "verify"])
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--work", required=True, help="this test's folder, made anew")
    parser.add_argument("--win32-build", required=True, help="the release build's folder")
    parser.add_argument("--preset", required=True, help="the release build's preset")
    parser.add_argument("--toolchain", required=True, help="the release build's toolchain file")
    parser.add_argument("--build-type", required=True, help="the release build's CMAKE_BUILD_TYPE")
    parser.add_argument("--zip-name", required=True, help="the release zip's name")
    parser.add_argument("--other-toolchain", required=True, help="the toolchain file of a build that is not the release")
    parser.add_argument("--work-of-zip", help="the folder of the zip command (image, verify)")
    parser.add_argument("--checker", help="check_image.py (image)")
    parser.add_argument("--objdump", help="objdump for the image checks (image)")
    args = parser.parse_args()
    global PRESET, TOOLCHAIN, BUILD_TYPE, ZIP_NAME, OTHER_TOOLCHAIN, BUILD
    PRESET, BUILD_TYPE, ZIP_NAME = args.preset, args.build_type, args.zip_name
    TOOLCHAIN, OTHER_TOOLCHAIN = os.path.abspath(args.toolchain), os.path.abspath(args.other_toolchain)
    BUILD = re.escape(PRESET) + " build"  # as verify-release.sh names it
    for name in ("source", "work", "win32_build", "work_of_zip", "checker"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    if not os.path.isfile(os.path.join(args.win32_build, "Velbrin.exe")):
        sys.exit(f"FAIL no {args.win32_build}/Velbrin.exe: build the win32 preset first")
    try:
        {"zip": command_zip, "image": command_image, "inputs": command_inputs, "verify": command_verify}[
            args.command](args)
    except Failure as e:
        print(f"FAIL {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
