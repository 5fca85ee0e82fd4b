"""Velbrin.buildinfo, the release zip's record of its build, in the fields of
Debian's .buildinfo, written and read with python3-debian's deb822 (run it
with Debian's /usr/bin/python3). CRLF line ends, for the Windows users who
open it.

    Format: 1.0
    Source: velbrin
    Version: <Velbrin's version>
    Checksums-Sha256:
     <sha256> <size> Velbrin.exe           (the unsigned build)
    Build-Origin: Debian                   (else /etc/os-release's ID)
    Build-Architecture: amd64              (Debian only)
    Build-Date: Thu, 25 Dec 2026 06:13:00 +0000
    Build-Release: <codename>              (Debian only)
    Commit: <40 hex>                       (both left out outside git)
    Uncommitted-Changes: yes|no
    Installed-Build-Depends:               (Debian only)
     <package> (= <version>),              (the release build's packages of
     ...                                    project.json and all they depend on)

Build-Date is the time of the build, in UTC, as dpkg-genbuildinfo writes
it; SOURCE_DATE_EPOCH stands for it when set, so that a rebuild can give the
recorded one. It says which snapshot of Debian's archive still serves the
recorded versions.

A record is read in bounded steps before anything parses it: at most
MAX_BYTES, lines of printable ASCII of at most MAX_LINE characters with CRLF
ends; then field by field, each in its one form; then it must be the text
that its values make, byte for byte.
"""
import calendar
import contextlib
import hashlib
import logging
import os
import re
import signal
import time

from debian import deb822
from debian.debian_support import Version

from machinery import facts, setup, steps

# A relation it cannot parse is a refusal here, not a warning on stderr.
logging.getLogger("debian.deb822").setLevel(logging.ERROR)

ARCHITECTURES = ("amd64",)
# A genuine record is about 5 KiB of lines under 100 characters.
MAX_BYTES = 64 * 1024
MAX_LINE = 200
# Character classes and fixed counts only: no pattern here can backtrack.
PACKAGE_NAME = re.compile(r"[a-z0-9][a-z0-9+.-]+")
# Debian policy's version: [epoch:]upstream[-revision], upstream from a digit.
DEBIAN_VERSION = re.compile(r"(?:[0-9]+:)?[0-9][A-Za-z0-9.+~-]*")
COMMIT = re.compile(r"[0-9a-f]{40}")
SHA256 = re.compile(r"[0-9a-f]{64}")
SIZE = re.compile(r"[1-9][0-9]{0,6}")
ORIGIN = re.compile(r"[A-Za-z0-9._-]{1,64}")
# dpkg-genbuildinfo's date, in English whatever the locale.
WEEKDAYS = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


class RecordError(Exception):
    """The record is not of the one form it may have."""


def distributions():
    """The project's Debian distributions, by codename."""
    return facts.codenames()


def is_debian_version(text):
    if not DEBIAN_VERSION.fullmatch(text):
        return False
    try:
        Version(text)
    except ValueError:
        return False
    return True


def date_text(seconds):
    """SECONDS since the epoch as Build-Date gives them: 'Thu, 25 Dec 2026 06:13:00 +0000'."""
    t = time.gmtime(seconds)
    return (f"{WEEKDAYS[t.tm_wday]}, {t.tm_mday:02d} {MONTHS[t.tm_mon - 1]} {t.tm_year:04d} "
            f"{t.tm_hour:02d}:{t.tm_min:02d}:{t.tm_sec:02d} +0000")


def date_seconds(text):
    """The seconds of a Build-Date in the one form date_text() writes; None for any other text."""
    parts = text.split(" ")
    if len(parts) != 6 or parts[5] != "+0000" or parts[2] not in MONTHS:
        return None
    clock = parts[4].split(":")
    numbers = [parts[1], parts[3], *clock]
    if len(clock) != 3 or not all(n.isascii() and n.isdigit() and len(n) == w for n, w in zip(numbers, (2, 4, 2, 2, 2))):
        return None
    day, year, hour, minute, second = (int(n) for n in numbers)
    try:
        seconds = calendar.timegm((year, MONTHS.index(parts[2]) + 1, day, hour, minute, second))
    except (ValueError, OverflowError):
        return None
    return seconds if seconds >= 0 and date_text(seconds) == text else None


