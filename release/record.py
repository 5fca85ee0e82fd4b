"""Velbrin.buildinfo, the release zip's record of its build, in the fields of
Debian's .buildinfo, written and read with python3-debian's deb822 (run it
with /usr/bin/python3). CRLF line ends, for the Windows users who open it.

    Format: 1.0
    Source: velbrin
    Version: <Velbrin's version>
    Checksums-Sha256:
     <sha256> <size> Velbrin.exe           (the unsigned build)
    Build-Origin: Debian                   (else /etc/os-release's ID, and nothing below)
    Build-Architecture: amd64
    Build-Release: <codename>
    Commit: <40 hex>                       (both left out outside git)
    Uncommitted-Changes: yes|no
    Installed-Build-Depends:
     <package> (= <version>),              (the release build's packages of
     ...                                    scripts/deps.sh and all they depend on)

    python3 -m release.record write OUTPUT --version V --built EXE [--commit C --changes yes|no]
"""
import argparse
import hashlib
import logging
import re
import subprocess
import sys

from debian import deb822
from debian.debian_support import Version

from release import project

# A relation it cannot parse is a refusal here, not a warning on stderr.
logging.getLogger("debian.deb822").setLevel(logging.ERROR)

DEBIAN_RELEASES = project.debian_releases()
ARCHITECTURES = ("amd64",)
PACKAGE_NAME = re.compile(r"[a-z0-9][a-z0-9+.-]+")
# Debian policy's version: [epoch:]upstream[-revision], upstream from a digit.
DEBIAN_VERSION = re.compile(r"(?:[0-9]+:)?[0-9][A-Za-z0-9.+~-]*")
COMMIT = re.compile(r"[0-9a-f]{40}")
SHA256 = re.compile(r"[0-9a-f]{64}")


class RecordError(Exception):
    """The record is not of the one form it may have."""


def is_debian_version(text):
    if not DEBIAN_VERSION.fullmatch(text):
        return False
    try:
        Version(text)
    except ValueError:
        return False
    return True


def build_packages(build=None):
    """The packages of the Windows build BUILD (the release build of this
    tree's presets when not told): those of every Windows build and its own,
    from the project's one table."""
    if build is None:
        build = project.windows_builds(project.TOP)["VELBRIN_RELEASE_BUILD"]
    return project.packages("windows", build)


def installed_packages():
    """{name: (version, provides, relations)} of the packages installed here
    for this machine's architecture (or all), read from dpkg's database."""
    native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                            check=True).stdout.strip()
    fields = "${Package}\t${Architecture}\t${db:Status-Abbrev}\t${Version}\t${Provides}\t${Pre-Depends}\t${Depends}\n"
    listed = subprocess.run(["dpkg-query", "-W", "-f=" + fields], capture_output=True, text=True, check=True)
    found = {}
    for line in listed.stdout.splitlines():
        name, architecture, status, version, provides, pre_depends, depends = line.split("\t")
        if status.strip() != "ii" or architecture not in (native, "all"):
            continue
        provided = [alternative["name"] for group in relations_of(provides) for alternative in group]
        found[name] = (version, provided, relations_of(", ".join(r for r in (pre_depends, depends) if r)))
    return found


def relations_of(text):
    """deb822's parse of a relation field; nothing for an empty one (which
    deb822 would warn of)."""
    return deb822.PkgRelation.parse_relations(text) if text.strip() else []


def closure(roots, installed):
    """[(name, version)] of ROOTS and everything they depend on (Depends and
    Pre-Depends; every installed alternative, and the installed providers of
    a virtual package), as dpkg-genbuildinfo records Installed-Build-Depends."""
    providers = {}
    for name, (_, provided, _) in installed.items():
        for virtual in provided:
            providers.setdefault(virtual, []).append(name)
    seen, queue = set(), [r for r in roots if r in installed]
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


def this_machine():
    """(origin, release, architecture): 'Debian' and its codename and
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
    architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                  check=True).stdout.strip()
    return "Debian", values["VERSION_CODENAME"], architecture


def record_text(version, built_sha256, built_size, origin, release="", architecture="", commit="", changes=False,
                packages=()):
    """The record's text, LF line ends."""
    record = deb822.BuildInfo()
    record["Format"] = "1.0"
    record["Source"] = "velbrin"
    record["Version"] = version
    record["Checksums-Sha256"] = [{"sha256": built_sha256, "size": str(built_size), "name": "Velbrin.exe"}]
    record["Build-Origin"] = origin
    if origin == "Debian":
        record["Build-Architecture"] = architecture
        record["Build-Release"] = release
    if commit:
        record["Commit"] = commit
        record["Uncommitted-Changes"] = "yes" if changes else "no"
    if origin == "Debian":
        record["Installed-Build-Depends"] = "".join(f"\n {name} (= {v})," for name, v in packages).rstrip(",")
    return record.dump()


def crlf(text):
    return text.replace("\n", "\r\n").encode("ascii")


