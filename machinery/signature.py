"""The one module that holds the certificate-table rule of a release: what a
signature in Velbrin.exe may be, checked from its bytes. asn1crypto reads
the PKCS#7, X.509 and RFC 3161 structures, cryptography checks every
signature, OpenSSL's X509_verify_cert (through pyOpenSSL) checks each
certificate path and pefile reads the PE image; what is here is the policy
that none of them has (docs/signing.md says it in words). Debian's python3
runs it, with the modules that project.json's package table names for signing
and the check.

examine() is its entry point, for the release zip's step (machinery.make and
release.signing), the release check, the image checks and the tests.
"""
import hashlib
import struct
from datetime import datetime, timedelta, timezone

import pefile
from OpenSSL import crypto as openssl
from asn1crypto import algos, cms, core, parser, tsp
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, padding, rsa

# What a release can hold, checked before anything is parsed: the program
# is 5 KiB and its signature under 10 KiB.
MAX_TABLE = 64 * 1024
MAX_IMAGE = 1024 * 1024
MAX_DER_VALUES = 4096
MAX_DER_DEPTH = 32

SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
SPC_SP_OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"
SPC_STATEMENT_TYPE = "1.3.6.1.4.1.311.2.1.11"
INDIVIDUAL_CODE_SIGNING = "1.3.6.1.4.1.311.2.1.21"
COMMERCIAL_CODE_SIGNING = "1.3.6.1.4.1.311.2.1.22"
RFC3161_TOKEN = "1.3.6.1.4.1.311.3.3.1"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
TIME_STAMPING = "1.3.6.1.5.5.7.3.8"
RSA_ENCRYPTION = "1.2.840.113549.1.1.1"

# The whole policy of attributes, in one place. The signer signs content
# type, message digest, and may sign the program's name (SpcSpOpusInfo), the
# statement type and the signing time, as osslsigncode and signtool write
# them; nothing else. Unsigned, it carries at most one timestamp: an RFC
# 3161 token or a PKCS#9 countersignature. A timestamp's signer signs content
# type (a countersignature may leave it out), message digest, signing time
# and the ESS signing certificate, and the algorithm protection attribute.
SIGNER_SIGNS = {"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4", SPC_SP_OPUS_INFO, SPC_STATEMENT_TYPE,
                "1.2.840.113549.1.9.5"}
SIGNER_MUST_SIGN = {"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4"}
TIMESTAMPS = {RFC3161_TOKEN: "an RFC 3161 timestamp token", COUNTERSIGNATURE: "a countersignature"}
ALGORITHM_PROTECTION = "1.2.840.113549.1.9.52"
TOKEN_SIGNS = {"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4", "1.2.840.113549.1.9.5",
               "1.2.840.113549.1.9.16.2.12", "1.2.840.113549.1.9.16.2.47", ALGORITHM_PROTECTION}
TOKEN_MUST_SIGN = {"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4"}
COUNTERSIGNER_SIGNS = {"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4", "1.2.840.113549.1.9.5"}
COUNTERSIGNER_MUST_SIGN = {"1.2.840.113549.1.9.4", "1.2.840.113549.1.9.5"}
# The digests a release's signature and timestamp may use (the Authenticode
# digest of the file too: signtool's /fd SHA384 and SHA512 make those), and
# their names in the facts and README.txt.
DIGESTS = {"sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}
DIGEST_NAMES = {"sha256": "SHA-256", "sha384": "SHA-384", "sha512": "SHA-512"}
# How far a timestamp may be ahead of this machine's clock: the timestamp
# server's clock and this one's may differ a little. Five minutes is the
# skew that Kerberos allows between a Windows domain's clocks by default:
# room for a clock a little off, and a timestamp of tomorrow still fails.
CLOCK_SKEW = timedelta(minutes=5)

# The names a certificate's attributes and usages go by, one form everywhere.
NAME_ATTRIBUTES = {
    "2.5.4.3": "CN", "2.5.4.6": "C", "2.5.4.7": "L", "2.5.4.8": "ST", "2.5.4.9": "STREET", "2.5.4.10": "O",
    "2.5.4.11": "OU", "2.5.4.5": "serialNumber", "2.5.4.97": "organizationIdentifier",
    "1.2.840.113549.1.9.1": "emailAddress", "0.9.2342.19200300.100.1.25": "DC",
    "1.3.6.1.4.1.311.60.2.1.3": "jurisdictionC", "2.5.4.15": "businessCategory",
}
EXTENDED_USAGES = {
    "1.3.6.1.5.5.7.3.1": "TLS Web Server Authentication", "1.3.6.1.5.5.7.3.2": "TLS Web Client Authentication",
    CODE_SIGNING: "Code Signing", "1.3.6.1.5.5.7.3.4": "E-mail Protection",
    TIME_STAMPING: "Time Stamping", "1.3.6.1.5.5.7.3.9": "OCSP Signing", "2.5.29.37.0": "Any Extended Key Usage",
}


# Authenticode's own structures, which asn1crypto does not define.

class SpcString(core.Choice):
    _alternatives = [("unicode", core.BMPString, {"implicit": 0}), ("ascii", core.IA5String, {"implicit": 1})]


class SpcSerializedObject(core.Sequence):
    _fields = [("class_id", core.OctetString), ("serialized_data", core.OctetString)]


class SpcLink(core.Choice):
    _alternatives = [("url", core.IA5String, {"implicit": 0}), ("moniker", SpcSerializedObject, {"implicit": 1}),
                     ("file", SpcString, {"explicit": 2})]


class SpcPeImageData(core.Sequence):
    _fields = [("flags", core.BitString), ("file", SpcLink, {"explicit": 0, "optional": True})]


class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]


class SpcIndirectDataContent(core.Sequence):
    _fields = [("data", SpcAttributeTypeAndOptionalValue), ("message_digest", algos.DigestInfo)]


class SpcSpOpusInfo(core.Sequence):
    _fields = [("program_name", SpcString, {"explicit": 0, "optional": True}),
               ("more_info", SpcLink, {"explicit": 1, "optional": True})]


class SpcStatementType(core.SequenceOf):
    _child_spec = core.ObjectIdentifier


class Refused(Exception):
    """One clause: what could not be read, or what is not as a release has it."""


def printable(text):
    """TEXT with each character that is not printable (str.isprintable)
    written \\xHH, \\uHHHH or \\UHHHHHHHH: one line, read one way."""
    return "".join(c if c.isprintable() else f"\\x{ord(c):02X}" if ord(c) < 0x100
                   else f"\\u{ord(c):04X}" if ord(c) < 0x10000 else f"\\U{ord(c):08X}" for c in text)


