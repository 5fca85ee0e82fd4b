"""machinery/signature.py's policy on hostile certificate tables: the
release build's Velbrin.exe signed for real (osslsigncode, a throwaway PKI
and a local timestamp server, once a session: the signed_builds fixture),
and a table of mutants of it made with asn1crypto, each with what it must be
refused for; signatures that osslsigncode makes otherwise (SHA-384,
SHA-512, an ECDSA signer) and mutants that a release may have, each sound.
Every mutant is made whole again around the one fact under test:
certificates re-signed by the CA, the signer's attributes by the signer,
the timestamp by its authority, the checksum recomputed. Each runs through
examine(). The offsets a mutant changes, and those its refusal names, are
the image's own (pefile's), whichever toolchain built it.
"""
import collections
import hashlib
import struct
import time
from datetime import datetime, timedelta, timezone

import pytest
from asn1crypto import algos, cms, core, crl as asn1_crl, parser, pem, x509 as asn1_x509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from machinery import signature
from release_helpers import checksum_fixed, code_byte_flipped, padded_table, read
from signed_copies import SIGNED_DATA, SIGNER_INFO, TOKEN, Der, Signed
from throwaway_pki import openssl

SIGNER = "CN=Velbrin Test Signer, O=Éditions Velbrin Test"
EC_SIGNER = "CN=Velbrin EC Signer, O=Éditions Velbrin Test"
AUTHORITY = "CN=Velbrin Throwaway Test TSA"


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


# A value of an attacker's choice, where the signer signed nothing.
PAYLOAD = core.OctetString(b"https://example.invalid/payload?x=1").dump()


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


def time_text(moment):
    return moment.strftime("%Y-%m-%d %H:%M:%SZ")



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


class Base:
    """What every case starts from: the build, its signed copies (stamped,
    with its timestamp; plain, without), the keys of the throwaway PKI, and
    keys for the chains that the cases make."""

    def __init__(self, builds):
        self.built, self.made, self.pki = builds.built, builds.made, builds.pki
        self.keys = Keys(self.pki)
        self.stamped = Signed(self.made["timestamped"], self.built)
        self.plain = Signed(self.made["untimestamped"], self.built)
        self.checksum_at = signature.Image(self.built).checksum_at
        self.issuer_key, self.root_key, self.leaf_key = new_key(), new_key(), new_key()


@pytest.fixture(scope="module")
def base(signed_builds):
    return Base(signed_builds)


# The genuine files first: what the mutants must differ from.

def test_timestamped_build(base):
    started = time.monotonic()
    facts = signature.examine(base.made["timestamped"], base.built)
    seconds = time.monotonic() - started
    print(f"     examine() of the signed build against the build: {seconds * 1000:.1f} ms")
    assert facts["signed"] and facts["problem"] == "", \
        f"the signed build with its timestamp is sound, every byte: {facts['problem']}"
    assert facts["digest"] == "SHA-256", f"its Authenticode digest is named, as osslsigncode -h sha256 made it: {facts}"
    signer_sha256 = hashlib.sha256(der_of_pem(base.pki.path("signer.pem"))).hexdigest()
    authority_sha256 = hashlib.sha256(der_of_pem(base.pki.path("tsa.pem"))).hexdigest()
    assert (facts["signer"], facts["signer_sha256"]) == (SIGNER, signer_sha256), \
        f"the signer is named, with its certificate's SHA-256: {facts}"
    assert (facts["authority"], facts["authority_sha256"]) == (AUTHORITY, authority_sha256) \
        and len(facts["timestamp"]) == 20, f"the timestamp authority and the time are named: {facts}"


def test_untimestamped_build(base):
    facts = signature.examine(base.made["untimestamped"], base.built)
    assert facts["problem"] == "" and facts["signer"] == SIGNER and facts["authority"] == facts["timestamp"] == "", \
        f"the signed build without a timestamp is sound, and names no authority: {facts}"


def test_unsigned_build(base):
    facts = signature.examine(base.built, base.built)
    assert not facts["signed"] and facts["problem"] == "" and facts["signer"] == "", \
        f"the unsigned build is itself, unsigned: {facts}"


def test_taken_apart_and_put_together(base):
    assert base.stamped.exe() == base.made["timestamped"], \
        "taken apart and put together, the signed file is the same bytes"


