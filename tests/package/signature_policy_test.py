"""release/signature.py's policy on hostile certificate tables: a real
signed Velbrin.exe (throwaway PKI, local timestamp server, osslsigncode, in
this test's own folder), and a table of mutants of it made with asn1crypto,
each with what it must be refused for; signatures that osslsigncode makes
otherwise (SHA-384, SHA-512, an ECDSA signer) and mutants that a release
may have, each sound. Every mutant is made whole again
around the one fact under test: certificates re-signed by the CA, the
signer's attributes by the signer, the timestamp by its authority, the
checksum recomputed. Each runs through examine().

    /usr/bin/python3 signature_policy_test.py --work DIR --release-folder DIR
"""
import argparse
import copy
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone

from asn1crypto import algos, cms, core, crl as asn1_crl, parser, pem, x509 as asn1_x509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", ".."))
from checklist import check, exit_status  # noqa: E402
from machinery import signature  # noqa: E402
from throwaway_pki import ThrowawayPki, openssl  # noqa: E402
from timestamp_server import TimestampServer  # noqa: E402

SIGNER = "CN=Velbrin Test Signer, O=Éditions Velbrin Test"
EC_SIGNER = "CN=Velbrin EC Signer, O=Éditions Velbrin Test"
AUTHORITY = "CN=Velbrin Throwaway Test TSA"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def private_key(path):
    return serialization.load_pem_private_key(read(path), password=None)


def sign(key, data):
    """DATA signed by KEY: RSA PKCS#1 v1.5 or ECDSA with SHA-256, or EdDSA."""
    if isinstance(key, rsa.RSAPrivateKey):
        return key.sign(data, padding.PKCS1v15(), hashes.SHA256())
    if isinstance(key, ec.EllipticCurvePrivateKey):
        return key.sign(data, ec.ECDSA(hashes.SHA256()))
    return key.sign(data)


def der_of_pem(path):
    return next(der for kind, _, der in pem.unarmor(read(path), multiple=True) if kind == "CERTIFICATE")


class Signed:
    """A signed exe taken apart: the build before its table and the
    ContentInfo, to change and put together again."""

    def __init__(self, exe, built):
        image = signature.Image(exe)
        self.built = built
        self.info = cms.ContentInfo.load(signature.table_blob(exe[image.table_at:]))

    def copy(self):
        other = copy.copy(self)
        other.info = cms.ContentInfo.load(self.info.dump())
        return other

    @property
    def data(self):
        return self.info["content"]

    @property
    def signer_info(self):
        return self.data["signer_infos"][0]

    def exe(self, blob=None):
        blob = self.info.dump() if blob is None else blob
        entry = struct.pack("<IHH", 8 + len(blob) + (-len(blob) % 8), 0x0200, 0x0002)
        return signature.with_table(self.built, entry + blob + bytes(-len(blob) % 8))


class Keys:
    def __init__(self, pki):
        self.ca = private_key(pki.ca_key)
        self.signer = private_key(pki.path("signer.key"))
        self.tsa = private_key(pki.path("tsa.key"))
        self.tsa_certificate = asn1_x509.Certificate.load(der_of_pem(pki.path("tsa.pem")))
        self.ca_certificate = asn1_x509.Certificate.load(der_of_pem(pki.ca_cert))
        self.signer_certificate = asn1_x509.Certificate.load(der_of_pem(pki.path("signer.pem")))


def resign_certificate(certificate, key):
    certificate["signature_value"] = sign(key, certificate["tbs_certificate"].dump())


def resign_signer(signed, keys):
    info = signed.signer_info
    info["signature"] = sign(keys.signer, b"\x31" + info["signed_attrs"].dump()[1:])


def attribute(info, field, kind):
    return next(a for a in info[field] if a["type"].native == kind)


def restamp(signed, keys, key=None, certificates=None, gen_time=None, imprint=None, tst_change=None,
            signs=()):
    """The signer's timestamp token made again for its signature, by KEY
    with CERTIFICATES (the throwaway authority's and the CA's when not
    told); TST_CHANGE, when given, changes the TSTInfo's DER before it is
    signed; SIGNS: attributes it signs besides its own."""
    info = signed.signer_info
    token = attribute(info, "unsigned_attrs", "microsoft_time_stamp_token")["values"][0]
    data = token["content"]
    tst = data["encap_content_info"]["content"].parsed
    tst["message_imprint"]["hashed_message"] = imprint or hashlib.sha256(info["signature"].native).digest()
    if gen_time:
        tst["gen_time"] = gen_time
    tst_der = tst.dump(force=True)
    if tst_change:
        tst_der = tst_change(tst_der)
    data["encap_content_info"] = cms.EncapsulatedContentInfo({"content_type": "tst_info",
                                                              "content": core.ParsableOctetString(tst_der)})
    certificates = certificates or [keys.tsa_certificate, keys.ca_certificate]
    data["certificates"] = cms.CertificateSet([cms.CertificateChoices(name="certificate", value=c)
                                               for c in certificates])
    token_info = data["signer_infos"][0]
    token_info["sid"] = cms.SignerIdentifier(name="issuer_and_serial_number", value=cms.IssuerAndSerialNumber({
        "issuer": certificates[0]["tbs_certificate"]["issuer"],
        "serial_number": certificates[0]["tbs_certificate"]["serial_number"]}))
    attributes = []
    for a in token_info["signed_attrs"]:
        if a["type"].native == "message_digest":
            a = cms.CMSAttribute({"type": "message_digest", "values": [hashlib.sha256(tst_der).digest()]})
        elif a["type"].native == "signing_certificate_v2":
            ess = a["values"][0]
            ess["certs"][0]["cert_hash"] = hashlib.sha256(certificates[0].dump()).digest()
            a = cms.CMSAttribute({"type": "signing_certificate_v2", "values": [ess]})
        attributes.append(a)
    token_info["signed_attrs"] = cms.CMSAttributes(attributes + list(signs))
    token_info["signature"] = sign(key or keys.tsa, b"\x31" + token_info["signed_attrs"].dump()[1:])


def self_made_authority(not_before):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Velbrin Self-Made TSA")])
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                   .serial_number(7).not_valid_before(not_before).not_valid_after(not_before + timedelta(days=3650))
                   .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.TIME_STAMPING]), critical=True)
                   .sign(key, hashes.SHA256()))
    return key, asn1_x509.Certificate.load(certificate.public_bytes(serialization.Encoding.DER))


