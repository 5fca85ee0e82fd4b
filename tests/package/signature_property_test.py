"""machinery/signature.py's examine() on any bytes, with hypothesis: mutants
of a genuine signed Velbrin.exe (osslsigncode, a throwaway PKI and a local
timestamp server: the signed_builds fixture, as the policy test has it) by
byte flips, insertions, deletions and truncations, certificate tables of
random bytes and of random DER, and values of the genuine signature
replaced, dropped or doubled. For each, examine() returns, raises nothing,
gives facts of the one form, its problem one line of printable text;
against the build, a file that is not the genuine one has a problem, but
for the genuine one without its timestamp (which the signer does not sign)
and where the change made a chain's top certificate one whose issuer the
signature does not carry (the anchor, whose bytes only Windows, finding its
issuer, can check); without the build, a sound signed one names the
genuine signer. A watchdog turns an example that does not return within
SECONDS into a failure (a hang, not a speed limit); the time of each
example is measured and printed. Derandomized: every run tries the same
examples.
"""
import signal
import struct
import time

import pytest
from asn1crypto import core, parser
from hypothesis import HealthCheck, Verbosity, given, settings, strategies as st

from machinery import signature
from signed_copies import SIGNER_INFO, Der, Signed

EXAMPLES = 500
# An example that takes longer hangs: a bound on a hang, not on speed.
SECONDS = 10
FACTS = {"signed": bool, "problem": str, "signer": str, "signer_sha256": str, "digest": str, "authority": str,
         "authority_sha256": str, "timestamp": str}
# Object identifiers that take random DER past the first checks.
OIDS = ["1.2.840.113549.1.7.2", "1.3.6.1.4.1.311.2.1.4", "1.3.6.1.4.1.311.2.1.15", "2.16.840.1.101.3.4.2.1",
        "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.11", "1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4",
        "1.3.6.1.4.1.311.3.3.1", "1.2.840.113549.1.9.16.1.4", "1.2.840.113549.1.9.6", "2.5.29.19", "2.5.29.37"]


class Hang(BaseException):
    """examine() did not return in time: a BaseException, which its own
    `except Exception` does not take for a problem of the file."""


class Watchdog:
    """SIGALRM every second past the limit while armed, each one a Hang
    (again and again, should a library swallow one)."""

    def __init__(self, seconds):
        self.seconds, self.armed = seconds, False
        self.previous = signal.signal(signal.SIGALRM, self.bark)

    def bark(self, signum, frame):
        if self.armed:
            raise Hang()

    def __enter__(self):
        self.armed = True
        signal.setitimer(signal.ITIMER_REAL, self.seconds, 1)

    def __exit__(self, *exc):
        self.armed = False
        signal.setitimer(signal.ITIMER_REAL, 0)


def der_values():
    """Random DER: primitives of the universal types, known object
    identifiers, and SEQUENCEs, SETs and tagged values of them."""
    primitive = st.builds(lambda tag, contents: parser.emit(0, 0, tag, contents),
                          st.sampled_from([1, 2, 3, 4, 5, 12, 19, 22, 23, 24, 30]), st.binary(max_size=48))
    oid = st.sampled_from(OIDS).map(lambda dotted: core.ObjectIdentifier(dotted).dump())
    return st.recursive(
        st.one_of(primitive, oid),
        lambda inner: st.builds(lambda kind, values: parser.emit(kind[0], 1, kind[1], b"".join(values)),
                                st.sampled_from([(0, 16), (0, 17), (2, 0), (2, 1), (2, 3)]),
                                st.lists(inner, max_size=6)),
        max_leaves=40)


def mutants(genuine, built):
    """(what was done, the file), from GENUINE, the signed build."""
    image = signature.Image(genuine)
    signed = Signed(genuine, built)
    blob = signed.info.dump()
    paths = Der.paths(blob)
    size, table_at = len(genuine), image.table_at

    def flips(low):
        return st.lists(st.tuples(st.integers(low, size - 1), st.integers(1, 255)), min_size=1, max_size=8).map(
            lambda changes: ("flips " + ", ".join(f"{at:#x}^{bit:#04x}" for at, bit in changes),
                             flipped(genuine, changes)))

    def table(blobs):
        return blobs.map(lambda data: (f"a table of {len(data)} bytes", signature.with_table(built, data)))

    def edit(path, values):
        return (f"the value at {path} replaced by {len(values)} bytes", signed.exe(Der.replaced(blob, path, values)))

    node = st.sampled_from(paths[1:])
    return st.one_of(
        flips(0), flips(table_at),
        st.tuples(st.integers(0, size), st.binary(min_size=1, max_size=32)).map(
            lambda a: (f"{len(a[1])} bytes put in at {a[0]:#x}", genuine[:a[0]] + a[1] + genuine[a[0]:])),
        st.tuples(st.integers(0, size - 1), st.integers(1, 32)).map(
            lambda a: (f"{a[1]} bytes taken out at {a[0]:#x}", genuine[:a[0]] + genuine[a[0] + a[1]:])),
        st.integers(0, size - 1).map(lambda n: (f"cut to {n} bytes", genuine[:n])),
        table(st.binary(max_size=1024)),
        table(der_values().map(lambda der: entry(der) + der + bytes(-len(der) % 8))),
        st.tuples(node, der_values()).map(lambda a: edit(a[0], a[1])),
        node.map(lambda path: edit(path, b"")),
        node.map(lambda path: edit(path, 2 * value_at(blob, path))),
    )


