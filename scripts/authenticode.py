"""The facts of a release's signature and files, computed here from their bytes
rather than read from a tool's wording (osslsigncode and openssl change theirs
between versions and locales). Python 3's standard library only; openssl is
used for the one thing it is needed for, a signature's arithmetic, through its
exit status.

    authenticode.py exe [--build BUILT] [--format json|shell] EXE
        Is EXE the build BUILT, unsigned, or the build with one Authenticode
        signature added and nothing else? Every byte is compared: EXE must be
        BUILT, or BUILT with the security directory pointing at one
        certificate table at its end, the checksum recomputed over the signed
        file, and the table one WIN_CERTIFICATE (revision 2.0, PKCS_SIGNED_DATA)
        holding one PKCS#7 SignedData and only zero padding to 8 bytes, whose
        digest is the file's and whose signature verifies with its signer's
        key. Prints the verdict and the signer and timestamp; exit 0 when it
        is, 1 when it is not. Without --build, only the signature is checked.
    authenticode.py compare FILE OTHER
        Exit 0 when both are the same bytes; else 1 and one line: how many
        bytes differ, the offset of the first, the sizes.
    authenticode.py certificate PEM
        The first certificate of PEM as JSON: subject, validity, key usages.
    authenticode.py pkcs12 PFX PASSWORD_FILE
        Exit 0: a PKCS#12 file whose MAC the password (the file's first line,
        as openssl's file: reads it) verifies; 1: it does not (wrong password);
        2: not a PKCS#12 file; 3: a MAC this module cannot compute.
    authenticode.py reachable URL
        Exit 0 when a TCP connection to URL's host and port opens in 10 s.
"""
import base64
import hashlib
import hmac
import json
import os
import shlex
import socket
import struct
import subprocess
import sys
import tempfile
import urllib.parse

# Object identifiers, as their DER contents.


def oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    out = bytearray([40 * parts[0] + parts[1]])
    for part in parts[2:]:
        chunk = [part & 0x7F]
        part >>= 7
        while part:
            chunk.append(0x80 | (part & 0x7F))
            part >>= 7
        out += bytes(reversed(chunk))
    return bytes(out)


