"""The signed release path, end to end, with a throwaway CA and a local
timestamp server; nothing reaches the network. One command per test:

  zip     configures a build with VELBRIN_SIGN_*, runs cpack, checks the signed
          zip (signature, signer, timestamp, bytes without the signature,
          sums, README.txt) and that the password is nowhere it must not be
  image   the image checks pass the signed exe and fail it with anything else
          past its sections
  inputs  each wrong signing input fails packaging with its one line and no zip
  verify  scripts/verify-release.sh on good and bad zips, and on Ctrl-C

    /usr/bin/python3 signed_release_test.py COMMAND --source DIR --work DIR --win32-build DIR
        --preset NAME --toolchain FILE --build-type TYPE --zip-name NAME [...]

The release build (--win32-build and the four after it) is the one of
cmake/windows_builds.txt, which CMake gives.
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

# The release build's, from the command line (main).
PRESET = TOOLCHAIN = BUILD_TYPE = ZIP_NAME = None
SIGNER = "/CN=Velbrin Test Signer/O=Éditions Velbrin Test"
RELEASE_FILES = ["README.txt", "SHA256SUMS", "Velbrin.exe"]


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
    return pki, pki.pkcs12("signer", SIGNER)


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


def unescaped(text):
    """osslsigncode's subject with its \\xHH escapes of UTF-8 bytes undone."""
    raw = re.sub(rb"\\x([0-9A-Fa-f]{2})", lambda m: bytes([int(m[1], 16)]), text.encode())
    return raw.decode("utf-8", "replace")