def unrooted(exe, built):
    """Whether EXE's signature or its timestamp token holds a certificate
    whose issuer it does not carry: the top of a chain, taken as its
    anchor, whose bytes only Windows, finding its issuer, can check."""
    data = Signed(exe, built).data
    sets = [data["certificates"]]
    for attribute in data["signer_infos"][0]["unsigned_attrs"] or []:
        if attribute["type"].dotted == signature.RFC3161_TOKEN:
            sets.append(attribute["values"][0]["content"]["certificates"])
    for certificates in sets:
        subjects = {c.chosen.subject.dump() for c in certificates}
        if any(c.chosen.issuer.dump() not in subjects for c in certificates):
            return True
    return False


def flipped(data, changes):
    data = bytearray(data)
    for at, bits in changes:
        data[at] ^= bits
    return bytes(data)


def entry(der):
    return struct.pack("<IHH", 8 + len(der) + (-len(der) % 8), 0x0200, 0x0002)


def value_at(data, path):
    for index in path:
        data = Der.children(parser.parse(data)[4])[index]
    return data


class Genuine:
    """The genuine signed build, the build, the genuine one without its
    timestamp, what examine() names in the genuine one, the strategy of its
    mutants, and the time of each examine() call."""

    def __init__(self, builds):
        self.built, self.exe = builds.built, builds.made["timestamped"]
        # The signature without its timestamp, which its signer does not
        # sign: as sound, until its certificate expires.
        signed = Signed(self.exe, self.built)
        self.untimestamped = signed.exe(Der.replaced(signed.info.dump(), SIGNER_INFO + [6], b""))
        self.named = signature.examine(self.exe, self.built)
        assert not self.named["problem"], f"the genuine signed build is not sound: {self.named['problem']}"
        self.mutants = mutants(self.exe, self.built)
        self.times = []
        self.watchdog = Watchdog(SECONDS)

    def examined(self, exe, against):
        started = time.monotonic()
        try:
            with self.watchdog:
                return signature.examine(exe, against)
        except Hang:
            raise AssertionError(f"examine() did not return within {SECONDS} s") from None
        finally:
            self.times.append(time.monotonic() - started)


@pytest.fixture(scope="module")
def genuine(signed_builds):
    made = Genuine(signed_builds)
    yield made
    signal.signal(signal.SIGALRM, made.watchdog.previous)
    if made.times:
        print(f"     {len(made.times)} examine() calls: {sum(made.times) / len(made.times) * 1000:.1f} ms each on "
              f"average, the longest {max(made.times) * 1000:.1f} ms; {len(made.times) // 2} examples")


# Quiet: the example is a 10 KiB file; the failure's message says what was
# done to the genuine one.
@settings(max_examples=EXAMPLES, derandomize=True, deadline=None, database=None, verbosity=Verbosity.quiet,
          suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_examine_holds(genuine, data):
    """It returns, raises nothing, refuses every change against the build."""
    what, exe = data.draw(genuine.mutants, label="the mutant")
    for against in (genuine.built, None):
        facts = genuine.examined(exe, against)
        assert {k: type(v) for k, v in facts.items()} == FACTS, f"{what}: facts of another form: {facts}"
        assert facts["problem"].isprintable(), f"{what}: a problem that is not one printable line"
        if against is not None:
            assert facts["problem"] or exe in (genuine.exe, genuine.untimestamped) or unrooted(exe, genuine.built), \
                f"{what}: sound against the build, and changed"
        elif facts["signed"] and not facts["problem"]:
            assert (facts["signer"], facts["signer_sha256"]) == (genuine.named["signer"],
                                                                 genuine.named["signer_sha256"]), \
                f"{what}: sound, naming another signer: {facts}"
