"""Signing the release zip's Velbrin.exe: Authenticode, SHA-256, by
osslsigncode with the releaser's PKCS#12 file, the certificate read first
by openssl, and the result held to machinery.signature's rule.

The password stays in its file: osslsigncode (-readpass) and openssl
(-passin file:) read it themselves, so it is on no command line, in no
variable of the environment, log or file of the build. Only when openssl
cannot open the PKCS#12 file is its first line read here, to tell a wrong
password from a file that openssl cannot decrypt: the file's MAC key comes
from python3-oscrypto's PKCS#12 key derivation (OpenSSL's own), the MAC
from Python's hmac.

Each failure is a SigningError of one line that says what is wrong; the
tools' wording is never read, only their exit statuses.
"""
import hashlib
import hmac
import os
import re
import shutil
import socket
import subprocess
import urllib.parse
from datetime import datetime, timezone

from machinery import facts

# osslsigncode's time, the timestamp server's answer included.
SIGN_SECONDS = 180
# machinery.signature, and the libraries it reads with, are imported where
# they are used: the checks of the options (inputs_problem) need none.
#
# A PKCS#12 file of a signing certificate, its key and chain, or the
# certificate openssl writes out of it, is a few KiB.
MAX_PKCS12 = 64 * 1024
MAX_PASSWORD_LINE = 4096

KEY_USAGES = [("digital_signature", "Digital Signature"), ("non_repudiation", "Non Repudiation"),
              ("key_encipherment", "Key Encipherment"), ("data_encipherment", "Data Encipherment"),
              ("key_agreement", "Key Agreement"), ("key_cert_sign", "Certificate Sign"), ("crl_sign", "CRL Sign"),
              ("encipher_only", "Encipher Only"), ("decipher_only", "Decipher Only")]


class SigningError(Exception):
    """One line: what keeps the zip's Velbrin.exe from being signed."""


def inputs_problem(pkcs12, password_file, url):
    """What is wrong with the signing options as given, or '': the checks
    that need no tool, made before anything is built."""
    if not pkcs12:
        return ("--sign-password-file or --sign-timestamp-url is given, but no --sign-pkcs12: name the "
                "certificate, or leave out all three for an unsigned zip")
    if not password_file:
        return "--sign-pkcs12 is given without --sign-password-file, the file that holds its password"
    if not os.path.isfile(pkcs12):
        return f"--sign-pkcs12: no such file: {pkcs12}"
    if not os.path.isfile(password_file):
        return f"--sign-password-file: no such file: {password_file}"
    if url and not re.match(r"https?://[^/]", url):
        return f"--sign-timestamp-url is not an http:// or https:// address: {url}"
    return ""


def first_line(text):
    """The first line of TEXT that says something, for a message."""
    return next((line.strip() for line in text.splitlines() if line.strip()), "")


def read_bounded(path, limit):
    """PATH's bytes, or None when it has more than LIMIT."""
    with open(path, "rb") as f:
        data = f.read(limit + 1)
    return None if len(data) > limit else data


def tool(name):
    found = shutil.which(name)
    if not found:
        raise SigningError(f"{name} is not installed, and signing needs it: {facts.install_line([facts.package_of(name) or name])}")
    return found


def run(command, seconds=None):
    """(exit status, output) of COMMAND; None for a status when it did not
    end in SECONDS."""
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=seconds)
    except subprocess.TimeoutExpired:
        return None, ""
    return done.returncode, (done.stdout + done.stderr).decode("utf-8", "replace")


# What openssl's failure to open a PKCS#12 file means.
OPENS, WRONG_PASSWORD, UNDECRYPTABLE, NOT_PKCS12, CANNOT_TELL = range(5)


def pkcs12_verdict(pfx, password_line):
    """OPENS (for the MAC: PASSWORD_LINE verifies it), WRONG_PASSWORD,
    NOT_PKCS12 or CANNOT_TELL (a MAC it cannot check) of the bytes PFX."""
    from asn1crypto import core, pkcs12 as asn1_pkcs12
    try:
        parsed = asn1_pkcs12.Pfx.load(pfx, strict=True)
        _ = parsed.native
        if parsed["version"].native != "v3":
            return NOT_PKCS12
    except Exception:
        return NOT_PKCS12
    mac_data = parsed["mac_data"]
    if parsed["auth_safe"]["content_type"].native != "data" or isinstance(mac_data, core.Void):
        return CANNOT_TELL  # signed, or no MAC: nothing to tell a password by
    digest = mac_data["mac"]["digest_algorithm"]["algorithm"].native
    iterations = mac_data["iterations"].native
    if digest not in ("sha1", "sha224", "sha256", "sha384", "sha512") or not 1 <= iterations <= 10_000_000:
        return CANNOT_TELL  # PBMAC1 and the like
    from oscrypto import kdf
    try:
        key = kdf.pkcs12_kdf(digest, password_line, mac_data["mac_salt"].native, iterations,
                             hashlib.new(digest).digest_size, 3)
    except ValueError:
        return CANNOT_TELL  # a password that is not UTF-8
    mac = hmac.new(key, parsed["auth_safe"]["content"].native, digest).digest()
    return OPENS if hmac.compare_digest(mac, mac_data["mac"]["digest"].native) else WRONG_PASSWORD