def one_line(error):
    text = printable(" ".join(str(error).split())) or type(error).__name__
    return text if len(text) <= 200 else text[:197] + "..."


def read_as(what, load):
    """LOAD() with every value parsed, or Refused naming WHAT."""
    try:
        value = load()
        _ = value.native  # asn1crypto parses lazily: every field, now
        return value
    except Refused:
        raise
    except Exception as e:
        raise Refused(f"{what} cannot be read ({one_line(e)})")


def der_problem(data, depth=0, counted=None):
    """'' when DATA is values in DER: definite lengths in their shortest
    form, strings primitive (asn1crypto accepts BER, Windows asks for DER)."""
    counted = counted if counted is not None else [0]
    if depth > MAX_DER_DEPTH:
        return f"values nested more than {MAX_DER_DEPTH} deep"
    at = 0
    while at < len(data):
        counted[0] += 1
        if counted[0] > MAX_DER_VALUES:
            return f"more than {MAX_DER_VALUES} values"
        rest = data[at:]
        try:
            class_, method, tag, header, contents, trailer = parser.parse(rest)
        except ValueError as e:
            return f"a value at offset {at} cannot be read ({one_line(e)})"
        if trailer or parser.emit(class_, method, tag, contents) != header + contents:
            return f"a value at offset {at} whose length is not in DER's one form"
        if method == 1:
            if class_ == 0 and tag not in (16, 17):
                return f"a constructed string at offset {at}"
            inner = der_problem(contents, depth + 1, counted)
            if inner:
                return inner
        at += len(header) + len(contents)
    return ""


def reencoded(value, depth=0):
    """The DER of what asn1crypto read VALUE as: a SEQUENCE of its schema's
    fields alone (none at its default), a SET OF and SEQUENCE OF of their
    values in their order, a primitive of its value in DER's one form, each
    with its tags. Built here, once a value, as asn1crypto's dump(force=True)
    re-encodes each value many times over."""
    if depth > MAX_DER_DEPTH:
        raise Refused(f"values nested more than {MAX_DER_DEPTH} deep")
    if isinstance(value, core.Void):
        return b""
    if isinstance(value, core.Any):
        return reencoded(value.parsed, depth + 1)
    if isinstance(value, core.Choice):
        return tagged(value, None, reencoded(value.chosen, depth + 1))
    if isinstance(value, core.Sequence) and value._fields:
        parts = []
        for name, spec, params in value._fields:
            encoded = reencoded(value[name], depth + 1)
            if "default" not in params or encoded != spec(**params).dump():
                parts.append(encoded)
        return tagged(value, 1, b"".join(parts))
    if isinstance(value, (core.SequenceOf, core.SetOf)):
        return tagged(value, 1, b"".join(reencoded(child, depth + 1) for child in value))
    if isinstance(value, (core.ParsableOctetString, core.ParsableOctetBitString)):
        # Octets that hold DER: the values parsed from them, else as they are.
        if value._parsed is None:
            return tagged(value, 0, value.contents)
        prefix = b"\0" if isinstance(value, core.ParsableOctetBitString) else b""
        return tagged(value, 0, prefix + reencoded(value._parsed[0], depth + 1))
    return value.dump(force=True)


def tagged(value, method, contents):
    """CONTENTS under VALUE's own tag (none for a CHOICE: METHOD None) and
    its explicit tags."""
    encoded = contents if method is None else parser.emit(value.class_, method, value.tag, contents)
    for class_, tag in value.explicit or ():
        encoded = parser.emit(class_, 1, tag, encoded)
    return encoded


def parting(original, encoded, base=0, inside=None, depth=0):
    """Where the DER values ORIGINAL and ENCODED (what they read as,
    encoded again) first part, as a clause; '' where they do not. BASE: the
    offset of ORIGINAL; INSIDE: that of the value they are the contents of."""
    at = 0
    while at < len(original) and at < len(encoded) and depth <= MAX_DER_DEPTH:
        try:
            mine, theirs = parser.parse(original[at:], strict=False), parser.parse(encoded[at:], strict=False)
        except ValueError:
            break
        size, other = len(mine[3]) + len(mine[4]), len(theirs[3]) + len(theirs[4])
        if original[at:at + size] != encoded[at:at + other]:
            if mine[:3] == theirs[:3] and mine[1] == 1:
                inner = parting(mine[4], theirs[4], base + at + len(mine[3]), base + at, depth + 1)
                if inner:
                    return inner
            return f"holds a value that is not in DER's one form (at offset {base + at})"
        at += size
    if at == len(encoded) < len(original):
        where = "after its one value" if inside is None else f"inside the value at offset {inside}"
        return f"holds a value that none of its fields is (at offset {base + at}, {where})"
    return "" if at == len(original) == len(encoded) else f"is not the DER of what it holds (from offset {base + at})"


def exact(kind, der, what):
    """DER, read as KIND, is the DER of what it reads as, to the last byte:
    each SEQUENCE holds its fields and no other value, each value is in
    DER's one form."""
    try:
        encoded = reencoded(kind.load(der, strict=True))
    except Refused:
        raise
    except Exception as e:
        raise Refused(f"{what} cannot be read ({one_line(e)})")
    if encoded != der:
        raise Refused(f"{what} {parting(der, encoded) or 'is not the DER of what it holds'}")


def name_text(name):
    """An X.501 Name, in the certificate's order: CN=..., O=... (the one form
    of a signer's name in the README, the verdict and every message).
    Commas, pluses and backslashes in a value are escaped, and what is not
    printable is written as printable() writes it (\\xHH, \\uHHHH), so that
    one name is one line and reads one way."""
    rdns = []
    for rdn in name.chosen:
        parts = []
        for pair in rdn:
            key = pair["type"].dotted
            try:
                value = pair["value"].native
            except Exception:
                value = None
            if not isinstance(value, str):
                value = "#" + pair["value"].dump().hex()
            value = printable("".join("\\" + c if c in ",+\\" else c for c in value))
            parts.append(f"{NAME_ATTRIBUTES.get(key, key)}={value}")
        rdns.append(" + ".join(parts))
    return ", ".join(rdns)


def time_text(moment):
    """A time as YYYY-MM-DD hh:mm:ssZ (sorts as time does)."""
    if not isinstance(moment, datetime) or moment.tzinfo is None:
        raise Refused(f"a time that is not one ({moment!r})")
    return moment.strftime("%Y-%m-%d %H:%M:%SZ") if moment.year >= 1000 else f"{moment.year:04d}" + \
        moment.strftime("-%m-%d %H:%M:%SZ")