def test_countersignature(base):
    facts = signature.examine(countersigned(base.stamped.copy(), base.keys).exe(), base.built)
    authority_sha256 = hashlib.sha256(der_of_pem(base.pki.path("tsa.pem"))).hexdigest()
    assert facts["problem"] == "" and facts["authority"] == AUTHORITY \
        and facts["authority_sha256"] == authority_sha256, \
        f"a PKCS#9 countersignature of the timestamp authority in place of the token is sound: {facts}"


def test_exact_length_without_the_build(base):
    facts = signature.examine(exact_length(base.stamped.copy(), base.keys))
    assert facts["problem"] == "" and facts["signer"] == SIGNER, \
        f"a WIN_CERTIFICATE of its blob's own length is sound, the build not at hand: {facts}"


# Signatures as a release may have them that the genuine ones do not show:
# each CHANGE(signed, base) changes a copy of the timestamped one, or
# returns a file of its own; the signer the file names, its digest.
Sound = collections.namedtuple("Sound", "name signer digest change")
SOUND = []


def sound(name, signer=SIGNER, digest="SHA-256"):
    def register(change):
        SOUND.append(Sound(name, signer, digest, change))
        return change
    return register


# As osslsigncode signs them, as signtool's /fd SHA384 and SHA512 do, and
# with an EC key.
for _name, _digest in [("sha384", "SHA-384"), ("sha512", "SHA-512")]:
    @sound(f"an Authenticode digest of {_digest}, signed by osslsigncode -h {_name}", digest=_digest)
    def _(s, b, name=_name):
        return b.made[name]


@sound("an ECDSA signer on P-384, signed by osslsigncode", EC_SIGNER)
def _(s, b):
    return b.made["ecdsa-p384"]


@sound("a timestamp ahead of now by half the clock skew allowed")
def _(s, b):
    restamp(s, b.keys, gen_time=NOW + signature.CLOCK_SKEW / 2)


@sound("a signer and a timestamp authority expired since, timestamped inside both validities")
def _(s, b):
    keys = b.keys
    root = revalidated(keys.ca_certificate, (NOW - 30 * DAY, NOW + 2 * DAY), keys.ca)
    signed_by(s, keys, keys.signer, [revalidated(keys.signer_certificate, (NOW - 10 * DAY, NOW - DAY), keys.ca), root],
              certificates=[revalidated(keys.tsa_certificate, (NOW - 30 * DAY, NOW - 2 * DAY), keys.ca), root],
              gen_time=NOW - 5 * DAY)


@sound("a token that signs an algorithm protection attribute of its own algorithms")
def _(s, b):
    restamp(s, b.keys, signs=[algorithm_protection("sha256")])


for _name, _with_root in [("an issuer whose extended key usage allows Code Signing", True),
                          ("a chain whose top is an issuer whose own issuer it leaves out", False)]:
    @sound(_name, "CN=Velbrin Chained Signer")
    def _(s, b, with_root=_with_root):
        keys = b.keys
        issuer = issue("Velbrin Issuer", b.issuer_key, keys.ca_certificate, keys.ca, ca=True, usage=CA_USAGE)
        leaf = issue("Velbrin Chained Signer", keys.signer, issuer, b.issuer_key, ca=False, usage=SIGNER_USAGE)
        signed_by(s, keys, keys.signer, [leaf, issuer] + ([keys.ca_certificate] if with_root else []))


@sound("a signer named with U+2028, a C1 control and a NUL, in one line",
       "CN=Velbrin\\u2028\\x85\\x00Signer, O=Éditions Velbrin Test")
def _(s, b):
    resign_certificate(renamed_signer(s, "Velbrin\u2028\x85\x00Signer"), b.keys.ca)
    certificates_changed(s)


@pytest.mark.parametrize("case", SOUND, ids=[case.name for case in SOUND])
def test_sound(base, case):
    signed = base.stamped.copy()
    exe = case.change(signed, base)
    facts = signature.examine(signed.exe() if exe is None else exe, base.built)
    assert facts["problem"] == "" and facts["signer"] == case.signer and facts["digest"] == case.digest, \
        f"{case.name}: sound: {facts}"


# The hostile mutants: each CHANGE(signed, base) changes a copy of BASE's
# signed file (stamped, with its timestamp, or plain, without) and returns
# None, for that copy put together, or a file of its own; CLAUSE, a text or
# one made of the base, is what its problem must hold; AGAINST, what it is
# examined against: None (no build), the build ("built"), or a file made of
# the base.
Mutant = collections.namedtuple("Mutant", "name clause change base against")
MUTANTS = []


def mutant(name, clause, base="stamped", against=None):
    def register(change):
        MUTANTS.append(Mutant(name, clause, change, base, against))
        return change
    return register