def crl_of(pki, keys):
    issuer = x509.load_pem_x509_certificate(read(pki.ca_cert))
    now = datetime.now(timezone.utc)
    made = (x509.CertificateRevocationListBuilder().issuer_name(issuer.subject).last_update(now)
            .next_update(now + timedelta(days=1)).sign(keys.ca, hashes.SHA256()))
    return asn1_crl.CertificateList.load(made.public_bytes(serialization.Encoding.DER))


def certificate_index(signed, subject_cn):
    for i, choice in enumerate(signed.data["certificates"]):
        if subject_cn in choice.chosen.subject.human_friendly:
            return i
    raise LookupError(subject_cn)


def signer_certificate(signed):
    return signed.data["certificates"][certificate_index(signed, "Velbrin Test Signer")].chosen


def name_of(*attributes):
    """An X.501 Name in the order given (asn1crypto's Name.build sorts)."""
    return asn1_x509.Name.load(x509.Name(list(attributes)).public_bytes())


def renamed_signer(signed, common_name):
    """SIGNED's signer's certificate, its CN made COMMON_NAME (its O kept),
    not signed again."""
    certificate = signer_certificate(signed)
    certificate["tbs_certificate"]["subject"] = name_of(
        x509.NameAttribute(NameOID.COMMON_NAME, common_name),
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Éditions Velbrin Test"))
    return certificate


def certificates_changed(signed):
    """The certificate set made again: asn1crypto sees no change made
    inside a CHOICE."""
    signed.data["certificates"] = cms.CertificateSet([cms.CertificateChoices(name="certificate", value=c.chosen)
                                                     for c in signed.data["certificates"]])


NOW = datetime.now(timezone.utc).replace(microsecond=0)
DAY = timedelta(days=1)
CODE_SIGNING = x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING])
# What the certificates made here are for, as the throwaway CA makes them.
SIGNER_USAGE = {"digital_signature"}
CA_USAGE = {"key_cert_sign", "crl_sign"}


def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def issue(name, key, issuer=None, issuer_key=None, ca=None, path_length=None, usage=None, extended=CODE_SIGNING,
          extended_critical=False, valid=(NOW - DAY, NOW + DAY)):
    """A certificate of NAME (a common name, or an x509.Name) for KEY,
    issued by ISSUER (an asn1crypto certificate) with ISSUER_KEY, or
    self-signed; CA: its basic constraints (none when None), USAGE: its key
    usages (a set of asn1crypto's names, none when None), EXTENDED: its
    extended key usage (none when None), marked critical when
    EXTENDED_CRITICAL."""
    subject = name if isinstance(name, x509.Name) else x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    issuer_name = subject if issuer is None else x509.load_der_x509_certificate(issuer.dump()).subject
    made = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(valid[0]).not_valid_after(valid[1]))
    if ca is not None:
        made = made.add_extension(x509.BasicConstraints(ca=ca, path_length=path_length), critical=True)
    if usage is not None:
        flags = {flag: flag in usage for flag in ("digital_signature", "content_commitment", "key_encipherment",
                                                  "data_encipherment", "key_agreement", "key_cert_sign", "crl_sign",
                                                  "encipher_only", "decipher_only")}
        made = made.add_extension(x509.KeyUsage(**flags), critical=True)
    if extended is not None:
        made = made.add_extension(extended, critical=extended_critical)
    signer = issuer_key or key
    # EdDSA names no digest of its own.
    made = made.sign(signer, None if isinstance(signer, (ed25519.Ed25519PrivateKey, ed448.Ed448PrivateKey))
                     else hashes.SHA256())
    return asn1_x509.Certificate.load(made.public_bytes(serialization.Encoding.DER))


def revalidated(certificate, valid, key):
    """CERTIFICATE valid over VALID instead, signed again by KEY."""
    certificate = asn1_x509.Certificate.load(certificate.dump())
    certificate["tbs_certificate"]["validity"] = asn1_x509.Validity({
        "not_before": asn1_x509.Time(name="utc_time", value=valid[0]),
        "not_after": asn1_x509.Time(name="utc_time", value=valid[1])})
    resign_certificate(certificate, key)
    return certificate


def signed_by(signed, keys, key, chain, stamp=True, **stamping):
    """SIGNED's signer made again by KEY, the signature carrying CHAIN (its
    certificate first) in place of its own certificates, and its timestamp
    made again (with STAMPING, restamp()'s) when STAMP."""
    signed.data["certificates"] = cms.CertificateSet([cms.CertificateChoices(name="certificate", value=c)
                                                     for c in chain])
    info = signed.signer_info
    tbs = chain[0]["tbs_certificate"]
    info["sid"] = cms.SignerIdentifier(name="issuer_and_serial_number", value=cms.IssuerAndSerialNumber({
        "issuer": tbs["issuer"], "serial_number": tbs["serial_number"]}))
    info["signature"] = sign(key, b"\x31" + info["signed_attrs"].dump()[1:])
    if stamp:
        restamp(signed, keys, **stamping)


def signer_digest_made(signed, digest):
    """SIGNED's signer made to digest by DIGEST (asn1crypto's name): its
    digest algorithm, the SignedData's list of digests, and the message
    digest it signs; not signed again."""
    info = signed.signer_info
    indirect = signed.data["encap_content_info"]["content"].parse(signature.SpcIndirectDataContent)
    info["digest_algorithm"] = {"algorithm": digest, "parameters": core.Null()}
    signed.data["digest_algorithms"] = [{"algorithm": digest, "parameters": core.Null()}]
    info["signed_attrs"] = cms.CMSAttributes([
        cms.CMSAttribute({"type": "message_digest", "values": [hashlib.new(digest, indirect.contents).digest()]})
        if a["type"].native == "message_digest" else a for a in info["signed_attrs"]])


def weak_key(pki):
    """A 512-bit RSA key, made by openssl (cryptography may refuse to make
    one)."""
    path = pki.path("weak.key")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:512", "-out", path)
    return private_key(path)