class Certificate:
    """One certificate, read by asn1crypto and by cryptography (its key)."""

    def __init__(self, choice, what):
        if choice.name != "certificate":
            raise Refused(f"{what} is a {choice.name.replace('_', ' ')}, not an X.509 certificate")
        self.asn1 = read_as(what, lambda: choice.chosen)
        self.der = self.asn1.dump()
        try:
            self.key = x509.load_der_x509_certificate(self.der).public_key()
        except Exception as e:
            raise Refused(f"{what} cannot be read ({one_line(e)})")
        tbs = self.asn1["tbs_certificate"]
        self.name = name_text(tbs["subject"])
        self.subject, self.issuer = tbs["subject"].dump(), tbs["issuer"].dump()
        self.serial = tbs["serial_number"].native
        self.not_before = time_text(tbs["validity"]["not_before"].native)
        self.not_after = time_text(tbs["validity"]["not_after"].native)
        self.sha256 = hashlib.sha256(self.der).hexdigest()
        try:
            # None where the certificate has no such extension.
            self.constraints = self.asn1.basic_constraints_value
            usage = self.asn1.key_usage_value
            self.key_usage = None if usage is None else usage.native
            extended = self.asn1.extended_key_usage_value
            self.extended = None if extended is None else [purpose.dotted for purpose in extended]
            self.extended_critical = "extended_key_usage" in self.asn1.critical_extensions
        except Exception as e:
            raise Refused(f"{what} cannot be read ({one_line(e)})")
        # RFC 5280: the algorithm outside the signed part is the one inside.
        if self.asn1["signature_algorithm"].dump() != tbs["signature"].dump():
            raise Refused(f"the certificate of {self.name} names another signature algorithm than the one it signs")

    @property
    def is_ca(self):
        return self.constraints is not None and bool(self.constraints["ca"].native)

    def is_for(self, usage):
        return self.extended is not None and usage in self.extended

    def issued_by(self, issuer):
        algorithm = self.asn1["signature_algorithm"]
        return verifies(issuer.key, algorithm, None, self.asn1["signature_value"].native,
                        self.asn1["tbs_certificate"].dump())


def no_parameters(algorithm, what):
    parameters = algorithm["parameters"]
    if not isinstance(parameters, (core.Void, core.Null)):
        raise Refused(f"{what} carries parameters where it has none")


def as_osslsigncode(algorithm, what):
    """ALGORITHM (of the signer, which nobody else signs) in the one form
    osslsigncode writes it, of the two its standards allow: NULL parameters
    for a digest and for rsaEncryption, none for ECDSA."""
    kind = algorithm["algorithm"]
    parameters = algorithm["parameters"]
    if kind.native in DIGESTS or kind.dotted == RSA_ENCRYPTION:
        if not isinstance(parameters, core.Null):
            raise Refused(f"{what} has no NULL parameters, and a release's signer writes them as osslsigncode does")
    elif kind.native in ("sha256_ecdsa", "sha384_ecdsa", "sha512_ecdsa"):
        if not isinstance(parameters, core.Void):
            raise Refused(f"{what} carries parameters, and a release's signer writes none, as osslsigncode does")


def digest_of(algorithm, what):
    """The name of a DigestAlgorithm a release may use."""
    name = algorithm["algorithm"].native
    if name not in DIGESTS:
        raise Refused(f"{what} is {name}, and a release's is SHA-256, SHA-384 or SHA-512")
    no_parameters(algorithm, what)
    return name


def verifies(key, algorithm, digest, signature, signed):
    """Does SIGNATURE sign SIGNED under KEY, with ALGORITHM (a
    SignedDigestAlgorithm; DIGEST the SignerInfo's, where the algorithm
    names none)? Only algorithms a release may use verify: Authenticode's
    RSA (PKCS#1 v1.5 or PSS) and ECDSA, with SHA-256, SHA-384 or SHA-512."""
    kind = algorithm.signature_algo
    try:
        named = algorithm.hash_algo if kind != "rsassa_pss" else None
    except ValueError:
        named = None
    if kind in ("rsassa_pkcs1v15", "ecdsa"):
        if named is not None and digest is not None and named != digest:
            raise Refused(f"a signature by {named} over a digest of {digest}")
        digest = named or digest
        if digest not in DIGESTS:
            raise Refused(f"a signature algorithm a release does not use ({algorithm['algorithm'].native})")
        no_parameters(algorithm, "a signature algorithm")
    try:
        if kind == "rsassa_pkcs1v15" and isinstance(key, rsa.RSAPublicKey):
            key.verify(signature, signed, padding.PKCS1v15(), DIGESTS[digest]())
        elif kind == "rsassa_pss" and isinstance(key, rsa.RSAPublicKey):
            parameters = algorithm["parameters"]
            mgf = parameters["mask_gen_algorithm"]
            pss_digest = parameters["hash_algorithm"]["algorithm"].native
            if mgf["algorithm"].native != "mgf1" or mgf["parameters"]["algorithm"].native != pss_digest \
                    or pss_digest not in DIGESTS or parameters["trailer_field"].native != "trailer_field_bc":
                raise Refused("an RSA-PSS signature with parameters a release does not use")
            key.verify(signature, signed, padding.PSS(padding.MGF1(DIGESTS[pss_digest]()),
                                                      parameters["salt_length"].native), DIGESTS[pss_digest]())
        elif kind == "ecdsa" and isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(signature, signed, ec.ECDSA(DIGESTS[digest]()))
        else:
            raise Refused(f"a signature algorithm a release does not use ({algorithm['algorithm'].native}) "
                          f"or a key of another kind")
        return True
    except InvalidSignature:
        return False


def chain_of(leaf, certificates, what):
    """The certificates from LEAF up through its issuers that CERTIFICATES
    hold, each link verified, a root's own signature too, each key one that
    a release's may be before it verifies anything. LEAF's issuer must be
    there (so that the name shown is the one its issuer signed); past it,
    an issuer left out is Windows's to find, and whether the last one is
    trusted is Windows's to say."""
    check_key(leaf)
    chain, current = [leaf], leaf
    while current.issuer != current.subject:
        issuers = [c for c in certificates if c.subject == current.issuer and c is not current]
        if len(issuers) > 1:
            raise Refused(f"{what} holds {len(issuers)} certificates named {issuers[0].name}")
        if not issuers:
            if current is leaf:
                raise Refused(f"the issuer of {current.name} is not in {what}, so its certificate cannot be checked")
            break
        issuer = issuers[0]
        if issuer in chain:
            raise Refused(f"{what} holds certificates that issue each other")
        check_key(issuer)
        if not current.issued_by(issuer):
            raise Refused(f"the certificate of {current.name} does not verify with its issuer's key ({issuer.name})")
        chain.append(issuer)
        current = issuer
    # A root in the signature is bytes its holder signed too: whether
    # Windows trusts it is Windows's to say, that it is whole is checked here.
    if current.issuer == current.subject and not current.issued_by(current):
        raise Refused(f"the certificate of {current.name} does not verify with its own key")
    return chain