def why_unreadable(pkcs12, password_file):
    """The SigningError of a PKCS#12 file that openssl cannot open."""
    pfx = read_bounded(pkcs12, MAX_PKCS12)
    if pfx is None:
        return SigningError(f"{pkcs12} has more than {MAX_PKCS12} bytes: it is not a PKCS#12 (.pfx or .p12) file "
                            "of a signing certificate")
    # As openssl's file: reads it: the first line, its LF dropped (a CR stays).
    with open(password_file, "rb") as f:
        line = f.readline(MAX_PASSWORD_LINE).rstrip(b"\n")
    try:
        verdict = pkcs12_verdict(pfx, line)
    except ImportError as e:
        return SigningError(f"openssl cannot read {pkcs12}, and telling why needs Python's {e.name}: "
                            f"{facts.install_line([facts.package_of(e.name) or e.name])}")
    if verdict == WRONG_PASSWORD:
        return SigningError(f"wrong password in {password_file} for {pkcs12} "
                            "(the password is the file's first line; of a CRLF line end, openssl keeps the CR)")
    if verdict == OPENS:
        return SigningError(f"openssl cannot read {pkcs12}, though the password in {password_file} is right: "
                            "it is encrypted in a way this openssl does not support")
    if verdict == CANNOT_TELL:
        return SigningError(f"openssl cannot read {pkcs12}: the password in {password_file} is wrong, "
                            "or it is encrypted in a way this openssl does not support")
    return SigningError(f"{pkcs12} is not a PKCS#12 (.pfx or .p12) file that openssl can read")


def certificate_facts(pem_bytes):
    """The first certificate of PEM_BYTES: subject, not_before, not_after
    (as machinery.signature writes them), extended_key_usage and key_usage
    (names, or None where it has none), code_signing, digital_signature.
    None when it holds no certificate."""
    from asn1crypto import pem, x509
    from machinery import signature
    ders = [der for kind, _, der in pem.unarmor(pem_bytes, multiple=True) if kind == "CERTIFICATE"]
    if not ders:
        return None
    certificate = signature.read_as("the certificate", lambda: x509.Certificate.load(ders[0], strict=True))
    tbs = certificate["tbs_certificate"]
    extended = certificate.extended_key_usage_value
    extended = None if extended is None else [signature.EXTENDED_USAGES.get(p.dotted, p.dotted) for p in extended]
    usage = certificate.key_usage_value
    usage = None if usage is None else [name for key, name in KEY_USAGES if key in usage.native]
    return {
        "subject": signature.name_text(tbs["subject"]),
        "not_before": signature.time_text(tbs["validity"]["not_before"].native),
        "not_after": signature.time_text(tbs["validity"]["not_after"].native),
        "extended_key_usage": extended, "key_usage": usage,
        "code_signing": extended is not None and "Code Signing" in extended,
        "digital_signature": usage is None or "Digital Signature" in usage,
    }