def dotted(contents):
    values, value = [], 0
    for byte in contents:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            values.append(value)
            value = 0
    if not values:
        return ""
    first = min(values[0] // 40, 2)
    return ".".join(str(v) for v in [first, values[0] - 40 * first] + values[1:])


SIGNED_DATA = oid("1.2.840.113549.1.7.2")
DATA = oid("1.2.840.113549.1.7.1")
SPC_INDIRECT_DATA = oid("1.3.6.1.4.1.311.2.1.4")
MESSAGE_DIGEST = oid("1.2.840.113549.1.9.4")
SIGNING_TIME = oid("1.2.840.113549.1.9.5")
COUNTERSIGNATURE = oid("1.2.840.113549.1.9.6")
RFC3161_TOKEN = oid("1.3.6.1.4.1.311.3.3.1")
TST_INFO = oid("1.2.840.113549.1.9.16.1.4")
EXTENDED_KEY_USAGE = oid("2.5.29.37")
KEY_USAGE = oid("2.5.29.15")
PBMAC1 = oid("1.2.840.113549.1.5.14")

DIGESTS = {
    oid("1.3.14.3.2.26"): "sha1",
    oid("2.16.840.1.101.3.4.2.1"): "sha256",
    oid("2.16.840.1.101.3.4.2.2"): "sha384",
    oid("2.16.840.1.101.3.4.2.3"): "sha512",
}
# The names a certificate's attributes and usages go by, one form everywhere.
NAME_ATTRIBUTES = {
    "2.5.4.3": "CN", "2.5.4.6": "C", "2.5.4.7": "L", "2.5.4.8": "ST", "2.5.4.9": "STREET", "2.5.4.10": "O",
    "2.5.4.11": "OU", "2.5.4.5": "serialNumber", "2.5.4.97": "organizationIdentifier",
    "1.2.840.113549.1.9.1": "emailAddress", "0.9.2342.19200300.100.1.25": "DC",
    "1.3.6.1.4.1.311.60.2.1.3": "jurisdictionC", "2.5.4.15": "businessCategory",
}
EXTENDED_USAGES = {
    "1.3.6.1.5.5.7.3.1": "TLS Web Server Authentication", "1.3.6.1.5.5.7.3.2": "TLS Web Client Authentication",
    "1.3.6.1.5.5.7.3.3": "Code Signing", "1.3.6.1.5.5.7.3.4": "E-mail Protection",
    "1.3.6.1.5.5.7.3.8": "Time Stamping", "1.3.6.1.5.5.7.3.9": "OCSP Signing", "2.5.29.37.0": "Any Extended Key Usage",
}
KEY_USAGES = ["Digital Signature", "Non Repudiation", "Key Encipherment", "Data Encipherment", "Key Agreement",
              "Certificate Sign", "CRL Sign", "Encipher Only", "Decipher Only"]


class Malformed(Exception):
    pass


# DER, strictly: definite lengths in their shortest form.

class Node:
    def __init__(self, data, start, tag, content, end):
        self.data, self.start, self.tag, self.content, self.end = data, start, tag, content, end

    @property
    def value(self):
        return self.data[self.content:self.end]

    @property
    def der(self):
        return self.data[self.start:self.end]

    def children(self):
        if not self.tag & 0x20:
            raise Malformed(f"tag {self.tag:#04x} is not constructed")
        nodes, at = [], self.content
        while at < self.end:
            node = read_node(self.data, at, self.end)
            nodes.append(node)
            at = node.end
        return nodes

    def child(self, index, tag=None):
        nodes = self.children()
        if index >= len(nodes):
            raise Malformed(f"missing element {index} of tag {self.tag:#04x}")
        if tag is not None and nodes[index].tag != tag:
            raise Malformed(f"element {index} has tag {nodes[index].tag:#04x}, want {tag:#04x}")
        return nodes[index]


def read_node(data, at, limit=None):
    limit = len(data) if limit is None else limit
    if at + 2 > limit:
        raise Malformed(f"a DER value is cut short at {at}")
    tag, first = data[at], data[at + 1]
    if tag & 0x1F == 0x1F:
        raise Malformed(f"a multi-byte DER tag at {at}")
    content = at + 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        if not 1 <= count <= 4 or content + count > limit:
            raise Malformed(f"a DER length that is not definite at {at}")
        length = int.from_bytes(data[content:content + count], "big")
        if length < 0x80 or data[content] == 0:
            raise Malformed(f"a DER length not in its shortest form at {at}")
        content += count
    if content + length > limit:
        raise Malformed(f"a DER value at {at} runs past its container")
    return Node(data, at, tag, content, content + length)


def parse_whole(data):
    node = read_node(data, 0)
    if node.end != len(data):
        raise Malformed(f"{len(data) - node.end} bytes after the DER value")
    return node


def digest_name(algorithm_identifier):
    algorithm = algorithm_identifier.child(0, 0x06).value
    if algorithm not in DIGESTS:
        raise Malformed(f"an unknown digest algorithm {dotted(algorithm)}")
    return DIGESTS[algorithm]


def attributes(node):
    """A SET OF Attribute ([0] or [1] IMPLICIT) as {OID: [values]}, each type once."""
    found = {}
    for attribute in node.children():
        kind = attribute.child(0, 0x06).value
        if kind in found:
            raise Malformed(f"attribute {dotted(kind)} twice")
        found[kind] = attribute.child(1, 0x31).children()
    return found


def text_of(node):
    if node.tag in (0x0C, 0x13, 0x16, 0x12, 0x1A):  # UTF8, Printable, IA5, Numeric, Visible
        text = node.value.decode("utf-8", "replace")
    elif node.tag == 0x14:  # T61, as Latin-1 in practice
        text = node.value.decode("latin-1")
    elif node.tag == 0x1E:
        text = node.value.decode("utf-16-be", "replace")
    elif node.tag == 0x1C:
        text = node.value.decode("utf-32-be", "replace")
    else:
        text = "#" + node.der.hex()
    return text


def name_text(name):
    """An X.501 Name, in the certificate's order: CN=..., O=... (the one form
    of the signer's name in the README, the verdict and every message).
    Commas, pluses and backslashes in a value are escaped, control characters
    written \\xHH, so that one name reads one way."""
    rdns = []
    for rdn in name.children():
        parts = []
        for pair in rdn.children():
            key = dotted(pair.child(0, 0x06).value)
            value = text_of(pair.child(1))
            value = "".join(f"\\x{ord(c):02X}" if ord(c) < 0x20 or ord(c) == 0x7F
                            else "\\" + c if c in ",+\\" else c for c in value)
            parts.append(f"{NAME_ATTRIBUTES.get(key, key)}={value}")
        rdns.append(" + ".join(parts))
    return ", ".join(rdns)


def time_text(node):
    """UTCTime or GeneralizedTime as YYYY-MM-DD hh:mm:ssZ (sorts as time does)."""
    raw = node.value.decode("ascii", "replace")
    if node.tag == 0x17 and len(raw) >= 13:
        year = int(raw[:2])
        raw = ("19" if year >= 50 else "20") + raw
    elif node.tag != 0x18:
        raise Malformed(f"a time of tag {node.tag:#04x}")
    if len(raw) < 15 or not raw.endswith("Z") or not raw[:14].isdigit():
        raise Malformed(f"a time that is not UTC: {raw}")
    return f"{raw[0:4]}-{raw[4:6]}-{raw[6:8]} {raw[8:10]}:{raw[10:12]}:{raw[12:14]}Z"


class Certificate:
    def __init__(self, node):
        self.node = node
        tbs = node.child(0, 0x30)
        fields = tbs.children()
        if fields and fields[0].tag == 0xA0:  # explicit version
            fields = fields[1:]
        if len(fields) < 6:
            raise Malformed("a certificate with too few fields")
        self.serial, _, self.issuer, validity, self.subject, self.public_key = fields[:6]
        self.not_before, self.not_after = (time_text(n) for n in validity.children()[:2])
        self.extensions = {}
        for extra in fields[6:]:
            if extra.tag == 0xA3:
                for extension in extra.child(0, 0x30).children():
                    parts = extension.children()
                    self.extensions[parts[0].value] = parts[-1]

    def matches(self, issuer, serial):
        return self.issuer.der == issuer.der and self.serial.der == serial.der

    def facts(self):
        extended = None
        if EXTENDED_KEY_USAGE in self.extensions:
            usages = parse_whole(self.extensions[EXTENDED_KEY_USAGE].value).children()
            extended = [EXTENDED_USAGES.get(dotted(u.value), dotted(u.value)) for u in usages]
        key_usage = None
        if KEY_USAGE in self.extensions:
            bits = parse_whole(self.extensions[KEY_USAGE].value)
            if bits.tag != 0x03:
                raise Malformed("a key usage that is not a BIT STRING")
            flags = int.from_bytes(bits.value[1:3].ljust(2, b"\0"), "big")
            key_usage = [name for i, name in enumerate(KEY_USAGES) if flags & (0x8000 >> i)]
        return {
            "subject": name_text(self.subject), "not_before": self.not_before, "not_after": self.not_after,
            "extended_key_usage": extended, "key_usage": key_usage,
            "code_signing": extended is not None and "Code Signing" in extended,
            "digital_signature": key_usage is None or "Digital Signature" in key_usage,
        }


def verify_with_key(certificate, digest, signed, signature):
    """Does SIGNATURE sign SIGNED with DIGEST under the certificate's key?
    openssl does the arithmetic; only its exit status is read."""
    with tempfile.TemporaryDirectory(prefix="velbrin-authenticode.") as folder:
        paths = {name: os.path.join(folder, name) for name in ("key.der", "signed", "signature")}
        for name, data in (("key.der", certificate.public_key.der), ("signed", signed), ("signature", signature)):
            with open(paths[name], "wb") as f:
                f.write(data)
        try:
            run = subprocess.run(["openssl", "dgst", "-" + digest, "-verify", paths["key.der"], "-keyform", "DER",
                                  "-signature", paths["signature"], paths["signed"]],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError:
            raise Malformed("openssl is not installed, and checking the signature needs it")
        return run.returncode == 0


class SignerInfo:
    def __init__(self, node, certificates):
        fields = node.children()
        if len(fields) < 5 or fields[0].tag != 0x02:
            raise Malformed("a SignerInfo with too few fields")
        issuer_serial = fields[1]
        if issuer_serial.tag != 0x30:
            raise Malformed("a SignerInfo without an issuer and serial number")
        issuer, serial = issuer_serial.children()[:2]
        self.digest = digest_name(fields[2])
        at = 3
        self.signed_attributes = None
        if fields[at].tag == 0xA0:
            self.signed_attributes = fields[at]
            at += 1
        self.signature = fields[at + 1]
        if self.signature.tag != 0x04:
            raise Malformed("a SignerInfo whose signature is not an OCTET STRING")
        self.unsigned_attributes = fields[at + 2] if len(fields) > at + 2 and fields[at + 2].tag == 0xA1 else None
        if len(fields) > at + 2 + (self.unsigned_attributes is not None):
            raise Malformed("a SignerInfo with fields after its attributes")
        found = [c for c in certificates if c.matches(issuer, serial)]
        if len(found) != 1:
            raise Malformed("a signer whose certificate is not in the signature")
        self.certificate = found[0]

    def problem(self, content):
        """Why this signer does not sign CONTENT (the bytes its messageDigest
        covers), or ''."""
        if self.signed_attributes is None:
            return "the signer signs no attributes"
        found = attributes(self.signed_attributes)
        digests = found.get(MESSAGE_DIGEST, [])
        if len(digests) != 1 or digests[0].tag != 0x04:
            return "the signer's attributes hold no one message digest"
        if digests[0].value != hashlib.new(self.digest, content).digest():
            return "the message digest of the signer's attributes is not that of what it signs"
        # The signature covers the attributes as a SET, not as [0].
        signed = b"\x31" + self.signed_attributes.der[1:]
        if not verify_with_key(self.certificate, self.digest, signed, self.signature.value):
            return "the signature does not verify with the signer's key"
        return ""


def signed_data(der):
    """ContentInfo of SignedData: (SignedData node, certificates, signer infos)."""
    info = parse_whole(der) if isinstance(der, bytes) else der
    if info.tag != 0x30 or info.child(0, 0x06).value != SIGNED_DATA:
        raise Malformed("not a PKCS#7 SignedData")
    data = info.child(1, 0xA0).child(0, 0x30)
    if len(info.children()) != 2 or len(info.child(1).children()) != 1:
        raise Malformed("a PKCS#7 ContentInfo with more than its content")
    fields = data.children()
    certificates = []
    for extra in fields[3:-1]:
        if extra.tag == 0xA0:
            certificates = [Certificate(c) for c in extra.children()]
        elif extra.tag != 0xA1:
            raise Malformed(f"a SignedData field of tag {extra.tag:#04x}")
    signers = fields[-1]
    if signers.tag != 0x31:
        raise Malformed("a SignedData without signer infos")
    return fields, certificates, [SignerInfo(s, certificates) for s in signers.children()]


def timestamp_of(signer, certificates):
    """The time that a timestamp (an RFC 3161 token, or an Authenticode
    countersignature) gives the signature, as YYYY-MM-DD hh:mm:ssZ; '' for
    none. A timestamp that does not stamp this signature, or whose own
    signature does not verify, is a problem, not a missing timestamp."""
    if signer.unsigned_attributes is None:
        return ""
    found = attributes(signer.unsigned_attributes)
    tokens, counters = found.get(RFC3161_TOKEN, []), found.get(COUNTERSIGNATURE, [])
    if len(tokens) + len(counters) == 0:
        return ""
    if len(tokens) + len(counters) != 1:
        raise Malformed("more than one timestamp")
    if tokens:
        fields, token_certificates, token_signers = signed_data(tokens[0])
        content = fields[2]
        if content.child(0, 0x06).value != TST_INFO:
            raise Malformed("a timestamp token that holds no TSTInfo")
        tst_der = content.child(1, 0xA0).child(0, 0x04).value
        tst = parse_whole(tst_der)
        imprint = tst.child(2, 0x30)
        if imprint.child(1, 0x04).value != hashlib.new(digest_name(imprint.child(0, 0x30)),
                                                         signer.signature.value).digest():
            raise Malformed("a timestamp of another signature")
        if len(token_signers) != 1:
            raise Malformed("a timestamp token with other than one signer")
        problem = token_signers[0].problem(tst_der)
        if problem:
            raise Malformed("the timestamp: " + problem.replace("the signer", "its signer"))
        return time_text(tst.child(4, 0x18))
    counter = SignerInfo(counters[0], certificates)
    problem = counter.problem(signer.signature.value)
    if problem:
        raise Malformed("the countersignature: " + problem.replace("the signer", "its signer"))
    times = attributes(counter.signed_attributes).get(SIGNING_TIME, [])
    if len(times) != 1:
        raise Malformed("a countersignature without one signing time")
    return time_text(times[0])


# The PE image.

class Pe:
    def __init__(self, data):
        self.data = data
        if len(data) < 0x40 or data[:2] != b"MZ":
            raise Malformed("not a PE image (no MZ header)")
        header = struct.unpack_from("<I", data, 0x3C)[0]
        if header + 24 + 2 > len(data) or data[header:header + 4] != b"PE\0\0":
            raise Malformed("not a PE image (no PE signature)")
        optional = header + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = {0x10B: optional + 96, 0x20B: optional + 112}.get(magic)
        if directories is None:
            raise Malformed(f"a PE optional header of magic {magic:#x}")
        count = struct.unpack_from("<I", data, directories - 4)[0]
        if count < 5 or directories + 40 > len(data):
            raise Malformed("a PE image without a security directory entry")
        self.checksum_at = optional + 64
        self.security_at = directories + 4 * 8
        self.table_at, self.table_size = struct.unpack_from("<II", data, self.security_at)

    def checksum(self):
        return pe_checksum(self.data, self.checksum_at)

    def authenticode_digest(self, name, end):
        """The digest Authenticode signs: the file up to END, without the
        checksum and the security directory entry."""
        h = hashlib.new(name)
        h.update(self.data[:self.checksum_at])
        h.update(self.data[self.checksum_at + 4:self.security_at])
        h.update(self.data[self.security_at + 8:end])
        return h.digest()


def pe_checksum(data, checksum_at):
    length = len(data)
    data = bytearray(data)
    data[checksum_at:checksum_at + 4] = bytes(4)
    if len(data) % 2:
        data.append(0)
    total = sum(struct.unpack(f"<{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + length) & 0xFFFFFFFF


def certificate_blob(table):
    """The PKCS#7 blob of a certificate table that holds exactly one
    WIN_CERTIFICATE of revision 2.0 and type PKCS_SIGNED_DATA, its length the
    blob's or that rounded up to 8, and nothing after the blob but zero bytes
    up to the next multiple of 8 (as strict as EnableCertPaddingCheck)."""
    if len(table) < 8:
        raise Malformed(f"a certificate table of {len(table)} bytes, less than a WIN_CERTIFICATE header")
    length, revision, kind = struct.unpack_from("<IHH", table)
    if (revision, kind) != (0x0200, 0x0002):
        raise Malformed(f"a WIN_CERTIFICATE of revision {revision:#06x} and type {kind:#06x}, "
                        "want 0x0200 and 0x0002 (PKCS_SIGNED_DATA)")
    if length > len(table) or length < 8:
        raise Malformed(f"a WIN_CERTIFICATE of {length} bytes in a table of {len(table)}")
    blob = read_node(table, 8, length)
    rounded = blob.end + (-blob.end % 8)
    if length not in (blob.end, rounded):
        raise Malformed(f"a WIN_CERTIFICATE of {length} bytes around a PKCS#7 blob that ends at {blob.end}")
    if len(table) != rounded:
        raise Malformed(f"a certificate table of {len(table)} bytes; its one PKCS#7 blob ends at {blob.end}, "
                        f"so it must have {rounded}")
    if any(table[blob.end:]):
        raise Malformed(f"non-zero bytes after the PKCS#7 blob, from offset {blob.end} of the table")
    return table[8:blob.end]


def difference(got, want):
    """How GOT differs from WANT, in one line; '' when it does not."""
    if got == want:
        return ""
    common = min(len(got), len(want))
    differing = sum(1 for a, b in zip(got[:common], want[:common]) if a != b) + abs(len(got) - len(want))
    first = next((i for i in range(common) if got[i] != want[i]), common)
    what = (f"1 byte differs, at offset {first:#x}" if differing == 1
            else f"{differing} bytes differ, the first at offset {first:#x}")
    if len(got) != len(want):
        what += f"; it has {len(got)} bytes, the other {len(want)}"
    return what


def check_exe(exe, built):
    """(problem, facts): problem '' when EXE is BUILT, or BUILT signed and
    nothing else; facts: signed, signer, timestamp."""
    facts = {"signed": False, "signer": "", "timestamp": ""}
    try:
        pe = Pe(exe)
        if pe.table_at == 0 and pe.table_size == 0:
            what = "" if built is None else difference(exe, built)
            return (f"it is not the build: {what}" if what else ""), facts
        facts["signed"] = True
        if pe.table_at + pe.table_size != len(exe) or pe.table_at > len(exe):
            return (f"its security directory points at {pe.table_size} bytes at {pe.table_at}, not at the end "
                    f"of its {len(exe)} bytes"), facts
        try:
            blob = certificate_blob(exe[pe.table_at:])
        except Malformed as e:
            return f"its certificate table is not one signature and its zero padding: {e}", facts
        fields, certificates, signers = signed_data(blob)
        if len(signers) != 1:
            return f"its signature has {len(signers)} signers, not one", facts
        signer = signers[0]
        content = fields[2]
        if content.child(0, 0x06).value != SPC_INDIRECT_DATA:
            return "its signature is not an Authenticode signature (no SpcIndirectDataContent)", facts
        indirect = content.child(1, 0xA0).child(0, 0x30)
        digest_info = indirect.child(1, 0x30)
        algorithm = digest_name(digest_info.child(0, 0x30))
        facts["signer"] = name_text(signer.certificate.subject)
        if algorithm != "sha256":
            return f"its Authenticode digest is {algorithm}, and a release's is sha256", facts
        if digest_info.child(1, 0x04).value != pe.authenticode_digest(algorithm, pe.table_at):
            return "it was changed after it was signed (its Authenticode digest is not the signature's)", facts
        # The signer's digest covers SpcIndirectDataContent's contents, its
        # tag and length left out.
        problem = signer.problem(indirect.value)
        if problem:
            return f"its signature is not sound: {problem}", facts
        facts["timestamp"] = timestamp_of(signer, certificates)
    except Malformed as e:
        return f"its signature cannot be read: {e}" if facts["signed"] else f"it cannot be read: {e}", facts

    if built is None:
        return "", facts
    # The signed file that the build and this one table make, byte for byte.
    expected = bytearray(built + bytes(-len(built) % 8))
    table = exe[pe.table_at:]
    struct.pack_into("<II", expected, Pe(bytes(expected)).security_at, len(expected), len(table))
    expected += table
    at = Pe(bytes(expected)).checksum_at
    struct.pack_into("<I", expected, at, pe_checksum(bytes(expected), at))
    what = difference(exe, bytes(expected))
    return (f"it is not the build with that signature added: {what}" if what else ""), facts


# PKCS#12, for telling a wrong password from a file that is not one.

def pkcs12_key(name, password, salt, iterations, size):
    """The MAC key of RFC 7292, appendix B.2 (ID 3)."""
    h = hashlib.new(name)
    u, v = h.digest_size, h.block_size
    def stretch(data):
        if not data:
            return b""
        size = v * ((len(data) + v - 1) // v)
        return (data * (size // len(data) + 1))[:size]
    salt_part, password_part = stretch(salt), stretch(password)
    blocks = bytearray(salt_part + password_part)
    out = b""
    while len(out) < size:
        a = bytes([3]) * v + bytes(blocks)
        for _ in range(iterations):
            a = hashlib.new(name, a).digest()
        out += a
        b = int.from_bytes((a * (v // u + 1))[:v], "big")
        for i in range(0, len(blocks), v):
            block = (int.from_bytes(blocks[i:i + v], "big") + b + 1) % (1 << (8 * v))
            blocks[i:i + v] = block.to_bytes(v, "big")
    return out[:size]


def pkcs12_verdict(pfx_path, password_path):
    try:
        with open(pfx_path, "rb") as f:
            pfx = parse_whole(f.read())
        version, auth_safe = pfx.child(0, 0x02), pfx.child(1, 0x30)
        if version.value != b"\x03" or auth_safe.child(0, 0x06).value != DATA:
            return 2
        content = auth_safe.child(1, 0xA0).child(0, 0x04).value
        if len(pfx.children()) < 3:
            return 3  # no MAC at all: nothing to tell a password by
        mac_data = pfx.child(2, 0x30)
        digest_info = mac_data.child(0, 0x30)
        algorithm = digest_info.child(0, 0x30).child(0, 0x06).value
        if algorithm == PBMAC1 or algorithm not in DIGESTS:
            return 3
        name = DIGESTS[algorithm]
        salt = mac_data.child(1, 0x04).value
        parts = mac_data.children()
        iterations = int.from_bytes(parts[2].value, "big") if len(parts) > 2 else 1
    except (Malformed, OSError):
        return 2
    # As openssl's file: reads it: the first line, its LF dropped (a CR stays).
    with open(password_path, "rb") as f:
        line = f.readline().rstrip(b"\n")
    try:
        password = line.decode("utf-8").encode("utf-16-be") + b"\0\0"
    except UnicodeDecodeError:
        return 3
    key = pkcs12_key(name, password, salt, iterations, hashlib.new(name).digest_size)
    mac = hmac.new(key, content, name).digest()
    return 0 if hmac.compare_digest(mac, digest_info.child(1, 0x04).value) else 1


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main(argv):
    if not argv:
        sys.exit(__doc__)
    command, args = argv[0], argv[1:]
    if command == "exe":
        fmt = "json"
        if "--format" in args:
            i = args.index("--format")
            fmt = args[i + 1]
            del args[i:i + 2]
        built = None
        if args[:1] == ["--build"] and len(args) == 3:
            built = read(args[1])
            args = args[2:]
        if len(args) != 1:
            sys.exit(__doc__)
        problem, facts = check_exe(read(args[0]), built)
        facts["problem"] = problem
        if fmt == "shell":
            for key, value in facts.items():
                print(f"exe_{key}={shlex.quote(str(int(value)) if isinstance(value, bool) else value)}")
        else:
            print(json.dumps(facts, ensure_ascii=False))
        return 1 if problem else 0
    if command == "compare" and len(args) == 2:
        what = difference(read(args[0]), read(args[1]))
        if what:
            print(what)
        return 1 if what else 0
    if command == "certificate" and len(args) == 1:
        text = read(args[0]).decode("ascii", "replace")
        begin, end = "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"
        if begin not in text or end not in text.split(begin, 1)[1]:
            print(json.dumps({"error": "no certificate"}))
            return 1
        body = text.split(begin, 1)[1].split(end, 1)[0]
        try:
            facts = Certificate(parse_whole(base64.b64decode("".join(body.split())))).facts()
        except (Malformed, ValueError) as e:
            print(json.dumps({"error": str(e)}))
            return 1
        print(json.dumps(facts, ensure_ascii=False))
        return 0
    if command == "pkcs12" and len(args) == 2:
        return pkcs12_verdict(*args)
    if command == "reachable" and len(args) == 1:
        url = urllib.parse.urlsplit(args[0])
        try:
            port = url.port or (443 if url.scheme == "https" else 80)
            with socket.create_connection((url.hostname, port), timeout=10):
                return 0
        except (OSError, ValueError, TypeError):
            return 1
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