# The keys a release's certificates may have, the signer's, its issuers',
# the timestamp authority's and its issuers': Authenticode's, RSA of 2048
# bits or more and ECDSA on NIST P-256, P-384 or P-521 (the sizes of
# Microsoft's Trusted Root Program). No EdDSA: Authenticode has none.
RSA_BITS = 2048
EC_CURVES = ("secp256r1", "secp384r1", "secp521r1")
KEYS = "RSA of 2048 bits or more, or EC on P-256, P-384 or P-521"
# OpenSSL 3's verify errors that a chain's messages name in their own words.
X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED = 9, 10
X509_V_ERR_PATH_LENGTH_EXCEEDED, X509_V_ERR_INVALID_CA = 25, 79
PURPOSES = {CODE_SIGNING: "Code Signing", TIME_STAMPING: "Time Stamping"}


def key_problem(certificate):
    """'' when CERTIFICATE's key is one a release's may be, else what it is."""
    key = certificate.key
    if isinstance(key, rsa.RSAPublicKey):
        return "" if key.key_size >= RSA_BITS else f"a {key.key_size}-bit RSA key"
    if isinstance(key, ec.EllipticCurvePublicKey):
        return "" if key.curve.name in EC_CURVES else f"an EC key on {key.curve.name}"
    if isinstance(key, ed25519.Ed25519PublicKey):
        return "an Ed25519 key"
    if isinstance(key, ed448.Ed448PublicKey):
        return "an Ed448 key"
    return f"a key of another kind ({type(key).__name__.lstrip('_')})"


def check_key(certificate):
    problem = key_problem(certificate)
    if problem:
        raise Refused(f"the certificate of {certificate.name} has {problem}, and a release's keys are {KEYS}")


def judge_chain(chain, purpose, moment, when, who):
    """RFC 5280's path rules, as Windows applies them, for CHAIN (chain_of's:
    the leaf, then its issuers) used by WHO for PURPOSE at MOMENT (a
    time_text; WHEN says it in words). OpenSSL's X509_verify_cert checks
    the path, the top of CHAIN its anchor: each link's signature, each
    certificate's validity at MOMENT, each issuer a CA, path lengths and
    name constraints. What it leaves is checked here first: the leaf no CA,
    each issuer's basic constraints, key usage and extended key usage (an
    issuer that restricts it must allow PURPOSE, as Windows nests them);
    chain_of() checked the keys."""
    leaf = chain[0]
    if leaf.is_ca:
        raise Refused(f"{who}'s certificate ({leaf.name}) is a CA's (its basic constraints say CA:TRUE), "
                      f"and a release's {who.removeprefix('the ')} is no CA")
    if leaf.key_usage is not None and "digital_signature" not in leaf.key_usage:
        raise Refused(f"{who}'s certificate ({leaf.name}) has a key usage without Digital Signature")
    for child, issuer in zip(chain, chain[1:]):
        if issuer.constraints is None:
            raise Refused(f"the certificate of {issuer.name} issues {child.name} without basic constraints, "
                          "so it is no CA")
        if not issuer.is_ca:
            raise Refused(f"the certificate of {issuer.name} issues {child.name}, but its basic constraints "
                          "say CA:FALSE")
        if issuer.key_usage is not None and "key_cert_sign" not in issuer.key_usage:
            raise Refused(f"the certificate of {issuer.name} issues {child.name}, but its key usage lacks "
                          "Certificate Sign")
        if issuer.extended is not None and purpose not in issuer.extended:
            allowed = ", ".join(EXTENDED_USAGES.get(p, p) for p in issuer.extended) or "nothing"
            raise Refused(f"the certificate of {issuer.name} restricts what it issues to {allowed}, "
                          f"not {PURPOSES[purpose]}, and issues {child.name}")
    openssl_path(chain, moment, when, who)


def openssl_path(chain, moment, when, who):
    """CHAIN as OpenSSL's X509_verify_cert judges it at MOMENT, the top of
    CHAIN its trust anchor (PARTIAL_CHAIN: it need not be self-signed)."""
    at = datetime.strptime(moment, "%Y-%m-%d %H:%M:%SZ").replace(tzinfo=timezone.utc)
    try:
        loaded = [openssl.load_certificate(openssl.FILETYPE_ASN1, c.der) for c in chain]
        store = openssl.X509Store()
        store.set_time(at)
        store.set_flags(openssl.X509StoreFlags.PARTIAL_CHAIN)
        store.add_cert(loaded[-1])
        verified = openssl.X509StoreContext(store, loaded[0], loaded[1:-1]).get_verified_chain()
    except openssl.X509StoreContextError as e:
        code, text = e.errors[0], printable(str(e.errors[2]))
        der = openssl.dump_certificate(openssl.FILETYPE_ASN1, e.certificate)
        certificate = next((c for c in chain if c.der == der), None)
        name = certificate.name if certificate else "a certificate it does not carry"
        if certificate and code in (X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED):
            raise Refused(f"the certificate of {name} in {who}'s chain is valid from {certificate.not_before} "
                          f"to {certificate.not_after}, not {when}")
        if certificate and code == X509_V_ERR_PATH_LENGTH_EXCEEDED:
            limit = certificate.constraints["path_len_constraint"].native
            raise Refused(f"{who}'s chain has more CAs below {name} than its path length constraint "
                          f"({limit}) allows")
        if code == X509_V_ERR_INVALID_CA:
            raise Refused(f"the certificate of {name} in {who}'s chain is no CA as OpenSSL reads it")
        raise Refused(f"OpenSSL refuses {who}'s chain at the certificate of {name} (verify error {code}: {text})")
    except openssl.Error as e:
        raise Refused(f"OpenSSL cannot read {who}'s chain ({one_line(e)})")
    if [openssl.dump_certificate(openssl.FILETYPE_ASN1, c) for c in verified] != [c.der for c in chain]:
        raise Refused(f"OpenSSL finds another path for {who}'s certificate than the one its issuers make")


def certificates_of(signed_data, what):
    field = signed_data["certificates"]
    if isinstance(field, core.Void):
        return []
    choices = read_as_list(f"the certificates of {what}", lambda: field)
    return [Certificate(choice, f"certificate {i + 1} of {what}") for i, choice in enumerate(choices)]