def signer_certificate(openssl, pkcs12, password_file, work):
    """The facts of the certificate that goes with the key of PKCS12, which
    must be one for code signing, valid now."""
    from machinery import signature
    pem_path = os.path.join(work, "signer.pem")  # public, so it may stay there
    reads = "-in", pkcs12, "-passin", "file:" + password_file
    for legacy in ([], ["-legacy"]):
        # A file exported by older Windows uses RC2 or 3DES, which OpenSSL 3
        # reads only through its legacy provider. The key must open too (a
        # file without a MAC gives its certificate whatever the password):
        # openssl decrypts it, and writes it nowhere.
        certificate, _ = run([openssl, "pkcs12", *reads, "-nokeys", "-clcerts", *legacy, "-out", pem_path])
        key, _ = run([openssl, "pkcs12", *reads, "-nocerts", "-noenc", *legacy, "-out", os.devnull])
        if certificate == key == 0:
            break
    else:
        raise why_unreadable(pkcs12, password_file)
    data = read_bounded(pem_path, MAX_PKCS12)
    try:
        facts = certificate_facts(data) if data is not None else None
    except signature.Refused as e:
        raise SigningError(f"the certificate in {pkcs12} cannot be checked: {e}") from None
    if facts is None:
        raise SigningError(f"{pkcs12} holds no certificate for its key")
    subject = facts["subject"]
    if facts["extended_key_usage"] is None:
        raise SigningError(f"the certificate in {pkcs12} ({subject}) is not for code signing: it has no extended "
                           "key usage, and a code-signing certificate names Code Signing there")
    if not facts["code_signing"]:
        raise SigningError(f"the certificate in {pkcs12} ({subject}) is not for code signing: its extended key "
                           f"usage is {', '.join(facts['extended_key_usage'])}")
    if not facts["digital_signature"]:
        raise SigningError(f"the certificate in {pkcs12} ({subject}) is not for code signing: its key usage is "
                           f"{', '.join(facts['key_usage'])}, without Digital Signature")
    now = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M:%SZ")
    if now >= facts["not_after"]:
        raise SigningError(f"the certificate in {pkcs12} ({subject}) expired on {facts['not_after']}")
    if now < facts["not_before"]:
        raise SigningError(f"the certificate in {pkcs12} ({subject}) is not valid before {facts['not_before']}")
    return facts


def reachable(url):
    """Does a TCP connection to URL's host and port open in 10 s?"""
    parts = urllib.parse.urlsplit(url)
    try:
        port = parts.port or (443 if parts.scheme == "https" else 80)
        with socket.create_connection((parts.hostname, port), timeout=10):
            return True
    except (OSError, ValueError, TypeError):
        return False


def sign(built, pkcs12, password_file, url, work):
    """The bytes of BUILT (the unsigned Velbrin.exe) signed with PKCS12,
    timestamped by URL unless it is empty, checked to be BUILT with one
    sound signature added (and that timestamp). WORK: a folder of its own
    for the unsigned and signed copies and the signer's certificate."""
    from machinery import signature
    problem = inputs_problem(pkcs12, password_file, url)
    if problem:
        raise SigningError(problem)
    osslsigncode, openssl = tool("osslsigncode"), tool("openssl")
    os.makedirs(work, exist_ok=True)
    signer_certificate(openssl, pkcs12, password_file, work)

    unsigned, signed = os.path.join(work, "Velbrin.exe"), os.path.join(work, "Velbrin.signed.exe")
    with open(unsigned, "wb") as f:
        f.write(built)
    command = [osslsigncode, "sign", "-pkcs12", pkcs12, "-readpass", password_file, "-h", "sha256", "-n", "Velbrin"]
    timestamp = ["-ts", url] if url else []
    status, output = run(command + timestamp + ["-in", unsigned, "-out", signed], SIGN_SECONDS)
    if status is None:
        waiting = f", waiting for the timestamp server {url}" if url else ""
        raise SigningError(f"osslsigncode did not finish in {SIGN_SECONDS} s{waiting}")
    if status != 0:
        if url:
            # Which of the two failed, the server or the signing, is found
            # out by trying each, not from osslsigncode's words.
            if not reachable(url):
                raise SigningError(f"the timestamp server {url} could not be reached")
            untimestamped = os.path.join(work, "Velbrin.untimestamped.exe")
            again, _ = run(command + ["-in", unsigned, "-out", untimestamped], SIGN_SECONDS)
            if again == 0:
                raise SigningError(f"the timestamp server {url} gave no valid timestamp")
        # Only shown, never read: what osslsigncode said, for the releaser.
        raise SigningError(f"osslsigncode could not sign with {pkcs12} (exit status {status}): "
                           f"{first_line(output)}")

    # What anyone can check later must hold now: the file is the build with
    # one sound signature added and nothing else, checksum included, and it
    # carries the timestamp asked for.
    data = read_bounded(signed, signature.MAX_IMAGE + signature.MAX_TABLE)
    if data is None:
        raise SigningError("the signed Velbrin.exe has more bytes than a release's can have")
    facts = signature.examine(data, built)
    if facts["problem"] or not facts["signed"]:
        raise SigningError("the signed Velbrin.exe is not the build with one sound signature added: "
                           + (facts["problem"] or "it carries no signature"))
    if url and not facts["timestamp"]:
        raise SigningError(f"the timestamp server {url} gave no valid timestamp: the signature carries none")
    return data