def build_seconds():
    """The build's time: SOURCE_DATE_EPOCH when set, else now."""
    given = os.environ.get("SOURCE_DATE_EPOCH", "")
    if given:
        if not (given.isascii() and given.isdigit() and len(given) <= 12):
            raise ValueError(f"SOURCE_DATE_EPOCH is {given[:40]!r}, not a count of seconds")
        return int(given)
    return int(time.time())


def build_packages(build, top=facts.TOP):
    """The packages of the Windows build named BUILD: those of every Windows
    build and its own, from the one table of the tree at TOP."""
    return facts.packages("windows", build, top=top)


def installed_packages():
    """{name: (version, provides, relations)} of the packages installed here
    for this machine's architecture (or all), read from dpkg's status file
    (the real one: a record is never made from a test's fake)."""
    listed = setup.entries(setup.STATUS) or []
    native = setup.native_architecture(listed)
    found = {}
    for fields in listed:
        if fields.get("Status") != "install ok installed" or fields.get("Architecture") not in (native, "all"):
            continue
        provided = [alternative["name"] for group in relations_of(fields.get("Provides", "")) for alternative in group]
        relations = ", ".join(fields[r] for r in ("Pre-Depends", "Depends") if fields.get(r))
        found[fields["Package"]] = (fields.get("Version", ""), provided, relations_of(relations))
    return found


def relations_of(text):
    """deb822's parse of a relation field of dpkg's own database; nothing
    for an empty one (which deb822 would warn of)."""
    return deb822.PkgRelation.parse_relations(text) if text.strip() else []


def closure(wanted, installed):
    """[(name, version)] of the packages WANTED and everything they depend on (Depends and
    Pre-Depends; every installed alternative, and the installed providers of
    a virtual package), as dpkg-genbuildinfo records Installed-Build-Depends."""
    providers = {}
    for name, (_, provided, _) in installed.items():
        for virtual in provided:
            providers.setdefault(virtual, []).append(name)
    seen, queue = set(), [w for w in wanted if w in installed]
    while queue:
        name = queue.pop()
        if name in seen:
            continue
        seen.add(name)
        for group in installed[name][2]:
            for alternative in group:
                wanted = alternative["name"]
                # A virtual package: each installed provider, as any may be the one used.
                for candidate in [wanted] if wanted in installed else providers.get(wanted, []):
                    if candidate not in seen:
                        queue.append(candidate)
    return sorted((name, installed[name][0]) for name in seen)


def entries(held, recorded, installed):
    """Of the closure HELD, the packages beyond RECORDED ({name: version})
    that a recorded one depends on directly: as an alternative, or as a
    provider of a virtual package. Removing them takes away what only they
    brought."""
    providers = {}
    for name, (_, provided, _) in installed.items():
        for virtual in provided:
            providers.setdefault(virtual, []).append(name)
    beyond = {name for name, _ in held if name not in recorded}
    found = set()
    for name, _ in held:
        if name not in recorded:
            continue
        for group in installed[name][2]:
            for alternative in group:
                wanted = alternative["name"]
                found.update(c for c in ([wanted] if wanted in installed else providers.get(wanted, []))
                             if c in beyond)
    return sorted(found)




