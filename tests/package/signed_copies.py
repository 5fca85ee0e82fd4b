"""What the signature's tests start from: the release build's Velbrin.exe
signed by osslsigncode with a throwaway PKI and a local RFC 3161 server
(sign(), which tests/package/conftest.py's signed_builds fixture runs once
a session), a signed file taken apart to change and put together again
(Signed), and DER values taken apart down a path of indexes (Der).
"""
import collections
import copy
import os
import struct
import subprocess

from asn1crypto import cms, parser

from machinery import signature
from release_helpers import local_env, read
from throwaway_pki import ThrowawayPki
from timestamp_server import TimestampServer

# The build, {name: its signed copy}, and the PKI that signed them.
SignedBuilds = collections.namedtuple("SignedBuilds", "built made pki")

# Down the genuine signature from its ContentInfo: the indexes of each
# value's children, in the order the schemas give them.
SIGNED_DATA = [1, 0]
SIGNER_INFO = SIGNED_DATA + [4, 0]
TOKEN = SIGNER_INFO + [6, 0, 1, 0]


def sign(work, program):
    """SignedBuilds of PROGRAM (a path): signed by osslsigncode with a
    throwaway PKI in WORK, with and without a timestamp of a local RFC 3161
    server ("timestamped", "untimestamped"); timestamped too, its
    Authenticode digest SHA-384 ("sha384") and SHA-512 ("sha512"), and by a
    signer with an EC key on P-384 ("ecdsa-p384")."""
    built = read(program)
    pki = ThrowawayPki(os.path.join(work, "pki"))
    pfx = pki.pkcs12("signer", "/CN=Velbrin Test Signer/O=Éditions Velbrin Test")
    ec_pfx = pki.pkcs12("ec-signer", "/CN=Velbrin EC Signer/O=Éditions Velbrin Test", key="ec-p384")
    made = {}
    with TimestampServer(pki, os.path.join(work, "tsa")) as tsa:
        for name, certificate, digest, options in (
                ("timestamped", pfx, "sha256", ["-ts", tsa.url]), ("untimestamped", pfx, "sha256", []),
                ("sha384", pfx, "sha384", ["-ts", tsa.url]), ("sha512", pfx, "sha512", ["-ts", tsa.url]),
                ("ecdsa-p384", ec_pfx, "sha256", ["-ts", tsa.url])):
            out = os.path.join(work, name + ".exe")
            signing = subprocess.run(["osslsigncode", "sign", "-pkcs12", certificate, "-readpass", pki.password_file,
                                      "-h", digest, "-n", "Velbrin", *options, "-in", program, "-out", out],
                                     capture_output=True, env=local_env(), stdin=subprocess.DEVNULL)
            assert signing.returncode == 0, f"osslsigncode cannot sign the build ({name}, exit {signing.returncode})"
            made[name] = read(out)
    return SignedBuilds(built, made, pki)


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