class Der:
    """A DER value taken apart into its children, down a path of indexes,
    to put a value where a schema has no field, or replace one, and make
    every length around it right again."""

    @staticmethod
    def children(contents):
        found = []
        while contents:
            size = parser.peek(contents)
            found.append(contents[:size])
            contents = contents[size:]
        return found

    @staticmethod
    def replaced(data, path, values):
        """DATA with the value at PATH replaced by VALUES (DER bytes, none
        or several values), every length around it made right again."""
        if not path:
            return values
        class_, method, tag, _, contents, _ = parser.parse(data)
        children = Der.children(contents)
        children[path[0]] = Der.replaced(children[path[0]], path[1:], values)
        return parser.emit(class_, method, tag, b"".join(children))

    @staticmethod
    def paths(data, path=()):
        """The path of each value in DATA (one DER value), DATA's own first."""
        found = [list(path)]
        _, method, _, _, contents, _ = parser.parse(data)
        if method:
            for index, child in enumerate(Der.children(contents)):
                found += Der.paths(child, path + (index,))
        return found

    @staticmethod
    def appended(data, path, value):
        """(DATA with VALUE after the last child of the value at PATH, the
        offsets in it of each value down PATH and of VALUE)."""
        class_, method, tag, _, contents, _ = parser.parse(data)
        if not path:
            made = parser.emit(class_, method, tag, contents + value)
            return made, [0, len(made) - len(value)]
        children = Der.children(contents)
        children[path[0]], offsets = Der.appended(children[path[0]], path[1:], value)
        made = parser.emit(class_, method, tag, b"".join(children))
        before = len(made) - len(b"".join(children)) + sum(len(c) for c in children[:path[0]])
        return made, [0] + [before + at for at in offsets]


# A value of an attacker's choice, where the signer signed nothing.
PAYLOAD = core.OctetString(b"https://example.invalid/payload?x=1").dump()
# Down the genuine signature from its ContentInfo: the indexes of each
# value's children, in the order the schemas give them.
SIGNED_DATA = [1, 0]
SIGNER_INFO = SIGNED_DATA + [4, 0]
TOKEN = SIGNER_INFO + [6, 0, 1, 0]