@mutant("an empty SignedData", "its SignedData cannot be read")
def _(s, b):
    return s.exe(cms.ContentInfo({"content_type": "signed_data", "content": cms.SignedData.load(b"\x30\x00")}).dump())


@mutant("a SignerInfo of 5 fields, no signature", "a signer info of its SignedData cannot be read")
def _(s, b):
    info = s.signer_info
    fields = b"".join(info[f].dump() for f in ("version", "sid", "digest_algorithm", "signed_attrs",
                                                "signature_algorithm"))
    s.data["signer_infos"] = cms.SignerInfos([cms.SignerInfo.load(parser.emit(0, 1, 16, fields))])


@mutant("a cut-short WIN_CERTIFICATE header", "less than a WIN_CERTIFICATE header")
def _(s, b):
    return signature.with_table(s.built, b"\x08\x00\x00\x00")


@mutant("an empty extension in the signer's certificate", "certificate 2 of the signature cannot be read")
def _(s, b):
    certificate = signer_certificate(s)
    extensions = list(certificate["tbs_certificate"]["extensions"]) + [asn1_x509.Extension.load(b"\x30\x00")]
    certificate["tbs_certificate"]["extensions"] = asn1_x509.Extensions(extensions)
    resign_certificate(certificate, b.keys.ca)
    certificates_changed(s)


@mutant("a bad time in the signer's certificate", "certificate 2 of the signature cannot be read")
def _(s, b):
    certificate = signer_certificate(s)
    certificate["tbs_certificate"]["validity"]["not_after"] = asn1_x509.Time.load(b"\x17\x0d9912319999xxZ")
    resign_certificate(certificate, b.keys.ca)
    certificates_changed(s)


@mutant("a nested second signature", "unsigned attribute 1.3.6.1.4.1.311.2.4.1 (microsoft nested signature)")
def _(s, b):
    nested = cms.CMSAttribute({"type": "microsoft_nested_signature", "values": [b.plain.info]})
    s.signer_info["unsigned_attrs"] = cms.CMSAttributes(list(s.signer_info["unsigned_attrs"]) + [nested])


@mutant("another unsigned attribute", "unsigned attribute 1.2.3.4.5, and a release's carries none")
def _(s, b):
    other = cms.CMSAttribute({"type": "1.2.3.4.5", "values": [core.OctetString(b"payload")]})
    s.signer_info["unsigned_attrs"] = cms.CMSAttributes([other] + list(s.signer_info["unsigned_attrs"]))


@mutant("an entry in the CRLs field", "its signature carries a CRLs field (1 entries)")
def _(s, b):
    s.data["crls"] = cms.RevocationInfoChoices([cms.RevocationInfoChoice(name="crl", value=crl_of(b.pki, b.keys))])


@mutant("an extra certificate", "its certificate table holds 1 certificate besides the signer's chain")
def _(s, b):
    s.data["certificates"] = cms.CertificateSet(list(s.data["certificates"]) + [
        cms.CertificateChoices(name="certificate", value=b.keys.tsa_certificate)])


@mutant("a second copy of the CA's certificate", "holds 2 certificates named CN=Velbrin Throwaway Test CA")
def _(s, b):
    s.data["certificates"] = cms.CertificateSet(list(s.data["certificates"]) + [
        s.data["certificates"][certificate_index(s, "Throwaway Test CA")]])


# An attribute one byte longer than a whole certificate table may be.
@mutant(f"an attribute of {signature.MAX_TABLE + 1} bytes", f"more than the {signature.MAX_TABLE} a release's can have")
def _(s, b):
    big = cms.CMSAttribute({"type": "1.2.3.4.5", "values": [core.OctetString(bytes(signature.MAX_TABLE + 1))]})
    s.signer_info["unsigned_attrs"] = cms.CMSAttributes(list(s.signer_info["unsigned_attrs"]) + [big])


@mutant("the signer's CN edited inside its certificate", "the certificate of CN=Velbrin Edited Signer, "
        "O=Éditions Velbrin Test does not verify with its issuer's key (CN=Velbrin Throwaway Test CA)")
def _(s, b):
    renamed_signer(s, "Velbrin Edited Signer")
    certificates_changed(s)


@mutant("the signer's CN edited and the CA left out", "the issuer of CN=Velbrin Edited Signer is not in the "
        "signature, so its certificate cannot be checked")