def signer_certificate(signer_info, certificates, what):
    sid = signer_info["sid"]
    if sid.name != "issuer_and_serial_number":
        raise Refused(f"{what} names its certificate by {sid.name.replace('_', ' ')}, not by issuer and serial")
    issuer, serial = sid.chosen["issuer"].dump(), sid.chosen["serial_number"].native
    found = [c for c in certificates if c.issuer == issuer and c.serial == serial]
    if len(found) != 1:
        raise Refused(f"{what}'s certificate is not in the signature" if not found
                      else f"{what}'s certificate is in the signature {len(found)} times")
    return found[0]


def attributes_of(field, allowed, required, what):
    """A SET OF attributes as {OID: its one value}, each type once and allowed."""
    if isinstance(field, core.Void):
        return {}
    found = {}
    for attribute in field:
        kind = attribute["type"].dotted
        if kind not in allowed:
            name = attribute["type"].native
            named = f" ({name.replace('_', ' ')})" if name != kind else ""
            raise Refused(f"{what} include {kind}{named}, which a release's do not")
        if kind in found:
            raise Refused(f"{what} include attribute {kind} twice")
        values = attribute["values"]
        if attribute["type"].native != kind:  # a type asn1crypto reads
            for value in values:
                read_as(f"attribute {attribute['type'].native.replace('_', ' ')} of {what}", lambda: value)
        if len(values) != 1:
            raise Refused(f"{what} give attribute {kind} {len(values)} values, not one")
        found[kind] = values[0]
    missing = sorted(required - set(found))
    if missing:
        raise Refused(f"{what} lack attribute {', '.join(missing)}")
    return found


def check_signer_info(signer_info, key_of, content, content_type, allowed, required, what):
    """SIGNER_INFO signs CONTENT (the bytes its message digest covers) with
    the attributes ALLOWED; returns the signed attributes. CONTENT_TYPE:
    the content type it must sign, or None where it may sign none."""
    if signer_info["version"].native != "v1":
        raise Refused(f"{what} is of version {signer_info['version'].native}, not v1")
    if not isinstance(signer_info["unsigned_attrs"], core.Void) and not len(signer_info["unsigned_attrs"]):
        raise Refused(f"{what} carries an empty set of unsigned attributes")
    digest = digest_of(signer_info["digest_algorithm"], f"the digest of {what}")
    signed = attributes_of(signer_info["signed_attrs"], allowed, required, f"{what}'s signed attributes")
    if not signed:
        raise Refused(f"{what} signs no attributes")
    if "1.2.840.113549.1.9.3" in signed and signed["1.2.840.113549.1.9.3"].dotted != content_type:
        raise Refused(f"{what} signs a content type {signed['1.2.840.113549.1.9.3'].dotted}, not {content_type}")
    if signed["1.2.840.113549.1.9.4"].native != hashlib.new(digest, content).digest():
        raise Refused(f"the message digest {what} signs is not that of what it signs")
    algorithm = signer_info["signature_algorithm"]
    if algorithm["algorithm"].dotted == RSA_ENCRYPTION and not isinstance(algorithm["parameters"], core.Null):
        raise Refused(f"{what}'s rsaEncryption has no NULL parameters, which RFC 3279 gives it")
    # RFC 6211: the algorithms it signs are those it names, in their encoding.
    protection = signed.get(ALGORITHM_PROTECTION)
    if protection is not None and (
            protection["digest_algorithm"].dump() != signer_info["digest_algorithm"].dump()
            or protection["signature_algorithm"].contents != algorithm.contents):
        raise Refused(f"{what} names other algorithms than those it signs (its algorithm protection attribute)")
    # The signature covers the attributes as a SET, not as [0].
    encoded = b"\x31" + signer_info["signed_attrs"].dump()[1:]
    if not verifies(key_of, algorithm, digest, signer_info["signature"].native, encoded):
        raise Refused(f"the signature of {what} does not verify with its certificate's key")
    return signed


def signing_time_of(value):
    return time_text(value.native)


def not_ahead(moment, what):
    """MOMENT (a timestamp's time_text) is no later than now, give or take
    CLOCK_SKEW: a timestamp is of a time that has been."""
    now = datetime.now(timezone.utc).replace(microsecond=0)
    if moment > time_text(now + CLOCK_SKEW):
        raise Refused(f"{what} ({moment}) is later than now ({time_text(now)}), by more than the "
                      f"{int(CLOCK_SKEW.total_seconds()) // 60} minutes a clock may be off")


def for_time_stamping(authority, who):
    """RFC 3161 (section 2.3): a timestamp authority's certificate has one
    extended key usage, Time Stamping alone, marked critical. WHO: the
    timestamp authority, or the countersigner."""
    if not authority.is_for(TIME_STAMPING):
        raise Refused(f"{who}'s certificate ({authority.name}) is not for time stamping")
    if authority.extended != [TIME_STAMPING]:
        listed = ", ".join(EXTENDED_USAGES.get(p, p) for p in authority.extended)
        raise Refused(f"{who}'s certificate ({authority.name}) is for {listed}, and a timestamp authority's is for "
                      "Time Stamping alone (RFC 3161)")
    if not authority.extended_critical:
        raise Refused(f"{who}'s certificate ({authority.name}) has an extended key usage that is not marked "
                      "critical, and a timestamp authority's is (RFC 3161)")


def within(certificate, moment, what):
    if not certificate.not_before <= moment <= certificate.not_after:
        raise Refused(f"{what} ({moment}) lies outside the validity of {certificate.name} "
                      f"({certificate.not_before} to {certificate.not_after})")