@contextlib.contextmanager
def signals_held():
    """INT, TERM and HUP held back for the length of a with-block, and
    delivered when it ends: for C code that calls back into Python and
    prints what a callback raises, instead of raising it (python-apt's
    progress while it reads the package lists), and for the removal of a
    job's folder. A thread started inside holds them too; one started
    before (a Step's ticker) would take them, and its handler would run in
    the callback: hold them before such a step starts."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, steps.ENDING)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def package_lists():
    """python3-apt's Cache of this machine's (or this root's) package lists,
    read with the ending signals held; None when they cannot be read."""
    import apt
    with signals_held():
        try:
            return apt.Cache()
        except Exception:  # python3-apt raises SystemError and others on unreadable lists
            return None


def archive_names(cache, wanted):
    """(names, absent): the names that a record of the packages WANTED may
    hold, every package that the archive's lists (CACHE, python3-apt's) let
    them come to, through the Depends and Pre-Depends of every version they
    list, every alternative and every provider of a virtual package; and
    those of the names reached that the lists hold no package of (virtual
    ones, or packages the archive no longer has, below which nothing is
    known). The same rule wherever the check runs, on this machine or in a
    root. (None, None) when the lists know none of WANTED (no lists, or
    another distribution's)."""
    if not any(name in cache for name in wanted):
        return None, None
    names, absent, queue = set(), set(), list(wanted)
    while queue:
        name = queue.pop()
        if name in names:
            continue
        names.add(name)
        queue.extend(provider.name for provider in cache.get_providing_packages(name, candidate_only=False))
        if name not in cache:
            absent.add(name)
            continue
        for version in cache[name].versions:
            for dependency in version.get_dependencies("Depends", "PreDepends"):
                queue.extend(alternative.name for alternative in dependency.or_dependencies)
    return names, absent


def judge_names(packages, names, absent):
    """What the archive's names say of the recorded PACKAGES: ("vanished",
    [name version...]) when recorded packages that the build comes to are
    gone from the lists (below them nothing can be judged); ("outside",
    [name...]) for recorded names that nothing comes to; else (None, [])."""
    vanished = [f"{name} {version}" for name, version in packages if name in absent]
    if vanished:
        return "vanished", vanished
    outside = [name for name, _ in packages if name not in names]
    return ("outside", outside) if outside else (None, [])


def this_machine():
    """(origin, distribution, architecture): 'Debian' and its codename and
    architecture, or /etc/os-release's ID and two empty strings."""
    values = {}
    try:
        with open("/etc/os-release") as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                values[key] = value.strip('"')
    except OSError:
        pass
    if values.get("ID") != "debian" or not values.get("VERSION_CODENAME"):
        return values.get("ID") or "unknown", "", ""
    return "Debian", values["VERSION_CODENAME"], setup.native_architecture(setup.entries(setup.STATUS))


def record_text(version, built_sha256, built_size, origin, date, distribution="", architecture="", commit="",
                changes=False, packages=()):
    """The record's text, LF line ends."""
    record = deb822.BuildInfo()
    record["Format"] = "1.0"
    record["Source"] = "velbrin"
    record["Version"] = version
    record["Checksums-Sha256"] = [{"sha256": built_sha256, "size": str(built_size), "name": "Velbrin.exe"}]
    record["Build-Origin"] = origin
    if origin == "Debian":
        record["Build-Architecture"] = architecture
    record["Build-Date"] = date
    if origin == "Debian":
        record["Build-Release"] = distribution
    if commit:
        record["Commit"] = commit
        record["Uncommitted-Changes"] = "yes" if changes else "no"
    if origin == "Debian":
        record["Installed-Build-Depends"] = "".join(f"\n {name} (= {v})," for name, v in packages).rstrip(",")
    return record.dump()


def crlf(text):
    return text.replace("\n", "\r\n").encode("ascii")


def record_for_build(version, built, build, commit="", changes=False, top=facts.TOP, seconds=None):
    """The bytes of Velbrin.buildinfo for BUILT (the unsigned Velbrin.exe)
    of the Windows build named BUILD of the tree at TOP, made here now: this
    machine's Debian distribution, architecture and the closure of that build's
    packages, and the build's time (SECONDS, else build_seconds())."""
    origin, distribution, architecture = this_machine()
    packages = closure(build_packages(build, top), installed_packages()) if origin == "Debian" else []
    seconds = build_seconds() if seconds is None else seconds
    return crlf(record_text(version, hashlib.sha256(built).hexdigest(), len(built), origin,
                            date_text(seconds), distribution, architecture, commit, changes, packages))


def shown(value, limit=60):
    """VALUE for a message: quoted, at most LIMIT characters, anything not
    printable escaped."""
    text = repr(value if isinstance(value, str) else str(value))
    return text if len(text) <= limit else text[:limit - 4] + "...'"


class Record:
    """A record read whole and checked field by field, then against the
    text that its values make: any other shape is a RecordError."""

    def __init__(self, data):
        if len(data) > MAX_BYTES:
            raise RecordError(f"it has {len(data)} bytes, more than the {MAX_BYTES} a record has")
        lines = data.split(b"\r\n")
        if lines[-1] != b"":
            raise RecordError("it does not end with a line end")
        for number, line in enumerate(lines[:-1], 1):
            if len(line) > MAX_LINE:
                raise RecordError(f"its line {number} has {len(line)} characters, more than the {MAX_LINE} "
                                  "a record's line has")
            if not all(0x20 <= byte <= 0x7E for byte in line):
                bad = next(byte for byte in line if not 0x20 <= byte <= 0x7E)
                what = "a CR or LF that ends no CRLF line" if bad in (0x0A, 0x0D) else f"the byte {bad:#04x}"
                raise RecordError(f"its line {number} holds {what}, not only printable ASCII "
                                  "(a record has CRLF line ends throughout)")
        text = data.decode("ascii").replace("\r\n", "\n")
        try:
            fields = deb822.BuildInfo(text)
        except Exception as e:  # deb822 raises what its parser meets
            raise RecordError(f"it is not a deb822 paragraph ({type(e).__name__})") from None

        def field(name, form, what):
            value = fields.get(name)
            if not isinstance(value, str) or not form(value):
                raise RecordError(f"its {name} is {shown(value)}, not {what}")
            return value

        field("Format", lambda v: v == "1.0", "1.0")
        field("Source", lambda v: v == "velbrin", "velbrin")
        self.version = field("Version", is_debian_version, "a Debian version")
        sums = fields.get("Checksums-Sha256")
        if not (isinstance(sums, list) and len(sums) == 1 and SHA256.fullmatch(sums[0].get("sha256", ""))
                and SIZE.fullmatch(sums[0].get("size", "")) and sums[0].get("name") == "Velbrin.exe"):
            raise RecordError("its Checksums-Sha256 is not one line of the unsigned Velbrin.exe's sum and size")
        self.built_sha256, self.built_size = sums[0]["sha256"], int(sums[0]["size"])
        self.origin = field("Build-Origin", ORIGIN.fullmatch, "a system's name")
        self.build_date = field("Build-Date", lambda v: date_seconds(v) is not None,
                                "a date in UTC as dpkg-genbuildinfo writes it (Thu, 25 Dec 2026 06:13:00 +0000)")
        self.build_seconds = date_seconds(self.build_date)
        self.distribution = self.architecture = self.commit = ""
        self.changes, self.packages = False, []
        if self.origin == "Debian":
            self.architecture = field("Build-Architecture", lambda v: v in ARCHITECTURES,
                                      "an architecture this verifier builds on (" + ", ".join(ARCHITECTURES) + ")")
            releases = distributions()
            self.distribution = field("Build-Release", lambda v: v in releases,
                                 "a Debian distribution this verifier knows (" + ", ".join(releases) + ")")
            self.packages = self._packages(fields)
        if "Commit" in fields or "Uncommitted-Changes" in fields:
            self.commit = field("Commit", COMMIT.fullmatch, "a commit of 40 lowercase hex digits")
            self.changes = field("Uncommitted-Changes", lambda v: v in ("yes", "no"), "yes or no") == "yes"
        again = record_text(self.version, self.built_sha256, self.built_size, self.origin, self.build_date,
                            self.distribution, self.architecture, self.commit, self.changes, self.packages)
        if again != text:
            line = next((i for i, (a, b) in enumerate(zip(text.split("\n"), again.split("\n")), 1) if a != b),
                        min(text.count("\n"), again.count("\n")) + 1)
            raise RecordError(f"it is not in the record's form from its line {line}")

    @staticmethod
    def _packages(fields):
        """The list's (name, version) pairs, each relation read by splitting
        on its spaces, in the one form 'NAME (= VERSION)'."""
        text = fields.get("Installed-Build-Depends")
        if not isinstance(text, str):
            raise RecordError("it has no Installed-Build-Depends")
        packages = []
        for relation in (part.strip() for part in text.split(",")):
            if "|" in relation:
                raise RecordError("its Installed-Build-Depends holds alternatives")
            words = relation.split()
            name = words[0] if words else ""
            if ":" in name and PACKAGE_NAME.fullmatch(name.partition(":")[0]):
                raise RecordError(f"its Installed-Build-Depends qualifies {name.partition(':')[0]}")
            if not (PACKAGE_NAME.fullmatch(name) and len(words) == 3 and words[1] == "(=" and words[2].endswith(")")):
                raise RecordError(f"its Installed-Build-Depends names {shown(relation)}, not a Debian package")
            version = words[2][:-1]
            if not is_debian_version(version):
                raise RecordError(f"its Installed-Build-Depends gives {name} {shown(version)}, "
                                  "not (= a Debian version)")
            if "~bpo" in version:
                # The chroot and this machine have the distribution, -updates and -security.
                raise RecordError(f"its Installed-Build-Depends gives {name} {version}, a backports "
                                  "version, which the recorded release's suites do not hold")
            if packages and name <= packages[-1][0]:
                raise RecordError(f"its Installed-Build-Depends lists {name} twice" if name == packages[-1][0]
                                  else f"its Installed-Build-Depends lists {name} after {packages[-1][0]}, "
                                  "out of order")
            packages.append((name, version))
        if not packages:
            raise RecordError("its Installed-Build-Depends lists no package")
        return packages