def _(s, b):
    certificate = signer_certificate(s)
    certificate["tbs_certificate"]["subject"] = name_of(x509.NameAttribute(NameOID.COMMON_NAME,
                                                                           "Velbrin Edited Signer"))
    s.data["certificates"] = cms.CertificateSet([s.data["certificates"][certificate_index(s, "Edited")]])


def before_the_signer(b):
    """Thirty days before the genuine signer's certificate is valid."""
    not_before = datetime.strptime(signer_certificate(b.stamped)["tbs_certificate"]["validity"]["not_before"].native
                                   .strftime("%Y%m%d%H%M%S"), "%Y%m%d%H%M%S").replace(tzinfo=timezone.utc)
    return not_before - timedelta(days=30)


@mutant("a timestamp from a self-made authority, dated before the certificate",
        lambda b: f"the timestamp's time ({before_the_signer(b).strftime('%Y-%m-%d %H:%M:%SZ')}) lies outside the "
                  f"validity of {SIGNER}")
def _(s, b):
    early = before_the_signer(b)
    key, certificate = self_made_authority(early - timedelta(days=1))
    restamp(s, b.keys, key=key, certificates=[certificate], gen_time=early)


@mutant("a timestamp of another signature", "its timestamp is of another signature")
def _(s, b):
    restamp(s, b.keys, imprint=hashlib.sha256(b"another signature").digest())


@mutant("a timestamp whose authority's signature is broken", "the signature of the timestamp authority does not verify")
def _(s, b):
    token_info = attribute(s.signer_info, "unsigned_attrs", "microsoft_time_stamp_token")["values"][0][
        "content"]["signer_infos"][0]
    broken = bytearray(token_info["signature"].native)
    broken[-1] ^= 1
    token_info["signature"] = bytes(broken)


@mutant("a signed attribute a release does not carry",
        "the signer's signed attributes include 1.2.3.4.5, which a release's do not")
def _(s, b):
    info = s.signer_info
    info["signed_attrs"] = cms.CMSAttributes(list(info["signed_attrs"]) + [
        cms.CMSAttribute({"type": "1.2.3.4.5", "values": [core.OctetString(b"x")]})])
    resign_signer(s, b.keys)
    restamp(s, b.keys)


@mutant("the signer's signature broken", "the signature of the signer does not verify")
def _(s, b):
    broken = bytearray(s.signer_info["signature"].native)
    broken[-1] ^= 1
    s.signer_info["signature"] = bytes(broken)
    restamp(s, b.keys)


@mutant("two signers", "its signature has 2 signers, not one")
def _(s, b):
    s.data["signer_infos"] = cms.SignerInfos([s.signer_info, b.plain.signer_info])


@mutant("two timestamps: a token and a countersignature", "its signer carries 2 timestamps, not one")
def _(s, b):
    counter = countersigned(s.copy(), b.keys).signer_info["unsigned_attrs"][0]
    s.signer_info["unsigned_attrs"] = cms.CMSAttributes(list(s.signer_info["unsigned_attrs"]) + [counter])


@mutant("a countersignature whose authority's certificate is left out",
        "the countersignature's certificate is not in the signature")
def _(s, b):
    countersigned(s, b.keys, with_certificate=False)


@mutant("a PKCS#7 blob in BER, a length in a longer form", "a PKCS#7 blob that is not DER")
def _(s, b):
    blob = s.info.dump()
    header = len(blob) - parser.parse(blob)[4].__len__()
    contents = blob[header:]
    return s.exe(b"\x30\x84" + len(contents).to_bytes(4, "big") + contents)


@mutant("one byte of the code changed", "it was changed after it was signed")
def _(s, b):
    return checksum_fixed(code_byte_flipped(s.exe()))


@mutant("35 bytes in the certificate table, its entry, size and checksum fixed",
        "its certificate table is not one signature and its zero padding: a WIN_CERTIFICATE of")
def _(s, b):
    return padded_table(s.exe(), grow_entry=True)


@mutant("35 bytes after the certificate entry, the table's size and checksum fixed",
        "bytes; its one PKCS#7 blob ends at")
def _(s, b):
    return padded_table(s.exe(), grow_entry=False)


@mutant("bytes after the table", "not at the end of its")
def _(s, b):
    return checksum_fixed(s.exe() + b"VELBRIN!")


@mutant("the checksum changed",
        lambda b: f"it is not the build with that signature added: 1 byte differs, at offset {b.checksum_at:#x}",
        against="built")
def _(s, b):
    exe = bytearray(s.exe())
    exe[b.checksum_at] ^= 0x01
    return bytes(exe)