def verify_report(exe, pki):
    return run(["osslsigncode", "verify", "-CAfile", pki.ca_cert, "-TSA-CAfile", pki.ca_cert, "-in", exe])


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
    check(unpack(build.zip, unpacked) == RELEASE_FILES, "the zip holds README.txt, SHA256SUMS, Velbrin.exe",
          ", ".join(os.listdir(unpacked)))
    exe = os.path.join(unpacked, "Velbrin.exe")
    report = verify_report(exe, pki)
    text = report.stdout + report.stderr
    check(report.returncode == 0 and "Signature verification: ok" in text,
          "osslsigncode verify: the signature verifies against the throwaway CA", text)
    subjects = re.findall(r"Signer's certificate:\s*-+\s*Signer #0:\s*Subject: ([^\n]*)", text)
    subjects = [unescaped(subject) for subject in subjects]
    check(subjects == [SIGNER], "the signer is the test certificate", f"{subjects}, want {SIGNER}")
    check("Message digest algorithm  : SHA256" in text, "the digest is SHA-256")
    check(re.search(r"Timestamp time: \w", text) and "Timestamp Server Signature verification: ok" in text
          and "Velbrin Throwaway Test TSA" in text,
          "the signature carries the local server's timestamp, and verify reports it", text)
    untrusted = run(["osslsigncode", "verify", "-CAfile", "/dev/null", "-in", exe])
    check(untrusted.returncode != 0, "without the throwaway CA, the signature is not trusted")

    stripped = os.path.join(args.work, "stripped.exe")
    removed = run(["osslsigncode", "remove-signature", "-in", exe, "-out", stripped])
    reference = read(os.path.join(args.win32_build, "Velbrin.exe"))
    check(removed.returncode == 0 and read(stripped) == reference,
          "without its signature, the zip's Velbrin.exe is build/win32/Velbrin.exe byte for byte "
          "(checksum and padding too)")
    check(read(os.path.join(build.build, "Velbrin.exe")) == reference,
          "the signed build's own Velbrin.exe is unsigned and the same bytes")

    sums = read(os.path.join(unpacked, "SHA256SUMS")).decode().splitlines()
    want = [f"{hashlib.sha256(read(os.path.join(unpacked, n))).hexdigest()}  {n}" for n in ("README.txt", "Velbrin.exe")]
    check(sorted(sums) == sorted(want), "SHA256SUMS holds the sums of the signed files", f"{sums}, want {want}")
    readme = read(os.path.join(unpacked, "README.txt"))
    check(readme.startswith(b"\xef\xbb\xbf") and b"\n" not in readme.replace(b"\r\n", b""),
          "README.txt is UTF-8 with a byte-order mark and CRLF line ends")
    readme = readme.decode("utf-8-sig")
    subject_line = "CN = Velbrin Test Signer, O = Éditions Velbrin Test"
    for phrase in ("est signé (Authenticode, SHA-256) par", "is signed (Authenticode, SHA-256) by",
                   subject_line, "La signature est horodatée", "The signature carries a timestamp"):
        check(phrase in readme, f"README.txt says: {phrase}")

    head = run(["git", "-C", args.source, "rev-parse", "HEAD"])
    named = head.stdout.strip() if head.returncode == 0 else "une source hors de git"
    check(named in readme, f"README.txt names the source: {named}")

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
             r"\(CN = Velbrin Web Server\) is not for code signing: its extended key usage is "
             r"TLS Web Server Authentication$"),
            ("expired certificate", (expired, password, ""), r"\(CN = Velbrin Expired Signer\) expired on 2021-01-01"),
            ("certificate not valid yet", (future, password, ""),
             r"\(CN = Velbrin Future Signer\) is not valid before 2090-01-01"),
            ("timestamp server unreachable", (good, password, unreachable),
             r"the timestamp server " + re.escape(unreachable) + " could not be reached"),
            ("timestamp server gives an error", (good, password, failing.url),
             r"the timestamp server " + re.escape(failing.url) + " gave no valid timestamp"),
            ("not a timestamp address", (good, password, "127.0.0.1:1"), r"is not an http:// or https:// address"),
            ("a legacy (RC2) export signs", (legacy, password, ""), None),
        ]
        for name, (pkcs12, password_file, url), error in cases:
            build.configure(pkcs12, password_file, url)
            # An earlier run's zip: a failed run must not leave it behind.
            os.makedirs(build.out, exist_ok=True)
            with open(build.zip, "w") as f:
                f.write("an earlier run's zip\n")
            packed = build.pack()
            output = packed.stdout + packed.stderr
            lines = [line.strip() for line in output.splitlines() if "Velbrin release:" in line]
            if error is None:
                made = packed.returncode == 0 and zipfile.is_zipfile(build.zip)
                verified = ""
                if made:
                    folder = os.path.join(args.work, "unpacked")
                    unpack(build.zip, folder)
                    verified = verify_report(os.path.join(folder, "Velbrin.exe"), pki).stdout
                check(made and "Signature verification: ok" in verified and not lines, f"{name}: a signed zip",
                      output + verified)
                continue
            check(packed.returncode != 0 and len(lines) == 1 and re.search(error, lines[0]),
                  f"{name}: fails with one line", f"want /{error}/ in the one line with Velbrin release:\n{output}")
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
    return "".join(f"{hashlib.sha256(files[n]).hexdigest()}  {n}\r\n" for n in ("README.txt", "Velbrin.exe")).encode()