def mutants(stamped, plain, pki, keys, built):
    """name: (exe, built or None, the clause its problem must hold)."""
    rows = {}

    def row(name, clause, base=stamped, with_build=False):
        def made(change):
            signed = base.copy()
            exe = change(signed)
            against = None if not with_build else built if with_build is True else with_build
            rows[name] = (exe if exe is not None else signed.exe(), against, clause)
            return change
        return made

    @row("an empty SignedData", "its SignedData cannot be read")
    def _(s):
        return s.exe(cms.ContentInfo({"content_type": "signed_data", "content": cms.SignedData.load(b"\x30\x00")})
                     .dump())

    @row("a SignerInfo of 5 fields, no signature", "a signer info of its SignedData cannot be read")
    def _(s):
        info = s.signer_info
        fields = b"".join(info[f].dump() for f in ("version", "sid", "digest_algorithm", "signed_attrs",
                                                    "signature_algorithm"))
        s.data["signer_infos"] = cms.SignerInfos([cms.SignerInfo.load(parser.emit(0, 1, 16, fields))])

    @row("a cut-short WIN_CERTIFICATE header", "less than a WIN_CERTIFICATE header")
    def _(s):
        return signature.with_table(s.built, b"\x08\x00\x00\x00")

    @row("an empty extension in the signer's certificate", "certificate 2 of the signature cannot be read")
    def _(s):
        certificate = signer_certificate(s)
        extensions = list(certificate["tbs_certificate"]["extensions"]) + [asn1_x509.Extension.load(b"\x30\x00")]
        certificate["tbs_certificate"]["extensions"] = asn1_x509.Extensions(extensions)
        resign_certificate(certificate, keys.ca)
        certificates_changed(s)

    @row("a bad time in the signer's certificate", "certificate 2 of the signature cannot be read")
    def _(s):
        certificate = signer_certificate(s)
        certificate["tbs_certificate"]["validity"]["not_after"] = asn1_x509.Time.load(b"\x17\x0d9912319999xxZ")
        resign_certificate(certificate, keys.ca)
        certificates_changed(s)

    @row("a nested second signature", "unsigned attribute 1.3.6.1.4.1.311.2.4.1 (microsoft nested signature)")
    def _(s):
        nested = cms.CMSAttribute({"type": "microsoft_nested_signature", "values": [plain.info]})
        s.signer_info["unsigned_attrs"] = cms.CMSAttributes(list(s.signer_info["unsigned_attrs"]) + [nested])

    @row("another unsigned attribute", "unsigned attribute 1.2.3.4.5, and a release's carries none")
    def _(s):
        other = cms.CMSAttribute({"type": "1.2.3.4.5", "values": [core.OctetString(b"payload")]})
        s.signer_info["unsigned_attrs"] = cms.CMSAttributes([other] + list(s.signer_info["unsigned_attrs"]))

    @row("an entry in the CRLs field", "its signature carries a CRLs field (1 entries)")
    def _(s):
        s.data["crls"] = cms.RevocationInfoChoices([cms.RevocationInfoChoice(name="crl", value=crl_of(pki, keys))])

    @row("an extra certificate", "its certificate table holds 1 certificate besides the signer's chain")
    def _(s):
        s.data["certificates"] = cms.CertificateSet(list(s.data["certificates"]) + [
            cms.CertificateChoices(name="certificate", value=keys.tsa_certificate)])

    @row("a second copy of the CA's certificate", "holds 2 certificates named CN=Velbrin Throwaway Test CA")
    def _(s):
        s.data["certificates"] = cms.CertificateSet(list(s.data["certificates"]) + [
            s.data["certificates"][certificate_index(s, "Throwaway Test CA")]])

    @row("a 64 MiB attribute", f"more than the {signature.MAX_TABLE} a release's can have")
    def _(s):
        big = cms.CMSAttribute({"type": "1.2.3.4.5", "values": [core.OctetString(bytes(64 << 20))]})
        s.signer_info["unsigned_attrs"] = cms.CMSAttributes(list(s.signer_info["unsigned_attrs"]) + [big])

    @row("the signer's CN edited inside its certificate", "the certificate of CN=Velbrin Edited Signer, "
         "O=Éditions Velbrin Test does not verify with its issuer's key (CN=Velbrin Throwaway Test CA)")
    def _(s):
        renamed_signer(s, "Velbrin Edited Signer")
        certificates_changed(s)

    @row("the signer's CN edited and the CA left out", "the issuer of CN=Velbrin Edited Signer is not in the "
         "signature, so its certificate cannot be checked")
    def _(s):
        certificate = signer_certificate(s)
        certificate["tbs_certificate"]["subject"] = name_of(x509.NameAttribute(NameOID.COMMON_NAME,
                                                                               "Velbrin Edited Signer"))
        s.data["certificates"] = cms.CertificateSet([s.data["certificates"][certificate_index(s, "Edited")]])

    not_before = datetime.strptime(signer_certificate(stamped)["tbs_certificate"]["validity"]["not_before"].native
                                   .strftime("%Y%m%d%H%M%S"), "%Y%m%d%H%M%S").replace(tzinfo=timezone.utc)
    early = not_before - timedelta(days=30)

    @row("a timestamp from a self-made authority, dated before the certificate",
         "the timestamp's time (" + early.strftime("%Y-%m-%d %H:%M:%SZ") + ") lies outside the validity of " + SIGNER)
    def _(s):
        key, certificate = self_made_authority(early - timedelta(days=1))
        restamp(s, keys, key=key, certificates=[certificate], gen_time=early)

    @row("a timestamp of another signature", "its timestamp is of another signature")
    def _(s):
        restamp(s, keys, imprint=hashlib.sha256(b"another signature").digest())

    @row("a timestamp whose authority's signature is broken",
         "the signature of the timestamp authority does not verify")
    def _(s):
        token_info = attribute(s.signer_info, "unsigned_attrs", "microsoft_time_stamp_token")["values"][0][
            "content"]["signer_infos"][0]
        broken = bytearray(token_info["signature"].native)
        broken[-1] ^= 1
        token_info["signature"] = bytes(broken)

    @row("a signed attribute a release does not carry",
         "the signer's signed attributes include 1.2.3.4.5, which a release's do not")
    def _(s):
        info = s.signer_info
        info["signed_attrs"] = cms.CMSAttributes(list(info["signed_attrs"]) + [
            cms.CMSAttribute({"type": "1.2.3.4.5", "values": [core.OctetString(b"x")]})])
        resign_signer(s, keys)
        restamp(s, keys)

    @row("the signer's signature broken", "the signature of the signer does not verify")
    def _(s):
        broken = bytearray(s.signer_info["signature"].native)
        broken[-1] ^= 1
        s.signer_info["signature"] = bytes(broken)
        restamp(s, keys)

    @row("two signers", "its signature has 2 signers, not one")
    def _(s):
        s.data["signer_infos"] = cms.SignerInfos([s.signer_info, plain.signer_info])

    @row("two timestamps: a token and a countersignature", "its signer carries 2 timestamps, not one")
    def _(s):
        counter = countersigned(s.copy(), keys).signer_info["unsigned_attrs"][0]
        s.signer_info["unsigned_attrs"] = cms.CMSAttributes(list(s.signer_info["unsigned_attrs"]) + [counter])

    @row("a countersignature whose authority's certificate is left out",
         "the countersignature's certificate is not in the signature")
    def _(s):
        countersigned(s, keys, with_certificate=False)

    @row("a PKCS#7 blob in BER, a length in a longer form", "a PKCS#7 blob that is not DER")
    def _(s):
        blob = s.info.dump()
        header = len(blob) - parser.parse(blob)[4].__len__()
        contents = blob[header:]
        return s.exe(b"\x30\x84" + len(contents).to_bytes(4, "big") + contents)

    @row("one byte of the code changed", "it was changed after it was signed")
    def _(s):
        exe = bytearray(s.exe())
        exe[0x420] ^= 0xFF
        return fixed_checksum(exe)

    @row("35 bytes in the certificate table, its entry, size and checksum fixed",
         "its certificate table is not one signature and its zero padding: a WIN_CERTIFICATE of")
    def _(s):
        return padded(s.exe(), grow_entry=True)

    @row("35 bytes after the certificate entry, the table's size and checksum fixed",
         "bytes; its one PKCS#7 blob ends at")
    def _(s):
        return padded(s.exe(), grow_entry=False)

    @row("bytes after the table", "not at the end of its")
    def _(s):
        return fixed_checksum(bytearray(s.exe()) + b"VELBRIN!")

    # Where the build's headers put its checksum (each toolchain's linker its own place).
    checksum_at = signature.Image(built).checksum_at

    @row("the checksum changed",
         f"it is not the build with that signature added: 1 byte differs, at offset {checksum_at:#x}",
         with_build=True)
    def _(s):
        exe = bytearray(s.exe())
        exe[checksum_at] ^= 0x01
        return bytes(exe)

    other_build = bytearray(built)
    other_build[0x420] ^= 0xFF

    @row("the signature of another build", f"bytes differ, the first at offset {checksum_at:#x}",
         with_build=bytes(other_build))
    def _(s):
        return None

    # A chain as Windows takes it, or a refusal.
    ca, signer = keys.ca_certificate, keys.signer_certificate
    chained = "CN=Velbrin Chained Signer"
    issuer_key, root_key, leaf_key = new_key(), new_key(), new_key()

    def leaf_of(issuer, key=issuer_key, **extensions):
        return issue("Velbrin Chained Signer", keys.signer, issuer, key, **{"ca": False, "usage": SIGNER_USAGE,
                                                                            **extensions})

    for name, mid, top, clause in [
        ("an issuer whose basic constraints say CA:FALSE", dict(ca=False, usage=CA_USAGE), [ca],
         f"the certificate of CN=Velbrin Issuer issues {chained}, but its basic constraints say CA:FALSE"),
        ("an issuer without basic constraints, the top of the chain", dict(usage=CA_USAGE), [],
         f"the certificate of CN=Velbrin Issuer issues {chained} without basic constraints, so it is no CA"),
        ("an issuer whose key usage lacks Certificate Sign", dict(ca=True, usage={"crl_sign"}), [ca],
         f"the certificate of CN=Velbrin Issuer issues {chained}, but its key usage lacks Certificate Sign"),
        ("an issuer whose extended key usage is TLS server alone",
         dict(ca=True, usage=CA_USAGE, extended=x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH])), [ca],
         "the certificate of CN=Velbrin Issuer restricts what it issues to TLS Web Server Authentication, not "
         f"Code Signing, and issues {chained}"),
    ]:
        @row(name, clause)
        def _(s, mid=mid, top=top):
            issuer = issue("Velbrin Issuer", issuer_key, ca, keys.ca, **{"extended": None, **mid})
            signed_by(s, keys, keys.signer, [leaf_of(issuer), issuer] + top)

    @row("an issuer that is itself a code-signing leaf",
         f"the certificate of {SIGNER} issues {chained}, but its basic constraints say CA:FALSE")
    def _(s):
        leaf = issue("Velbrin Chained Signer", leaf_key, signer, keys.signer, ca=False, usage=SIGNER_USAGE)
        signed_by(s, keys, leaf_key, [leaf, signer, ca])

    @row("a chain past its root's path length constraint of 0",
         "the signer's chain has more CAs below CN=Velbrin Root than its path length constraint (0) allows")
    def _(s):
        root = issue("Velbrin Root", root_key, ca=True, path_length=0, usage=CA_USAGE, extended=None)
        issuer = issue("Velbrin Issuer", issuer_key, root, root_key, ca=True, usage=CA_USAGE, extended=None)
        signed_by(s, keys, keys.signer, [leaf_of(issuer), issuer, root])

    @row("a timestamp authority issued by a code-signing leaf",
         f"the certificate of {SIGNER} issues {AUTHORITY}, but its basic constraints say CA:FALSE")
    def _(s):
        authority = issue("Velbrin Throwaway Test TSA", keys.tsa, signer, keys.signer, ca=False, usage=SIGNER_USAGE,
                          extended=x509.ExtendedKeyUsage([ExtendedKeyUsageOID.TIME_STAMPING]), extended_critical=True)
        restamp(s, keys, certificates=[authority, signer, ca])

    # RFC 3161: the authority's extended key usage is Time Stamping alone, marked critical.
    for name, purposes, critical, clause in [
        ("a timestamp authority whose Time Stamping is not marked critical", [ExtendedKeyUsageOID.TIME_STAMPING],
         False, "has an extended key usage that is not marked critical"),
        ("a timestamp authority for Code Signing too",
         [ExtendedKeyUsageOID.TIME_STAMPING, ExtendedKeyUsageOID.CODE_SIGNING], True,
         "is for Time Stamping, Code Signing, and a timestamp authority's is for Time Stamping alone"),
    ]:
        @row(name, f"the timestamp authority's certificate ({AUTHORITY}) {clause}")
        def _(s, purposes=purposes, critical=critical):
            authority = issue("Velbrin Throwaway Test TSA", keys.tsa, ca, keys.ca, ca=False, usage=SIGNER_USAGE,
                              extended=x509.ExtendedKeyUsage(purposes), extended_critical=critical)
            restamp(s, keys, certificates=[authority, ca])

    @row("a signer whose basic constraints say CA:TRUE",
         f"the signer's certificate ({chained}) is a CA's (its basic constraints say CA:TRUE), and a release's "
         "signer is no CA")
    def _(s):
        signed_by(s, keys, keys.signer, [leaf_of(ca, keys.ca, ca=True), ca])

    @row("a signer whose key usage lacks Digital Signature",
         f"the signer's certificate ({chained}) has a key usage without Digital Signature")
    def _(s):
        signed_by(s, keys, keys.signer, [leaf_of(ca, keys.ca, usage={"key_encipherment"}), ca])

    @row("a 512-bit RSA signer", "the certificate of CN=Velbrin Weak Signer has a 512-bit RSA key, and a release's "
         "keys are RSA of 2048 bits or more")
    def _(s):
        weak = weak_key(pki)
        leaf = issue("Velbrin Weak Signer", weak, ca, keys.ca, ca=False, usage=SIGNER_USAGE)
        signed_by(s, keys, weak, [leaf, ca])

    @row("an Ed25519 signer, signing as RFC 8419 has it (osslsigncode cannot)",
         f"the certificate of CN=Velbrin Ed25519 Signer has an Ed25519 key, and a release's keys are {signature.KEYS}")
    def _(s):
        key = ed25519.Ed25519PrivateKey.generate()
        leaf = issue("Velbrin Ed25519 Signer", key, ca, keys.ca, ca=False, usage=SIGNER_USAGE)
        # RFC 8419: an Ed25519 signer's digest is SHA-512; its algorithm has no parameters.
        signer_digest_made(s, "sha512")
        s.signer_info["signature_algorithm"] = {"algorithm": "ed25519"}
        signed_by(s, keys, key, [leaf, ca])

    @row("an issuer with an Ed448 key",
         f"the certificate of CN=Velbrin Issuer has an Ed448 key, and a release's keys are {signature.KEYS}")
    def _(s):
        ed448_key = ed448.Ed448PrivateKey.generate()
        issuer = issue("Velbrin Issuer", ed448_key, ca, keys.ca, ca=True, usage=CA_USAGE, extended=None)
        signed_by(s, keys, keys.signer, [leaf_of(issuer, ed448_key), issuer, ca])

    @row("a self-signed signer", f"the signer's certificate ({SIGNER}) is self-signed, and a release's signer is "
         "issued by a CA")
    def _(s):
        leaf = issue(x509.load_der_x509_certificate(signer.dump()).subject, keys.signer, ca=False,
                     usage=SIGNER_USAGE)
        signed_by(s, keys, keys.signer, [leaf])

    # The signer's validity: now without a timestamp, at its time with one.
    for name, valid, when, base in [
        ("an expired signer without a timestamp", (NOW - 10 * DAY, NOW - DAY),
         "not now, and the signature carries no timestamp", plain),
        ("a signer not yet valid, without a timestamp", (NOW + DAY, NOW + 10 * DAY),
         "not now, and the signature carries no timestamp", plain),
        ("an expired signer, timestamped after it expired", (NOW - 10 * DAY, NOW - DAY), None, stamped),
    ]:
        span = f"{time_text(valid[0])} to {time_text(valid[1])}"
        clause = (f"the certificate of {SIGNER} in the signer's chain is valid from {span}, {when}" if when
                  else f"lies outside the validity of {SIGNER} ({span})")

        @row(name, clause, base=base)
        def _(s, valid=valid, base=base):
            signed_by(s, keys, keys.signer, [revalidated(signer, valid, keys.ca), ca], stamp=base is stamped)

    @row("a CA not yet valid at the timestamp's time",
         f"the certificate of CN=Velbrin Throwaway Test CA in the timestamp authority's chain is valid from "
         f"{time_text(NOW - 3 * DAY)} to {time_text(NOW + 2 * DAY)}, not at the timestamp's time "
         f"({time_text(NOW - 5 * DAY)})")
    def _(s):
        later = revalidated(ca, (NOW - 3 * DAY, NOW + 2 * DAY), keys.ca)
        signed_by(s, keys, keys.signer, [revalidated(signer, (NOW - 10 * DAY, NOW - DAY), keys.ca), later],
                  certificates=[revalidated(keys.tsa_certificate, (NOW - 30 * DAY, NOW + DAY), keys.ca), later],
                  gen_time=NOW - 5 * DAY)

    # A timestamp is of a time that has been: ten days ahead, inside every
    # certificate's validity, the signer's chain and the authority's.
    ahead = NOW + 10 * DAY
    lasting = (NOW - DAY, NOW + 30 * DAY)
    for name, what, counter in [("a timestamp token", "the timestamp's time", False),
                                ("a countersignature", "the countersignature's time", True)]:
        @row(f"{name} ten days ahead", f"{what} ({time_text(ahead)}) is later than now (")
        def _(s, counter=counter):
            root = revalidated(ca, lasting, keys.ca)
            authority = revalidated(keys.tsa_certificate, lasting, keys.ca)
            signed_by(s, keys, keys.signer, [revalidated(signer, lasting, keys.ca), root], stamp=not counter,
                      certificates=[authority, root], gen_time=ahead)
            if counter:
                countersigned(s, keys, authority=authority, signing_time=ahead)

    @row("the CA's outer signature algorithm without its NULL parameters",
         "the certificate of CN=Velbrin Throwaway Test CA names another signature algorithm than the one it signs")
    def _(s):
        certificate = s.data["certificates"][certificate_index(s, "Throwaway Test CA")].chosen
        # Loaded, as asn1crypto adds the NULL to an RSA algorithm it is given.
        certificate["signature_algorithm"] = algos.SignedDigestAlgorithm.load(
            parser.emit(0, 1, 16, core.ObjectIdentifier("1.2.840.113549.1.1.11").dump()))
        certificates_changed(s)

    @row("the signer's RSA signature named sha256WithRSAEncryption, one byte from rsaEncryption",
         "the signer names its RSA signature 1.2.840.113549.1.1.11, and a release's signer names it rsaEncryption")
    def _(s):
        s.signer_info["signature_algorithm"] = {"algorithm": "sha256_rsa", "parameters": core.Null()}

    # Parameters a signer info's algorithm has in its one form, taken out.
    token_info = TOKEN + [1, 0, 4, 0]
    for name, path, clause in [
        ("the signer's digest", SIGNER_INFO + [2, 1], "the signer's digest has no NULL parameters"),
        ("the signer's rsaEncryption", SIGNER_INFO + [4, 1], "the signer's signature algorithm has no NULL parameters"),
        ("the timestamp authority's rsaEncryption", token_info + [4, 1],
         "the timestamp authority's rsaEncryption has no NULL parameters, which RFC 3279 gives it"),
        ("the digest the token's SignedData lists", TOKEN + [1, 0, 1, 0, 1],
         "the timestamp token's SignedData lists other digests than its signer's, or in another encoding"),
    ]:
        @row(f"{name} without its NULL parameters", clause)
        def _(s, path=path):
            return s.exe(Der.replaced(s.info.dump(), path, b""))

    @row("a token that signs an algorithm protection attribute of another digest",
         "the timestamp authority names other algorithms than those it signs (its algorithm protection attribute)")
    def _(s):
        restamp(s, keys, signs=[algorithm_protection("sha384")])

    @row("an empty set of unsigned attributes", "the signer carries an empty set of unsigned attributes", base=plain)
    def _(s):
        s.signer_info["unsigned_attrs"] = cms.CMSAttributes([])

    @row("a timestamp attribute without a value", "its signer carries a timestamp attribute without a value",
         base=plain)
    def _(s):
        s.signer_info["unsigned_attrs"] = cms.CMSAttributes([cms.CMSAttribute(
            {"type": "microsoft_time_stamp_token", "values": []})])

    @row("a WIN_CERTIFICATE of the blob's own length, against the build",
         "it is not the build with that signature added", with_build=True)
    def _(s):
        return exact_length(s, keys)

    # Only what the signer signed, to the last byte: a value after the
    # last field of each value it did not sign.
    blob = stamped.info.dump()
    for where, path, what in [
        ("the ContentInfo", [], "its PKCS#7 ContentInfo"),
        ("the ContentInfo's [0]", [1], "its PKCS#7 ContentInfo"),
        ("the SignedData", SIGNED_DATA, "its PKCS#7 ContentInfo"),
        ("the SignedData's digest AlgorithmIdentifier", SIGNED_DATA + [1, 0], "its PKCS#7 ContentInfo"),
        ("the EncapsulatedContentInfo", SIGNED_DATA + [2], "its PKCS#7 ContentInfo"),
        ("the SignerInfo", SIGNER_INFO, "its PKCS#7 ContentInfo"),
        ("the signer's IssuerAndSerialNumber", SIGNER_INFO + [1], "its PKCS#7 ContentInfo"),
        ("the signer's digest AlgorithmIdentifier", SIGNER_INFO + [2], "its PKCS#7 ContentInfo"),
        ("the timestamp token's SignedData", TOKEN + [1, 0], "the timestamp token"),
    ]:
        changed, offsets = Der.appended(blob, path, PAYLOAD)
        # The payload's offset and its value's; the token's are from its start.
        at, inside = (o - (offsets[len(TOKEN)] if what == "the timestamp token" else 0) for o in offsets[-1:-3:-1])

        @row(f"a value appended inside {where}",
             f"{what} holds a value that none of its fields is (at offset {at}, inside the value at offset {inside})")
        def _(s, changed=changed):
            return s.exe(changed)

    @row("a value appended inside the TSTInfo, the token signed again",
         "the timestamp's TSTInfo holds a value that none of its fields is")
    def _(s):
        restamp(s, keys, tst_change=lambda der: Der.appended(der, [], PAYLOAD)[0])

    # A name is one line: each character that is not printable escaped.
    for what, text, shown in [("U+2028", "\u2028", "\\u2028"), ("a C1 control", "\x85", "\\x85"),
                              ("a NUL", "\x00", "\\x00")]:
        @row(f"a signer's name holding {what}, edited inside its certificate",
             f"the certificate of CN=Velbrin{shown}Edited Signer, O=Éditions Velbrin Test does not verify with its "
             "issuer's key")
        def _(s, text=text):
            renamed_signer(s, f"Velbrin{text}Edited Signer")
            certificates_changed(s)

    return rows