# Its checksum is the build's, so that the first byte that differs from
# the signed file's build is the checksum, which the signature changed.
@mutant("the signature of another build", lambda b: f"bytes differ, the first at offset {b.checksum_at:#x}",
        against=lambda b: code_byte_flipped(b.built))
def _(s, b):
    return None


# A chain as Windows takes it, or a refusal.
CHAINED = "CN=Velbrin Chained Signer"


def leaf_of(b, issuer, key=None, **extensions):
    return issue("Velbrin Chained Signer", b.keys.signer, issuer, key or b.issuer_key,
                 **{"ca": False, "usage": SIGNER_USAGE, **extensions})


for _name, _mid, _with_root, _clause in [
    ("an issuer whose basic constraints say CA:FALSE", dict(ca=False, usage=CA_USAGE), True,
     f"the certificate of CN=Velbrin Issuer issues {CHAINED}, but its basic constraints say CA:FALSE"),
    ("an issuer without basic constraints, the top of the chain", dict(usage=CA_USAGE), False,
     f"the certificate of CN=Velbrin Issuer issues {CHAINED} without basic constraints, so it is no CA"),
    ("an issuer whose key usage lacks Certificate Sign", dict(ca=True, usage={"crl_sign"}), True,
     f"the certificate of CN=Velbrin Issuer issues {CHAINED}, but its key usage lacks Certificate Sign"),
    ("an issuer whose extended key usage is TLS server alone",
     dict(ca=True, usage=CA_USAGE, extended=x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH])), True,
     "the certificate of CN=Velbrin Issuer restricts what it issues to TLS Web Server Authentication, not "
     f"Code Signing, and issues {CHAINED}"),
]:
    @mutant(_name, _clause)
    def _(s, b, mid=_mid, with_root=_with_root):
        keys = b.keys
        issuer = issue("Velbrin Issuer", b.issuer_key, keys.ca_certificate, keys.ca, **{"extended": None, **mid})
        signed_by(s, keys, keys.signer, [leaf_of(b, issuer), issuer] + ([keys.ca_certificate] if with_root else []))


@mutant("an issuer that is itself a code-signing leaf",
        f"the certificate of {SIGNER} issues {CHAINED}, but its basic constraints say CA:FALSE")
def _(s, b):
    keys = b.keys
    leaf = issue("Velbrin Chained Signer", b.leaf_key, keys.signer_certificate, keys.signer, ca=False,
                 usage=SIGNER_USAGE)
    signed_by(s, keys, b.leaf_key, [leaf, keys.signer_certificate, keys.ca_certificate])


@mutant("a chain past its root's path length constraint of 0",
        "the signer's chain has more CAs below CN=Velbrin Root than its path length constraint (0) allows")
def _(s, b):
    root = issue("Velbrin Root", b.root_key, ca=True, path_length=0, usage=CA_USAGE, extended=None)
    issuer = issue("Velbrin Issuer", b.issuer_key, root, b.root_key, ca=True, usage=CA_USAGE, extended=None)
    signed_by(s, b.keys, b.keys.signer, [leaf_of(b, issuer), issuer, root])


@mutant("a timestamp authority issued by a code-signing leaf",
        f"the certificate of {SIGNER} issues {AUTHORITY}, but its basic constraints say CA:FALSE")
def _(s, b):
    keys = b.keys
    authority = issue("Velbrin Throwaway Test TSA", keys.tsa, keys.signer_certificate, keys.signer, ca=False,
                      usage=SIGNER_USAGE, extended=x509.ExtendedKeyUsage([ExtendedKeyUsageOID.TIME_STAMPING]),
                      extended_critical=True)
    restamp(s, keys, certificates=[authority, keys.signer_certificate, keys.ca_certificate])


# RFC 3161: the authority's extended key usage is Time Stamping alone, marked critical.
for _name, _purposes, _critical, _clause in [
    ("a timestamp authority whose Time Stamping is not marked critical", [ExtendedKeyUsageOID.TIME_STAMPING],
     False, "has an extended key usage that is not marked critical"),
    ("a timestamp authority for Code Signing too",
     [ExtendedKeyUsageOID.TIME_STAMPING, ExtendedKeyUsageOID.CODE_SIGNING], True,
     "is for Time Stamping, Code Signing, and a timestamp authority's is for Time Stamping alone"),
]:
    @mutant(_name, f"the timestamp authority's certificate ({AUTHORITY}) {_clause}")
    def _(s, b, purposes=_purposes, critical=_critical):
        keys = b.keys
        authority = issue("Velbrin Throwaway Test TSA", keys.tsa, keys.ca_certificate, keys.ca, ca=False,
                          usage=SIGNER_USAGE, extended=x509.ExtendedKeyUsage(purposes), extended_critical=critical)
        restamp(s, keys, certificates=[authority, keys.ca_certificate])