class Record:
    """A record read whole and checked field by field, then against the
    text that its values make: any other shape is a RecordError."""

    def __init__(self, data):
        if b"\n" in data.replace(b"\r\n", b"") or b"\r" in data.replace(b"\r\n", b""):
            raise RecordError("it does not have CRLF line ends throughout")
        try:
            text = data.decode("ascii").replace("\r\n", "\n")
        except UnicodeDecodeError as e:
            raise RecordError(f"it is not ASCII text (byte {e.start})") from None
        try:
            fields = deb822.BuildInfo(text)
        except Exception as e:  # deb822 raises what its parser meets
            raise RecordError(f"it is not a deb822 paragraph: {e}") from None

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
                and sums[0].get("size", "").isdigit() and sums[0].get("name") == "Velbrin.exe"):
            raise RecordError("its Checksums-Sha256 is not one line of the unsigned Velbrin.exe's sum and size")
        self.built_sha256, self.built_size = sums[0]["sha256"], int(sums[0]["size"])
        self.origin = field("Build-Origin", lambda v: re.fullmatch(r"[A-Za-z0-9._-]+", v), "a system's name")
        self.release = self.architecture = self.commit = ""
        self.changes, self.packages = False, []
        if self.origin == "Debian":
            self.architecture = field("Build-Architecture", lambda v: v in ARCHITECTURES,
                                      "an architecture this verifier builds on (" + ", ".join(ARCHITECTURES) + ")")
            self.release = field("Build-Release", lambda v: v in DEBIAN_RELEASES,
                                 "a Debian release this verifier knows (" + ", ".join(DEBIAN_RELEASES) + ")")
            self.packages = self._packages(fields)
        if "Commit" in fields or "Uncommitted-Changes" in fields:
            self.commit = field("Commit", COMMIT.fullmatch, "a commit of 40 lowercase hex digits")
            self.changes = field("Uncommitted-Changes", lambda v: v in ("yes", "no"), "yes or no") == "yes"
        again = record_text(self.version, self.built_sha256, self.built_size, self.origin, self.release,
                            self.architecture, self.commit, self.changes, self.packages)
        if again != text:
            line = next((i for i, (a, b) in enumerate(zip(text.split("\n"), again.split("\n")), 1) if a != b),
                        min(text.count("\n"), again.count("\n")) + 1)
            raise RecordError(f"it is not in the record's form from its line {line}")

    @staticmethod
    def _packages(fields):
        text = fields.get("Installed-Build-Depends")
        if not isinstance(text, str):
            raise RecordError("it has no Installed-Build-Depends")
        packages = []
        for group in deb822.PkgRelation.parse_relations(text):
            if not isinstance(group, list) or len(group) != 1 or not isinstance(group[0], dict):
                raise RecordError("its Installed-Build-Depends holds alternatives")
            relation = group[0]
            name, version = relation.get("name", ""), relation.get("version")
            if not PACKAGE_NAME.fullmatch(name or ""):
                raise RecordError(f"its Installed-Build-Depends names {shown(name)}, not a Debian package")
            if relation.get("archqual") or relation.get("arch") or relation.get("restrictions"):
                raise RecordError(f"its Installed-Build-Depends qualifies {name}")
            if not (isinstance(version, tuple) and version[0] == "=" and is_debian_version(version[1])):
                raise RecordError(f"its Installed-Build-Depends gives {name} {shown(version)}, "
                                  "not (= a Debian version)")
            if "~bpo" in version[1]:
                # The root and this machine have RELEASE, -updates and -security.
                raise RecordError(f"its Installed-Build-Depends gives {name} {version[1]}, a backports "
                                  "version, which the recorded release's suites do not hold")
            packages.append((name, version[1]))
        if not packages:
            raise RecordError("its Installed-Build-Depends lists no package")
        return packages


def shown(value):
    """VALUE for a message: quoted, at most 60 characters, control bytes escaped."""
    text = repr(value if isinstance(value, str) else str(value))
    return text if len(text) <= 60 else text[:57] + "...'"


def record_for_build(version, built, build, commit="", changes=False):
    """The bytes of Velbrin.buildinfo for BUILT (the unsigned Velbrin.exe)
    of the Windows build BUILD (its name), made here now: this machine's
    Debian release, architecture and the closure of that build's packages."""
    origin, release, architecture = this_machine()
    packages = closure(build_packages(build), installed_packages()) if origin == "Debian" else []
    return crlf(record_text(version, hashlib.sha256(built).hexdigest(), len(built), origin, release, architecture,
                            commit, changes, packages))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["write"])
    parser.add_argument("output")
    parser.add_argument("--version", required=True)
    parser.add_argument("--built", required=True, help="the unsigned build's Velbrin.exe")
    parser.add_argument("--commit", default="")
    parser.add_argument("--changes", choices=["yes", "no"], default="no")
    args = parser.parse_args(argv)
    with open(args.built, "rb") as f:
        built = f.read()
    data = record_for_build(args.version, built, None, args.commit, args.changes == "yes")
    with open(args.output, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
