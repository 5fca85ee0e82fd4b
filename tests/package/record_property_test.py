"""machinery/record.py's reader of Velbrin.buildinfo, over any bytes
(python3-hypothesis): it answers with a record or a RecordError and nothing
else, never hangs (a watchdog turns a hang into a failure; the slowest
example's time is printed, not judged), and never reads a changed record
as the genuine one. A changed record either is refused or reads as other
values, which the check's rebuild then makes again and compares.
"""
import hashlib
import os
import signal
import sys
import time

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from machinery import facts, record  # noqa: E402

# A record as the packaging writes one (names and versions of the form it
# reads), and the values it stands for.
PACKAGES = [("binutils-mingw-w64-i686", "2.40-2+10.4"), ("cmake", "3.25.1-1"), ("g++", "4:12.2.0-3"),
            ("libc6", "2.36-9+deb12u10"), ("make", "4.3-4.1"), ("python3", "3.11.2-1+b1")]
GENUINE = record.crlf(record.record_text(
    facts.version(), hashlib.sha256(b"Velbrin").hexdigest(), 5120, "Debian", record.date_text(1766643180),
    facts.codenames()[0],
    "amd64", "d006913" + "0" * 33, False, PACKAGES))
WATCHDOG = 10  # seconds: far beyond what reading a record takes
EXAMPLES = settings(max_examples=400, derandomize=True, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow], database=None)
slowest = [0.0]


class Hang(Exception):
    pass


def on_alarm(*_):
    raise Hang(f"reading one record took more than {WATCHDOG} s")


def read(data):
    """(values, None) or (None, the refusal); anything else fails the test."""
    signal.alarm(WATCHDOG)
    started = time.monotonic()
    try:
        parsed = record.Record(data)
        return values_of(parsed), None
    except record.RecordError as e:
        return None, str(e)
    finally:
        signal.alarm(0)
        slowest[0] = max(slowest[0], time.monotonic() - started)


def values_of(parsed):
    return (parsed.version, parsed.built_sha256, parsed.built_size, parsed.origin, parsed.build_date,
            parsed.distribution, parsed.architecture, parsed.commit, parsed.changes, tuple(parsed.packages))


try:
    GENUINE_VALUES = values_of(record.Record(GENUINE))
except record.RecordError:
    GENUINE_VALUES = None


@pytest.fixture(autouse=True, scope="module")
def watchdog():
    """SIGALRM turns a hang into a failure; the slowest example is printed."""
    previous = signal.signal(signal.SIGALRM, on_alarm)
    yield
    signal.signal(signal.SIGALRM, previous)
    print(f"\n     the slowest example took {slowest[0] * 1000:.1f} ms")


def test_genuine():
    values, refused = read(GENUINE)
    assert refused is None and values == GENUINE_VALUES, f"the genuine record is read: {refused}"


def one_line(text):
    return "\n" not in text and "\r" not in text and text.isprintable() and len(text) <= 300


@EXAMPLES
@given(st.binary(max_size=4096))
def test_any_bytes(data):
    values, refusal = read(data)
    assert values is not None or one_line(refusal), refusal


@EXAMPLES
@given(st.integers(0, len(GENUINE) - 1), st.integers(0, 255), st.sampled_from(["replace", "insert", "delete"]))
def test_one_byte_changed(at, byte, how):
    data = bytearray(GENUINE)
    if how == "replace":
        if data[at] == byte:
            return
        data[at] = byte
    elif how == "insert":
        data.insert(at, byte)
    else:
        del data[at]
    values, refusal = read(bytes(data))
    assert values != GENUINE_VALUES, f"{how} {byte:#04x} at {at} reads as the genuine record"
    assert values is not None or one_line(refusal), refusal


@EXAMPLES
@given(st.lists(st.integers(0, GENUINE.count(b"\r\n") - 1), min_size=1, max_size=4),
       st.text(alphabet=st.characters(min_codepoint=0, max_codepoint=0x2FFF), max_size=300))
def test_lines_changed(lines, text):
    """Whole lines duplicated, dropped or replaced by any text, in any form."""
    kept = GENUINE.split(b"\r\n")
    for number in lines:
        kept[number] = text.encode("utf-8", "surrogatepass")
    for number in lines[1:]:
        kept.insert(number, kept[number])
    values, refusal = read(b"\r\n".join(kept))
    assert values is None or values != GENUINE_VALUES or b"\r\n".join(kept) == GENUINE
    assert values is not None or one_line(refusal), refusal