@mutant("a signer whose basic constraints say CA:TRUE",
        f"the signer's certificate ({CHAINED}) is a CA's (its basic constraints say CA:TRUE), and a release's "
        "signer is no CA")
def _(s, b):
    keys = b.keys
    signed_by(s, keys, keys.signer, [leaf_of(b, keys.ca_certificate, keys.ca, ca=True), keys.ca_certificate])


@mutant("a signer whose key usage lacks Digital Signature",
        f"the signer's certificate ({CHAINED}) has a key usage without Digital Signature")
def _(s, b):
    keys = b.keys
    signed_by(s, keys, keys.signer, [leaf_of(b, keys.ca_certificate, keys.ca, usage={"key_encipherment"}),
                                     keys.ca_certificate])


@mutant("a 512-bit RSA signer", "the certificate of CN=Velbrin Weak Signer has a 512-bit RSA key, and a release's "
        "keys are RSA of 2048 bits or more")
def _(s, b):
    keys = b.keys
    weak = weak_key(b.pki)
    leaf = issue("Velbrin Weak Signer", weak, keys.ca_certificate, keys.ca, ca=False, usage=SIGNER_USAGE)
    signed_by(s, keys, weak, [leaf, keys.ca_certificate])


@mutant("an Ed25519 signer, signing as RFC 8419 has it (osslsigncode cannot)",
        f"the certificate of CN=Velbrin Ed25519 Signer has an Ed25519 key, and a release's keys are {signature.KEYS}")
def _(s, b):
    keys = b.keys
    key = ed25519.Ed25519PrivateKey.generate()
    leaf = issue("Velbrin Ed25519 Signer", key, keys.ca_certificate, keys.ca, ca=False, usage=SIGNER_USAGE)
    # RFC 8419: an Ed25519 signer's digest is SHA-512; its algorithm has no parameters.
    signer_digest_made(s, "sha512")
    s.signer_info["signature_algorithm"] = {"algorithm": "ed25519"}
    signed_by(s, keys, key, [leaf, keys.ca_certificate])


@mutant("an issuer with an Ed448 key",
        f"the certificate of CN=Velbrin Issuer has an Ed448 key, and a release's keys are {signature.KEYS}")
def _(s, b):
    keys = b.keys
    ed448_key = ed448.Ed448PrivateKey.generate()
    issuer = issue("Velbrin Issuer", ed448_key, keys.ca_certificate, keys.ca, ca=True, usage=CA_USAGE, extended=None)
    signed_by(s, keys, keys.signer, [leaf_of(b, issuer, ed448_key), issuer, keys.ca_certificate])


@mutant("a self-signed signer", f"the signer's certificate ({SIGNER}) is self-signed, and a release's signer is "
        "issued by a CA")
def _(s, b):
    keys = b.keys
    leaf = issue(x509.load_der_x509_certificate(keys.signer_certificate.dump()).subject, keys.signer, ca=False,
                 usage=SIGNER_USAGE)
    signed_by(s, keys, keys.signer, [leaf])


# The signer's validity: now without a timestamp, at its time with one.
for _name, _valid, _when, _base in [
    ("an expired signer without a timestamp", (NOW - 10 * DAY, NOW - DAY),
     "not now, and the signature carries no timestamp", "plain"),
    ("a signer not yet valid, without a timestamp", (NOW + DAY, NOW + 10 * DAY),
     "not now, and the signature carries no timestamp", "plain"),
    ("an expired signer, timestamped after it expired", (NOW - 10 * DAY, NOW - DAY), None, "stamped"),
]:
    _span = f"{time_text(_valid[0])} to {time_text(_valid[1])}"

    @mutant(_name, f"the certificate of {SIGNER} in the signer's chain is valid from {_span}, {_when}" if _when
            else f"lies outside the validity of {SIGNER} ({_span})", base=_base)
    def _(s, b, valid=_valid, stamp=_base == "stamped"):
        keys = b.keys
        signed_by(s, keys, keys.signer, [revalidated(keys.signer_certificate, valid, keys.ca), keys.ca_certificate],
                  stamp=stamp)