def algorithm_protection(digest):
    """An algorithm protection attribute of DIGEST and rsaEncryption, the
    throwaway authority's signature algorithm."""
    return cms.CMSAttribute({"type": "cms_algorithm_protection", "values": [cms.CMSAlgorithmProtection({
        "digest_algorithm": {"algorithm": digest}, "signature_algorithm": {"algorithm": "rsassa_pkcs1v15"}})]})


def exact_length(signed, keys):
    """SIGNED's file with its WIN_CERTIFICATE's length that of its blob,
    not rounded up to 8: a form Windows takes too. A blob whose length is a
    multiple of 8, where the two are one, is made a byte longer: the
    program's name it signs is "Velbrin!"."""
    if len(signed.info.dump()) % 8 == 0:
        info = signed.signer_info
        opus = signature.SpcSpOpusInfo({"program_name": signature.SpcString(name="ascii", value="Velbrin!")})
        info["signed_attrs"] = cms.CMSAttributes([
            cms.CMSAttribute({"type": signature.SPC_SP_OPUS_INFO, "values": [opus]})
            if a["type"].dotted == signature.SPC_SP_OPUS_INFO else a for a in info["signed_attrs"]])
        resign_signer(signed, keys)
        restamp(signed, keys)
    blob = signed.info.dump()
    assert len(blob) % 8, "the blob's length is still a multiple of 8"
    entry = struct.pack("<IHH", 8 + len(blob), 0x0200, 0x0002)
    return signature.with_table(signed.built, entry + blob + bytes(-len(blob) % 8))