def rfc3161_token(token, token_der, signature_value, signer):
    """(authority, time) of an RFC 3161 token (TOKEN_DER as it came) that
    stamps SIGNATURE_VALUE."""
    what = "the timestamp token"
    if token["content_type"].native != "signed_data":
        raise Refused(f"{what} is not a SignedData")
    data = token["content"]
    if data["version"].native != "v3":
        raise Refused(f"{what}'s SignedData is of version {data['version'].native}, not v3")
    if not isinstance(data["crls"], core.Void):
        raise Refused(f"{what} carries CRLs")
    infos = data["signer_infos"]
    if len(infos) != 1:
        raise Refused(f"{what} has {len(infos)} signers, not one")
    encap = data["encap_content_info"]
    if encap["content_type"].native != "tst_info":
        raise Refused(f"{what} holds no TSTInfo")
    tst_der = bytes(encap["content"].contents)
    tst = read_as("the timestamp's TSTInfo", lambda: tsp.TSTInfo.load(tst_der, strict=True))
    if tst["version"].native != "v1":
        raise Refused(f"the timestamp's TSTInfo is of version {tst['version'].native}")
    imprint = tst["message_imprint"]
    imprint_digest = digest_of(imprint["hash_algorithm"], "the timestamp's imprint")
    if imprint["hashed_message"].native != hashlib.new(imprint_digest, signature_value).digest():
        raise Refused("its timestamp is of another signature (its imprint is not the hash of the signer's)")
    certificates = certificates_of(data, what)
    info = infos[0]
    authority = signer_certificate(info, certificates, "the timestamp authority")
    chain = chain_of(authority, certificates, what)
    extra = [c for c in certificates if c not in chain]
    if extra:
        raise Refused(f"{what} holds {len(extra)} certificate{'s' if len(extra) > 1 else ''} "
                      f"besides the timestamp authority's chain")
    if not isinstance(info["unsigned_attrs"], core.Void):
        raise Refused(f"{what}'s signer carries unsigned attributes")
    signed = check_signer_info(info, authority.key, tst_der, "1.2.840.113549.1.9.16.1.4", TOKEN_SIGNS,
                               TOKEN_MUST_SIGN, "the timestamp authority")
    # Its list of digests: its signer's, in the same encoding.
    if [a.dump() for a in data["digest_algorithms"]] != [info["digest_algorithm"].dump()]:
        raise Refused(f"{what}'s SignedData lists other digests than its signer's, or in another encoding")
    essential = [signed.get(k) for k in ("1.2.840.113549.1.9.16.2.47", "1.2.840.113549.1.9.16.2.12")]
    for ess in filter(None, essential):
        first = ess["certs"][0]
        digest = "sha1" if "hash_algorithm" not in first else digest_of(first["hash_algorithm"], "its ESS digest")
        if first["cert_hash"].native != hashlib.new(digest, authority.der).digest():
            raise Refused("the timestamp authority signs the hash of another certificate than its own")
    for_time_stamping(authority, "the timestamp authority")
    moment = time_text(tst["gen_time"].native)
    not_ahead(moment, "the timestamp's time")
    within(authority, moment, "the timestamp's time")
    within(signer, moment, "the timestamp's time")
    judge_chain(chain, TIME_STAMPING, moment, f"at the timestamp's time ({moment})", "the timestamp authority")
    exact(tsp.TSTInfo, tst_der, "the timestamp's TSTInfo")
    exact(cms.ContentInfo, token_der, what)
    return authority, moment


def countersignature(info, signature_value, certificates, signer):
    """(authority, time, its chain) of a PKCS#9 countersignature."""
    what = "the countersignature"
    authority = signer_certificate(info, certificates, what)
    chain = chain_of(authority, certificates, "the signature")
    if not isinstance(info["unsigned_attrs"], core.Void):
        raise Refused(f"{what} carries unsigned attributes")
    signed = check_signer_info(info, authority.key, signature_value, "1.2.840.113549.1.7.1", COUNTERSIGNER_SIGNS,
                               COUNTERSIGNER_MUST_SIGN, what)
    for_time_stamping(authority, "the countersigner")
    moment = signing_time_of(signed["1.2.840.113549.1.9.5"])
    not_ahead(moment, "the countersignature's time")
    within(authority, moment, "the countersignature's time")
    within(signer, moment, "the countersignature's time")
    judge_chain(chain, TIME_STAMPING, moment, f"at the countersignature's time ({moment})", "the countersigner")
    return authority, moment, chain


class Image:
    """The offsets of a PE image that the signature concerns, from pefile."""

    def __init__(self, data):
        try:
            pe = pefile.PE(data=data, fast_load=True)
            self.checksum_at = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
            directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
            index = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
            if len(directories) <= index:
                raise Refused("it has no security directory entry")
            self.security_at = directories[index].get_file_offset()
            self.table_at, self.table_size = directories[index].VirtualAddress, directories[index].Size
        except Refused:
            raise
        except Exception as e:
            raise Refused(f"it is not a PE image that pefile reads ({one_line(e)})")
        if not (self.checksum_at + 4 <= self.security_at and self.security_at + 8 <= len(data)):
            raise Refused("its headers are not where a PE image has them")


def authenticode_digest(data, image, end, digest):
    """The digest Authenticode signs, by DIGEST (hashlib's name): the file
    up to END, without the checksum and the security directory entry."""
    h = hashlib.new(digest)
    h.update(data[:image.checksum_at])
    h.update(data[image.checksum_at + 4:image.security_at])
    h.update(data[image.security_at + 8:end])
    return h.digest()


def pe_checksum(data, checksum_at):
    """The PE checksum of DATA, as pefile computes it, its own field (at
    CHECKSUM_AT, where pefile has it) left out."""
    pe = pefile.PE(data=bytes(data), fast_load=True)
    if pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum") != checksum_at:
        raise Refused(f"its checksum field is not at offset {checksum_at}")
    return pe.generate_checksum()


def table_blob(table):
    """The one PKCS#7 blob of a certificate table that holds exactly one
    WIN_CERTIFICATE of revision 2.0 and type PKCS_SIGNED_DATA, its length the
    blob's or that rounded up to 8, and nothing after the blob but zero
    bytes up to the next multiple of 8 (as strict as EnableCertPaddingCheck)."""
    if len(table) > MAX_TABLE:
        raise Refused(f"a certificate table of {len(table)} bytes, more than the {MAX_TABLE} a release's can have")
    if len(table) < 8:
        raise Refused(f"a certificate table of {len(table)} bytes, less than a WIN_CERTIFICATE header")
    length, revision, kind = struct.unpack_from("<IHH", table)
    if (revision, kind) != (0x0200, 0x0002):
        raise Refused(f"a WIN_CERTIFICATE of revision {revision:#06x} and type {kind:#06x}, "
                      "want 0x0200 and 0x0002 (PKCS_SIGNED_DATA)")
    if length > len(table) or length < 8:
        raise Refused(f"a WIN_CERTIFICATE of {length} bytes in a table of {len(table)}")
    try:
        end = 8 + parser.peek(bytes(table[8:length]))
    except ValueError:
        raise Refused(f"a WIN_CERTIFICATE of {length} bytes that holds no whole DER value")
    rounded = end + (-end % 8)
    if length not in (end, rounded):
        raise Refused(f"a WIN_CERTIFICATE of {length} bytes around a PKCS#7 blob that ends at {end}")
    if len(table) != rounded:
        raise Refused(f"a certificate table of {len(table)} bytes; its one PKCS#7 blob ends at {end}, "
                      f"so it must have {rounded}")
    if any(table[end:]):
        raise Refused(f"non-zero bytes after the PKCS#7 blob, from offset {end} of the table")
    blob = bytes(table[8:end])
    problem = der_problem(blob)
    if problem:
        raise Refused(f"a PKCS#7 blob that is not DER: {problem}")
    return blob