@mutant("a CA not yet valid at the timestamp's time",
        f"the certificate of CN=Velbrin Throwaway Test CA in the timestamp authority's chain is valid from "
        f"{time_text(NOW - 3 * DAY)} to {time_text(NOW + 2 * DAY)}, not at the timestamp's time "
        f"({time_text(NOW - 5 * DAY)})")
def _(s, b):
    keys = b.keys
    later = revalidated(keys.ca_certificate, (NOW - 3 * DAY, NOW + 2 * DAY), keys.ca)
    signed_by(s, keys, keys.signer, [revalidated(keys.signer_certificate, (NOW - 10 * DAY, NOW - DAY), keys.ca), later],
              certificates=[revalidated(keys.tsa_certificate, (NOW - 30 * DAY, NOW + DAY), keys.ca), later],
              gen_time=NOW - 5 * DAY)


# A timestamp is of a time that has been: ten days ahead, inside every
# certificate's validity, the signer's chain and the authority's.
AHEAD = NOW + 10 * DAY
LASTING = (NOW - DAY, NOW + 30 * DAY)
for _name, _what, _counter in [("a timestamp token", "the timestamp's time", False),
                               ("a countersignature", "the countersignature's time", True)]:
    @mutant(f"{_name} ten days ahead", f"{_what} ({time_text(AHEAD)}) is later than now (")
    def _(s, b, counter=_counter):
        keys = b.keys
        root = revalidated(keys.ca_certificate, LASTING, keys.ca)
        authority = revalidated(keys.tsa_certificate, LASTING, keys.ca)
        signed_by(s, keys, keys.signer, [revalidated(keys.signer_certificate, LASTING, keys.ca), root],
                  stamp=not counter, certificates=[authority, root], gen_time=AHEAD)
        if counter:
            countersigned(s, keys, authority=authority, signing_time=AHEAD)


@mutant("the CA's outer signature algorithm without its NULL parameters",
        "the certificate of CN=Velbrin Throwaway Test CA names another signature algorithm than the one it signs")
def _(s, b):
    certificate = s.data["certificates"][certificate_index(s, "Throwaway Test CA")].chosen
    # Loaded, as asn1crypto adds the NULL to an RSA algorithm it is given.
    certificate["signature_algorithm"] = algos.SignedDigestAlgorithm.load(
        parser.emit(0, 1, 16, core.ObjectIdentifier("1.2.840.113549.1.1.11").dump()))
    certificates_changed(s)


@mutant("the signer's RSA signature named sha256WithRSAEncryption, one byte from rsaEncryption",
        "the signer names its RSA signature 1.2.840.113549.1.1.11, and a release's signer names it rsaEncryption")
def _(s, b):
    s.signer_info["signature_algorithm"] = {"algorithm": "sha256_rsa", "parameters": core.Null()}


# Parameters a signer info's algorithm has in its one form, taken out.
_TOKEN_INFO = TOKEN + [1, 0, 4, 0]
for _name, _path, _clause in [
    ("the signer's digest", SIGNER_INFO + [2, 1], "the signer's digest has no NULL parameters"),
    ("the signer's rsaEncryption", SIGNER_INFO + [4, 1], "the signer's signature algorithm has no NULL parameters"),
    ("the timestamp authority's rsaEncryption", _TOKEN_INFO + [4, 1],
     "the timestamp authority's rsaEncryption has no NULL parameters, which RFC 3279 gives it"),
    ("the digest the token's SignedData lists", TOKEN + [1, 0, 1, 0, 1],
     "the timestamp token's SignedData lists other digests than its signer's, or in another encoding"),
]:
    @mutant(f"{_name} without its NULL parameters", _clause)
    def _(s, b, path=_path):
        return s.exe(Der.replaced(s.info.dump(), path, b""))


@mutant("a token that signs an algorithm protection attribute of another digest",
        "the timestamp authority names other algorithms than those it signs (its algorithm protection attribute)")
def _(s, b):
    restamp(s, b.keys, signs=[algorithm_protection("sha384")])


@mutant("an empty set of unsigned attributes", "the signer carries an empty set of unsigned attributes", base="plain")
def _(s, b):
    s.signer_info["unsigned_attrs"] = cms.CMSAttributes([])


@mutant("a timestamp attribute without a value", "its signer carries a timestamp attribute without a value",
        base="plain")
def _(s, b):
    s.signer_info["unsigned_attrs"] = cms.CMSAttributes([cms.CMSAttribute(
        {"type": "microsoft_time_stamp_token", "values": []})])