def sound_variants(stamped, keys, signed_files):
    """name: (exe, the signer it names, its Authenticode digest): signatures
    as a release may have them that the genuine ones do not show;
    SIGNED_FILES: signed_builds()'s."""
    ca, signer = keys.ca_certificate, keys.signer_certificate
    issuer_key = new_key()
    found = {}

    def variant(name, signer_name=SIGNER, digest="SHA-256"):
        def made(change):
            signed = stamped.copy()
            exe = change(signed)
            found[name] = (exe or signed.exe(), signer_name, digest)
        return made

    # As osslsigncode signs them, as signtool's /fd SHA384 and SHA512 do,
    # and with an EC key.
    for name, digest in [("sha384", "SHA-384"), ("sha512", "SHA-512")]:
        @variant(f"an Authenticode digest of {digest}, signed by osslsigncode -h {name}", digest=digest)
        def _(s, name=name):
            return signed_files[name]

    @variant("an ECDSA signer on P-384, signed by osslsigncode", EC_SIGNER)
    def _(s):
        return signed_files["ecdsa-p384"]

    @variant("a timestamp ahead of now by half the clock skew allowed")
    def _(s):
        restamp(s, keys, gen_time=NOW + signature.CLOCK_SKEW / 2)

    @variant("a signer and a timestamp authority expired since, timestamped inside both validities")
    def _(s):
        root = revalidated(ca, (NOW - 30 * DAY, NOW + 2 * DAY), keys.ca)
        signed_by(s, keys, keys.signer, [revalidated(signer, (NOW - 10 * DAY, NOW - DAY), keys.ca), root],
                  certificates=[revalidated(keys.tsa_certificate, (NOW - 30 * DAY, NOW - 2 * DAY), keys.ca), root],
                  gen_time=NOW - 5 * DAY)

    @variant("a token that signs an algorithm protection attribute of its own algorithms")
    def _(s):
        restamp(s, keys, signs=[algorithm_protection("sha256")])

    for name, top in [("an issuer whose extended key usage allows Code Signing", [ca]),
                      ("a chain whose top is an issuer whose own issuer it leaves out", [])]:
        @variant(name, "CN=Velbrin Chained Signer")
        def _(s, top=top):
            issuer = issue("Velbrin Issuer", issuer_key, ca, keys.ca, ca=True, usage=CA_USAGE)
            leaf = issue("Velbrin Chained Signer", keys.signer, issuer, issuer_key, ca=False, usage=SIGNER_USAGE)
            signed_by(s, keys, keys.signer, [leaf, issuer] + top)

    @variant("a signer named with U+2028, a C1 control and a NUL, in one line",
             "CN=Velbrin\\u2028\\x85\\x00Signer, O=Éditions Velbrin Test")
    def _(s):
        resign_certificate(renamed_signer(s, "Velbrin\u2028\x85\x00Signer"), keys.ca)
        certificates_changed(s)

    return found