def certificate_table_problem(table):
    """What is wrong with TABLE (the bytes the security directory points at)
    as a certificate table of one WIN_CERTIFICATE, its zero padding and one
    DER ContentInfo of SignedData; '' when nothing. The structural rule
    alone, which examine() applies first."""
    try:
        signed_data_of(table_blob(table))
        return ""
    except Refused as e:
        return str(e)
    except Exception as e:
        return f"it cannot be read ({one_line(e)})"


def signed_data_of(blob):
    try:
        info = cms.ContentInfo.load(blob, strict=True)
    except Exception as e:
        raise Refused(f"its PKCS#7 ContentInfo cannot be read ({one_line(e)})")
    read_as("its PKCS#7 ContentInfo", lambda: info["content_type"])
    if info["content_type"].native != "signed_data":
        raise Refused(f"a PKCS#7 ContentInfo of {info['content_type'].native}, not SignedData")
    data = info["content"]
    read_signed_data(data, "its SignedData")
    return data


def read_signed_data(data, what):
    """Every field of a SignedData parsed now, but for the values of its
    signers' attributes, which attributes_of() reads by their types."""
    # Its certificates: certificates_of() reads each, naming it.
    for field in ("version", "digest_algorithms", "crls"):
        read_as(what, lambda: data[field])
    read_as(what, lambda: data["encap_content_info"]["content_type"])
    infos = read_as_list(what, lambda: data["signer_infos"])
    for info in infos:
        read_signer_info(info, f"a signer info of {what}")


def read_as_list(what, load):
    try:
        return list(load())
    except Exception as e:
        raise Refused(f"{what} cannot be read ({one_line(e)})")


def read_signer_info(info, what):
    for field in ("version", "sid", "digest_algorithm", "signature_algorithm", "signature"):
        read_as(what, lambda: info[field])
    for field in ("signed_attrs", "unsigned_attrs"):
        def attributes():
            return [] if isinstance(info[field], core.Void) else info[field]
        for attribute in read_as_list(f"the {field.replace('_', ' ')} of {what}", attributes):
            read_as(f"an attribute type of {what}", lambda: attribute["type"])
            read_as_list(f"the values of attribute {attribute['type'].dotted} of {what}", lambda: attribute["values"])


def check_signature(blob, image_digest, facts):
    """Fills FACTS from the one SignedData BLOB, whose Authenticode digest
    must be IMAGE_DIGEST(name), the file's by the digest it names
    (hashlib's name); raises Refused with what is not as a release has it."""
    data = signed_data_of(blob)
    infos = data["signer_infos"]
    if len(infos) != 1:
        raise Refused(f"its signature has {len(infos)} signers, not one")
    encap = data["encap_content_info"]
    if encap["content_type"].dotted != SPC_INDIRECT_DATA:
        raise Refused("its signature is not an Authenticode signature (no SpcIndirectDataContent)")
    try:
        indirect = encap["content"].parse(SpcIndirectDataContent)
    except Exception as e:
        raise Refused(f"its SpcIndirectDataContent cannot be read ({one_line(e)})")
    read_as("its SpcIndirectDataContent", lambda: indirect["message_digest"])
    read_as("its SpcIndirectDataContent", lambda: indirect["data"]["type"])
    if indirect["data"]["type"].dotted != SPC_PE_IMAGE_DATA:
        raise Refused(f"its signature is of a {indirect['data']['type'].dotted}, not of a PE image")
    read_as("its SpcPeImageData", lambda: indirect["data"]["value"].parse(SpcPeImageData))
    file_digest = digest_of(indirect["message_digest"]["digest_algorithm"], "its Authenticode digest")
    if indirect["message_digest"]["digest"].native != image_digest(file_digest):
        raise Refused("it was changed after it was signed (its Authenticode digest is not the signature's)")
    if data["version"].native != "v1":
        raise Refused(f"its SignedData is of version {data['version'].native}, not v1")
    if not isinstance(data["crls"], core.Void):
        raise Refused(f"its signature carries a CRLs field ({len(data['crls'])} entries), and a release's none")

    info = infos[0]
    certificates = certificates_of(data, "the signature")
    signer = signer_certificate(info, certificates, "the signer")
    if signer.issuer == signer.subject:
        raise Refused(f"the signer's certificate ({signer.name}) is self-signed, and a release's signer is "
                      "issued by a CA")
    chain = chain_of(signer, certificates, "the signature")
    signer_digest = digest_of(info["digest_algorithm"], "the signer's digest")
    listed = [digest_of(a, "a digest algorithm of its SignedData") for a in data["digest_algorithms"]]
    if listed != [signer_digest]:
        raise Refused(f"its SignedData lists the digests {', '.join(listed) or 'none'}, not the signer's alone")
    # One signature, one encoding: an RSA signer's algorithm is named
    # rsaEncryption, as osslsigncode names it (sha256WithRSA would verify
    # too, and it is one byte away).
    algorithm = info["signature_algorithm"]
    if algorithm.signature_algo == "rsassa_pkcs1v15" and algorithm["algorithm"].dotted != RSA_ENCRYPTION:
        raise Refused(f"the signer names its RSA signature {algorithm['algorithm'].dotted}, and a release's signer "
                      f"names it rsaEncryption ({RSA_ENCRYPTION})")
    for named, what in [(a, "a digest algorithm of its SignedData") for a in data["digest_algorithms"]] + \
            [(info["digest_algorithm"], "the signer's digest"), (algorithm, "the signer's signature algorithm")]:
        as_osslsigncode(named, what)
    # The signer's digest covers SpcIndirectDataContent's contents, its tag
    # and length left out.
    signed = check_signer_info(info, signer.key, indirect.contents, SPC_INDIRECT_DATA, SIGNER_SIGNS,
                               SIGNER_MUST_SIGN, "the signer")
    if SPC_SP_OPUS_INFO in signed:
        read_as("the signer's SpcSpOpusInfo", lambda: signed[SPC_SP_OPUS_INFO].parse(SpcSpOpusInfo))
    if SPC_STATEMENT_TYPE in signed:
        statement = read_as("the signer's statement type", lambda: signed[SPC_STATEMENT_TYPE].parse(SpcStatementType))
        if not {s.dotted for s in statement} <= {INDIVIDUAL_CODE_SIGNING, COMMERCIAL_CODE_SIGNING}:
            raise Refused("the signer signs a statement type other than individual or commercial code signing")
    if "1.2.840.113549.1.9.5" in signed:
        signing_time_of(signed["1.2.840.113549.1.9.5"])
    if not signer.is_for(CODE_SIGNING):
        raise Refused(f"the signer's certificate ({signer.name}) is not for code signing")
    facts.update(signer=signer.name, signer_sha256=signer.sha256, digest=DIGEST_NAMES[file_digest])

    unsigned = info["unsigned_attrs"]
    stamps = [] if isinstance(unsigned, core.Void) else list(unsigned)
    for attribute in stamps:
        kind = attribute["type"].dotted
        if kind not in TIMESTAMPS:
            name = attribute["type"].native
            named = f" ({name.replace('_', ' ')})" if name != kind else ""
            raise Refused(f"its signer carries an unsigned attribute {kind}{named}, and a release's carries none "
                          "but one timestamp")
    values = [(a["type"].dotted, v) for a in stamps for v in a["values"]]
    if len(values) > 1:
        raise Refused(f"its signer carries {len(values)} timestamps, not one")
    if any(not len(a["values"]) for a in stamps):
        raise Refused("its signer carries a timestamp attribute without a value")
    signature_value = info["signature"].native
    if values and values[0][0] == RFC3161_TOKEN:
        token = read_as("its timestamp token", lambda: values[0][1])
        # Its bytes as they came, from a copy that nothing has read yet
        # (asn1crypto encodes a value it has read anew).
        copy = cms.ContentInfo.load(blob)["content"]["signer_infos"][0]["unsigned_attrs"]
        token_der = next(a for a in copy if a["type"].dotted == RFC3161_TOKEN)["values"][0].dump()
        authority, moment = rfc3161_token(token, token_der, signature_value, signer)
        chain_of_authority = []
    elif values:
        counter = read_as("its countersignature", lambda: values[0][1])
        authority, moment, chain_of_authority = countersignature(counter, signature_value, certificates, signer)
    extra = [c for c in certificates if c not in chain and c not in (chain_of_authority if values else [])]
    if extra:
        besides = "the signer's chain" + (" and the countersigner's" if chain_of_authority else "")
        raise Refused(f"its certificate table holds {len(extra)} certificate{'s' if len(extra) > 1 else ''} "
                      f"besides {besides}")
    # Without a timestamp the signer's chain is judged now: its signature
    # stops being sound when its certificate expires.
    if values:
        judge_chain(chain, CODE_SIGNING, moment, f"at the timestamp's time ({moment})", "the signer")
    else:
        now = time_text(datetime.now(timezone.utc).replace(microsecond=0))
        judge_chain(chain, CODE_SIGNING, now, "now, and the signature carries no timestamp", "the signer")
    exact(cms.ContentInfo, blob, "its PKCS#7 ContentInfo")
    if values:
        facts.update(authority=authority.name, authority_sha256=authority.sha256, timestamp=moment)