@mutant("a WIN_CERTIFICATE of the blob's own length, against the build",
        "it is not the build with that signature added", against="built")
def _(s, b):
    return exact_length(s, b.keys)


# Only what the signer signed, to the last byte: a value after the last
# field of each value it did not sign; its refusal names the offsets of the
# payload and of the value it is in (the token's from the token's start).
def appended_offsets(b, path, what):
    _, offsets = Der.appended(b.stamped.info.dump(), path, PAYLOAD)
    return (o - (offsets[len(TOKEN)] if what == "the timestamp token" else 0) for o in offsets[-1:-3:-1])


for _where, _path, _what in [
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
    @mutant(f"a value appended inside {_where}",
            lambda b, path=_path, what=_what: "{} holds a value that none of its fields is (at offset {}, inside the "
                                              "value at offset {})".format(what, *appended_offsets(b, path, what)))
    def _(s, b, path=_path):
        return s.exe(Der.appended(s.info.dump(), path, PAYLOAD)[0])


@mutant("a value appended inside the TSTInfo, the token signed again",
        "the timestamp's TSTInfo holds a value that none of its fields is")
def _(s, b):
    restamp(s, b.keys, tst_change=lambda der: Der.appended(der, [], PAYLOAD)[0])


# A name is one line: each character that is not printable escaped.
for _what, _text, _shown in [("U+2028", "\u2028", "\\u2028"), ("a C1 control", "\x85", "\\x85"),
                             ("a NUL", "\x00", "\\x00")]:
    @mutant(f"a signer's name holding {_what}, edited inside its certificate",
            f"the certificate of CN=Velbrin{_shown}Edited Signer, O=Éditions Velbrin Test does not verify with its "
            "issuer's key")
    def _(s, b, text=_text):
        renamed_signer(s, f"Velbrin{text}Edited Signer")
        certificates_changed(s)


@pytest.mark.parametrize("case", MUTANTS, ids=[case.name for case in MUTANTS])
def test_refused(base, case):
    signed = getattr(base, case.base).copy()
    exe = case.change(signed, base)
    exe = signed.exe() if exe is None else exe
    against = base.built if case.against == "built" else case.against(base) if case.against else None
    clause = case.clause(base) if callable(case.clause) else case.clause
    started = time.monotonic()
    facts = signature.examine(exe, against)
    seconds = time.monotonic() - started
    print(f"     {facts['problem']} ({seconds * 1000:.1f} ms)")
    assert clause in facts["problem"] and facts["problem"].isprintable() \
        and facts["signer"] == facts["digest"] == facts["authority"] == facts["timestamp"] == "", \
        f"{case.name}: refused, \"{clause}\": {facts['problem']}"


# The structural rule, as check_image.py --signed asks it.
def test_certificate_table_of_the_signed_build(base):
    image = signature.Image(base.made["timestamped"])
    assert signature.certificate_table_problem(base.made["timestamped"][image.table_at:]) == "", \
        "certificate_table_problem passes the signed build's table"


# A small DER value in place of the signature, for the padding rule.
_VALUE = core.Integer(1).dump()
_ENTRY = struct.pack("<IHH", 8 + len(_VALUE), 0x0200, 0x0002)
_PADDING = bytes(-(8 + len(_VALUE)) % 8)
TABLES = [
    ("a cut-short header", b"\x08\0\0\0", "less than a WIN_CERTIFICATE header"),
    ("another revision", struct.pack("<IHH", 8, 0x0100, 0x0002), "revision 0x0100 and type 0x0002"),
    ("non-zero padding", _ENTRY + _VALUE + b"\x01" + _PADDING[1:],
     "non-zero bytes after the PKCS#7 blob, from offset 11"),
    ("a length past the table", struct.pack("<IHH", 64, 0x0200, 0x0002) + _VALUE + _PADDING,
     "a WIN_CERTIFICATE of 64 bytes in a table of 16"),
    ("a value cut short", struct.pack("<IHH", 16, 0x0200, 0x0002) + b"\x30\x20" + bytes(6), "holds no whole DER value"),
    ("an INTEGER in place of the ContentInfo", _ENTRY + _VALUE + _PADDING, "its PKCS#7 ContentInfo cannot be read"),
]


@pytest.mark.parametrize("name, table, clause", TABLES, ids=[row[0] for row in TABLES])
def test_certificate_table_refused(name, table, clause):
    problem = signature.certificate_table_problem(table)
    assert clause in problem, f"certificate_table_problem refuses {name}: \"{clause}\": {problem}"