def time_text(moment):
    return moment.strftime("%Y-%m-%d %H:%M:%SZ")


def fixed_checksum(exe):
    image = signature.Image(bytes(exe))
    struct.pack_into("<I", exe, image.checksum_at, signature.pe_checksum(bytes(exe), image.checksum_at))
    return bytes(exe)


def padded(exe, grow_entry):
    """A URL hidden in the certificate table, as CVE-2013-3900 allows: the
    table's size (and the WIN_CERTIFICATE's length) grown over it."""
    exe = bytearray(exe)
    image = signature.Image(bytes(exe))
    url = b"https://example.invalid/payload?x=1"
    exe += url + bytes(-(len(exe) + len(url)) % 8)
    struct.pack_into("<I", exe, image.security_at + 4, len(exe) - image.table_at)
    if grow_entry:
        struct.pack_into("<I", exe, image.table_at, len(exe) - image.table_at)
    return fixed_checksum(exe)


def countersigned(signed, keys, with_certificate=True, authority=None, signing_time=None):
    """SIGNED with its token replaced by a PKCS#9 countersignature of the
    throwaway authority (its certificate AUTHORITY, when told), whose
    certificate joins the signature's, made at SIGNING_TIME (now, when not
    told)."""
    info = signed.signer_info
    tsa = authority or keys.tsa_certificate
    moment = signing_time or datetime.now(timezone.utc).replace(microsecond=0)
    attributes = cms.CMSAttributes([
        cms.CMSAttribute({"type": "content_type", "values": ["data"]}),
        cms.CMSAttribute({"type": "signing_time", "values": [cms.Time(name="utc_time", value=moment)]}),
        cms.CMSAttribute({"type": "message_digest", "values": [hashlib.sha256(info["signature"].native).digest()]}),
    ])
    counter = cms.SignerInfo({
        "version": "v1",
        "sid": cms.SignerIdentifier(name="issuer_and_serial_number", value=cms.IssuerAndSerialNumber({
            "issuer": tsa["tbs_certificate"]["issuer"], "serial_number": tsa["tbs_certificate"]["serial_number"]})),
        "digest_algorithm": {"algorithm": "sha256"},
        "signed_attrs": attributes,
        "signature_algorithm": {"algorithm": "rsassa_pkcs1v15"},
        "signature": sign(keys.tsa, b"\x31" + attributes.dump()[1:]),
    })
    info["unsigned_attrs"] = cms.CMSAttributes([cms.CMSAttribute({"type": "counter_signature", "values": [counter]})])
    if with_certificate:
        signed.data["certificates"] = cms.CertificateSet(list(signed.data["certificates"]) + [
            cms.CertificateChoices(name="certificate", value=tsa)])
    return signed