def difference(got, want):
    """How GOT differs from WANT, in one line; '' when it does not."""
    if got == want:
        return ""
    common = min(len(got), len(want))
    a, b = got[:common], want[:common]
    first = next((i for i in range(common) if a[i] != b[i]), common)
    differing = (sum(1 for x, y in zip(a[first:], b[first:]) if x != y) if first < common else 0) \
        + abs(len(got) - len(want))
    what = (f"1 byte differs, at offset {first:#x}" if differing == 1
            else f"{differing} bytes differ, the first at offset {first:#x}")
    if len(got) != len(want):
        what += f"; it has {len(got)} bytes, the other {len(want)}"
    return what


def with_table(built, table):
    """The signed file that BUILT and TABLE make: BUILT padded to 8 bytes,
    the security directory pointing at TABLE after it, the checksum
    recomputed."""
    image = Image(built)
    if (image.table_at, image.table_size) != (0, 0):
        raise Refused("the build it is compared with is signed itself")
    expected = bytearray(built + bytes(-len(built) % 8))
    struct.pack_into("<II", expected, image.security_at, len(expected), len(table))
    expected += table
    struct.pack_into("<I", expected, image.checksum_at, pe_checksum(bytes(expected), image.checksum_at))
    return bytes(expected)


def examine(exe, built=None):
    """The facts of EXE's signature: a dict of signed, problem ('' when
    sound, else one clause), signer and signer_sha256, digest (the
    Authenticode digest's name: SHA-256, SHA-384 or SHA-512), authority
    and authority_sha256 (the timestamp's signer), timestamp. With BUILT,
    every byte: EXE must be BUILT, or BUILT with exactly its signature
    added. Never raises: whatever cannot be read is the problem."""
    facts = {"signed": False, "problem": "", "signer": "", "signer_sha256": "", "digest": "", "authority": "",
             "authority_sha256": "", "timestamp": ""}
    try:
        exe = bytes(exe)
        built = None if built is None else bytes(built)
        image = Image(exe)
        if (image.table_at, image.table_size) == (0, 0):
            if len(exe) > MAX_IMAGE:
                raise Refused(f"it is {len(exe)} bytes, more than the {MAX_IMAGE} a release's can have")
            what = "" if built is None else difference(exe, built)
            if what:
                raise Refused(f"it is not the build: {what}")
            return facts
        facts["signed"] = True
        if image.table_size > MAX_TABLE:
            raise Refused(f"its certificate table is {image.table_size} bytes, more than the {MAX_TABLE} "
                          "a release's can have")
        if image.table_at + image.table_size != len(exe) or not image.security_at + 8 <= image.table_at:
            raise Refused(f"its security directory points at {image.table_size} bytes at {image.table_at}, "
                          f"not at the end of its {len(exe)} bytes")
        if image.table_at > MAX_IMAGE:
            raise Refused(f"it has {image.table_at} bytes before its certificate table, more than the {MAX_IMAGE} "
                          "a release's can have")
        if image.table_at % 8:
            raise Refused(f"its certificate table starts at {image.table_at}, not on a multiple of 8")
        try:
            blob = table_blob(exe[image.table_at:])
        except Refused as e:
            raise Refused(f"its certificate table is not one signature and its zero padding: {e}")
        check_signature(blob, lambda digest: authenticode_digest(exe, image, image.table_at, digest), facts)
        if built is not None:
            # Every byte: the table as osslsigncode writes it, its
            # WIN_CERTIFICATE's length rounded up to 8 (the blob's own length
            # would do for Windows, and is one byte away).
            length = 8 + len(blob) + (-len(blob) % 8)
            table = struct.pack("<IHH", length, 0x0200, 0x0002) + blob + bytes(length - 8 - len(blob))
            what = difference(exe, with_table(built, table))
            if what:
                raise Refused(f"it is not the build with that signature added: {what}")
    except Refused as e:
        facts["problem"] = str(e) or "it cannot be read"
    except Exception as e:
        facts["problem"] = (f"its signature cannot be read ({one_line(e)})" if facts["signed"]
                            else f"it cannot be read ({one_line(e)})")
    if facts["problem"]:
        # A name or time of a signature that is not sound is no fact.
        facts.update(signer="", signer_sha256="", digest="", authority="", authority_sha256="", timestamp="")
    return facts