def command_verify(args):
    shutil.rmtree(args.work, ignore_errors=True)
    tmp = os.path.join(args.work, "tmp")
    os.makedirs(tmp)
    script = os.path.join(args.source, "scripts/verify-release.sh")
    env = dict(os.environ, TMPDIR=tmp)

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

    def flip_code_byte(files):
        exe = bytearray(files["Velbrin.exe"])
        exe[0x400 + 0x20] ^= 0xFF  # inside .text, the first section
        files["Velbrin.exe"] = bytes(exe)

    # The zip NAME of FILES, with SHA256SUMS made to match them.
    def zip_with_sums_remade(files, name):
        files["SHA256SUMS"] = sums_of(files)
        path = os.path.join(args.work, name)
        make_zip(path, files)
        return path

    def one_byte_changed(zip_path, name):
        files = contents(zip_path)
        flip_code_byte(files)
        return zip_with_sums_remade(files, name)

    wrong_sum = contents(unsigned_zip)
    wrong_sum["SHA256SUMS"] = wrong_sum["SHA256SUMS"].replace(
        hashlib.sha256(wrong_sum["Velbrin.exe"]).hexdigest().encode(), b"0" * 64)
    make_zip(os.path.join(args.work, "wrong-sum.zip"), wrong_sum)
    extra = contents(unsigned_zip)
    extra["Velbrin.dll"] = b"MZ"
    make_zip(os.path.join(args.work, "extra-file.zip"), extra)
    def other_commit(zip_path, name, change_byte):
        files = contents(zip_path)
        files["README.txt"] = re.sub(rb"(?m)^( +)[0-9a-f]{40}(\r)$", rb"\1" + b"a" * 40 + rb"\2", files["README.txt"])
        if files["README.txt"] == contents(zip_path)["README.txt"]:
            raise Failure("README.txt of the unsigned zip names no commit")
        if change_byte:
            flip_code_byte(files)
        return zip_with_sums_remade(files, name)

    linked = contents(unsigned_zip)
    linked["Velbrin.exe"] = os.path.join(args.win32_build, "Velbrin.exe").encode()
    make_zip(os.path.join(args.work, "linked-exe.zip"), linked, links={"Velbrin.exe"})
    not_a_zip = os.path.join(args.work, "README.txt")
    with open(not_a_zip, "wb") as f:
        f.write(contents(unsigned_zip)["README.txt"])

    # Each zip, the exit code and what the verdict must say.
    build = re.escape(PRESET) + " build"
    cases = [
        ("unsigned zip", unsigned_zip, 0, r"^MATCH: Velbrin\.exe is the " + build + r" of .*; unsigned$"),
        ("signed zip", signed_zip, 0,
         r"^MATCH: Velbrin\.exe is the " + build + r" of .*; signed by " + re.escape(SIGNER) + ", timestamped "),
        ("one byte changed, sums remade", one_byte_changed(unsigned_zip, "changed.zip"), 1,
         r"^NO MATCH: Velbrin\.exe is not the " + build + r" of .*: 1 byte differs, at offset 0x420$"),
        ("one byte changed in the signed exe, sums remade", one_byte_changed(signed_zip, "changed-signed.zip"), 1,
         r"^NO MATCH: Velbrin\.exe was changed after it was signed"),
        ("the README naming another commit", other_commit(unsigned_zip, "other-commit.zip", False), 0,
         r"^MATCH: .*; unsigned; the zip names commit a{40}$"),
        ("another commit named and one byte changed", other_commit(unsigned_zip, "other-changed.zip", True), 1,
         r"^NO MATCH: .*: 1 byte differs, at offset 0x420; the zip names commit a{40} \(git checkout a{12}, "
         r"then run this again\)$"),
        ("a wrong sum", os.path.join(args.work, "wrong-sum.zip"), 1,
         r"^NO MATCH: Velbrin\.exe does not match its sum in SHA256SUMS"),
        ("Velbrin.exe a link to the build's", os.path.join(args.work, "linked-exe.zip"), 1,
         r"^NO MATCH: the zip's Velbrin\.exe is not a plain file$"),
        ("a file that is not a zip", not_a_zip, 1, r"^NO MATCH: .*README\.txt is not a zip archive$"),
        ("a zip with another file", os.path.join(args.work, "extra-file.zip"), 1,
         r"^NO MATCH: the zip holds README\.txt SHA256SUMS Velbrin\.dll Velbrin\.exe;"),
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
    parser.add_argument("--work-of-zip", help="the folder of the zip command (image, verify)")
    parser.add_argument("--checker", help="check_image.py (image)")
    parser.add_argument("--objdump", help="objdump for the image checks (image)")
    args = parser.parse_args()
    global PRESET, TOOLCHAIN, BUILD_TYPE, ZIP_NAME
    PRESET, TOOLCHAIN, BUILD_TYPE, ZIP_NAME = args.preset, os.path.abspath(args.toolchain), args.build_type, args.zip_name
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