def signed_builds(work, release_folder):
    """(the build, {"timestamped": ..., "untimestamped": ...} its signed
    copies, the PKI): the release folder's Velbrin.exe signed by
    osslsigncode with a throwaway PKI in WORK (emptied first), with and
    without a timestamp of a local RFC 3161 server; timestamped too, its
    Authenticode digest SHA-384 ("sha384") and SHA-512 ("sha512"), and by a
    signer with an EC key on P-384 ("ecdsa-p384")."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    built = read(os.path.join(release_folder, "Velbrin.exe"))
    with open(os.path.join(work, "built.exe"), "wb") as f:
        f.write(built)

    pki = ThrowawayPki(os.path.join(work, "pki"))
    pfx = pki.pkcs12("signer", "/CN=Velbrin Test Signer/O=Éditions Velbrin Test")
    ec_pfx = pki.pkcs12("ec-signer", "/CN=Velbrin EC Signer/O=Éditions Velbrin Test", key="ec-p384")
    env = dict(os.environ, no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(name, None)
    made = {}
    with TimestampServer(pki, os.path.join(work, "tsa")) as tsa:
        for name, certificate, digest, options in (
                ("timestamped", pfx, "sha256", ["-ts", tsa.url]), ("untimestamped", pfx, "sha256", []),
                ("sha384", pfx, "sha384", ["-ts", tsa.url]), ("sha512", pfx, "sha512", ["-ts", tsa.url]),
                ("ecdsa-p384", ec_pfx, "sha256", ["-ts", tsa.url])):
            out = os.path.join(work, name + ".exe")
            signing = subprocess.run(["osslsigncode", "sign", "-pkcs12", certificate, "-readpass", pki.password_file,
                                      "-h", digest, "-n", "Velbrin", *options, "-in",
                                      os.path.join(release_folder, "Velbrin.exe"), "-out", out],
                                     capture_output=True, env=env)
            if signing.returncode != 0:
                sys.exit(f"FAIL osslsigncode cannot sign the build ({name}, exit {signing.returncode})")
            made[name] = read(out)
    return built, made, pki


def main():
    arguments = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    arguments.add_argument("--work", required=True)
    arguments.add_argument("--release-folder", required=True)
    args = arguments.parse_args()
    built, made, pki = signed_builds(args.work, args.release_folder)
    keys = Keys(pki)
    signer_sha256 = hashlib.sha256(der_of_pem(pki.path("signer.pem"))).hexdigest()
    authority_sha256 = hashlib.sha256(der_of_pem(pki.path("tsa.pem"))).hexdigest()

    # The genuine files first: what the mutants must differ from.
    started = time.monotonic()
    facts = signature.examine(made["timestamped"], built)
    seconds = time.monotonic() - started
    check(facts["signed"] and facts["problem"] == "", "the signed build with its timestamp is sound, every byte",
          facts["problem"])
    check(facts["digest"] == "SHA-256", "its Authenticode digest is named, as osslsigncode -h sha256 made it",
          str(facts))
    check((facts["signer"], facts["signer_sha256"]) == (SIGNER, signer_sha256),
          "the signer is named, with its certificate's SHA-256", str(facts))
    check((facts["authority"], facts["authority_sha256"]) == (AUTHORITY, authority_sha256)
          and len(facts["timestamp"]) == 20, "the timestamp authority and the time are named", str(facts))
    print(f"     examine() of the signed build against the build: {seconds * 1000:.1f} ms")
    facts = signature.examine(made["untimestamped"], built)
    check(facts["problem"] == "" and facts["signer"] == SIGNER and facts["authority"] == facts["timestamp"] == "",
          "the signed build without a timestamp is sound, and names no authority", str(facts))
    facts = signature.examine(built, built)
    check(not facts["signed"] and facts["problem"] == "" and facts["signer"] == "",
          "the unsigned build is itself, unsigned", str(facts))
    stamped, plain = Signed(made["timestamped"], built), Signed(made["untimestamped"], built)
    check(stamped.exe() == made["timestamped"], "taken apart and put together, the signed file is the same bytes")
    facts = signature.examine(countersigned(stamped.copy(), keys).exe(), built)
    check(facts["problem"] == "" and facts["authority"] == AUTHORITY and facts["authority_sha256"] == authority_sha256,
          "a PKCS#9 countersignature of the timestamp authority in place of the token is sound", str(facts))
    facts = signature.examine(exact_length(stamped.copy(), keys))
    check(facts["problem"] == "" and facts["signer"] == SIGNER,
          "a WIN_CERTIFICATE of its blob's own length is sound, the build not at hand", str(facts))
    for name, (exe, signer, digest) in sound_variants(stamped, keys, made).items():
        facts = signature.examine(exe, built)
        check(facts["problem"] == "" and facts["signer"] == signer and facts["digest"] == digest, f"{name}: sound",
              str(facts))

    rows = mutants(stamped, plain, pki, keys, built)
    for name, (exe, against, clause) in rows.items():
        started = time.monotonic()
        facts = signature.examine(exe, against)
        seconds = time.monotonic() - started
        holds = clause in facts["problem"] and facts["problem"].isprintable() \
            and facts["signer"] == facts["digest"] == facts["authority"] == facts["timestamp"] == ""
        check(holds, f"{name}: refused, \"{clause}\"", facts["problem"])
        print(f"     {facts['problem']} ({seconds * 1000:.1f} ms)")

    # The structural rule, as check_image.py --signed asks it.
    image = signature.Image(made["timestamped"])
    check(signature.certificate_table_problem(made["timestamped"][image.table_at:]) == "",
          "certificate_table_problem passes the signed build's table")
    # A small DER value in place of the signature, for the padding rule.
    value = core.Integer(1).dump()
    entry = struct.pack("<IHH", 8 + len(value), 0x0200, 0x0002)
    padding_of = bytes(-(8 + len(value)) % 8)
    for name, table, clause in [
        ("a cut-short header", b"\x08\0\0\0", "less than a WIN_CERTIFICATE header"),
        ("another revision", struct.pack("<IHH", 8, 0x0100, 0x0002), "revision 0x0100 and type 0x0002"),
        ("non-zero padding", entry + value + b"\x01" + padding_of[1:],
         "non-zero bytes after the PKCS#7 blob, from offset 11"),
        ("a length past the table", struct.pack("<IHH", 64, 0x0200, 0x0002) + value + padding_of,
         "a WIN_CERTIFICATE of 64 bytes in a table of 16"),
        ("a value cut short", struct.pack("<IHH", 16, 0x0200, 0x0002) + b"\x30\x20" + bytes(6),
         "holds no whole DER value"),
        ("an INTEGER in place of the ContentInfo", entry + value + padding_of, "its PKCS#7 ContentInfo cannot be read"),
    ]:
        problem = signature.certificate_table_problem(table)
        check(clause in problem, f"certificate_table_problem refuses {name}: \"{clause}\"", problem)

    return exit_status()


if __name__ == "__main__":
    sys.exit(main())
