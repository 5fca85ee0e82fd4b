"""The release check as the README runs it (bash scripts/verify-release.sh):
a genuine unsigned and signed zip, every hostile zip of the table (each
refused for its one fact, with one printable line, its folder gone and
nothing of the zip run), the caller's environment (git's variables of a
hook, a PATH without the compiler, a full TMPDIR, a file-size limit, a
clone that another user owns, in a long folder) and its mistakes, --help,
and Ctrl-C, TERM and HUP while it builds and while it reads the package
lists. No locale is set: the check depends on none.

The zips are made by the release command in clones of this tree; the
verdicts' words are the check's own, the facts in them (the release preset,
the bounds) the project's.
"""
import hashlib
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import warnings
import zipfile

import pytest

from release_helpers import (HOSTILE_SIGNER, HOSTILE_SUBJECT, RELEASE, SIGNER, SUMMED, TOP, ZIP_NAME,
                             checksum_fixed, clone_with_changes, code_byte_flipped, commit_time, committed_clone,
                             contents, padded_table, read, release, run, write, zip_of)
from machinery import environment, facts, record, signature, zipform
from throwaway_pki import ThrowawayPki

BUILD = re.escape(RELEASE.preset) + " build"  # as the check names it
SCRIPT = os.path.join("scripts", "verify-release.sh")
IS_ROOT = os.geteuid() == 0


@pytest.fixture(scope="module")
def signed_zip_folder(request):
    folder = request.config.getoption("--signed-zip")
    assert folder, "--signed-zip FOLDER: package_signed_zip's folder"
    path = os.path.join(os.path.abspath(folder), "out", ZIP_NAME)
    assert os.path.isfile(path), f"no {path}: package_signed_zip makes it"
    return os.path.abspath(folder)


def without_locale(env):
    """ENV with no locale at all: the check must not depend on one."""
    return {k: v for k, v in env.items() if k not in ("LANG", "LC_ALL", "LANGUAGE") and not k.startswith("LC_")}


def sums_of(files):
    return "".join(f"{hashlib.sha256(files[n]).hexdigest()}  {n}\r\n" for n in SUMMED).encode()


def make_zip(path, files, links=()):
    """A zip of FILES (name: bytes), deflated; the names in LINKS are
    symbolic links whose target is their data."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            entry = zipfile.ZipInfo(name)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 3  # Unix, so that unzip reads the mode
            entry.external_attr = (0o120777 if name in links else 0o100644) << 16
            z.writestr(entry, data)
    return path


def stored_zip(path, entries, comment=b""):
    """A zip of ENTRIES ([(name, bytes)], in that order, names repeated as
    given), stored with the release zip's attributes, and COMMENT."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.comment = comment
        for name, data in entries:
            entry = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            entry.create_system, entry.external_attr = 3, 0o100644 << 16
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # a duplicate name, on purpose
                z.writestr(entry, data)
    return path


def lying_size(path, name, size):
    """The zip at PATH with NAME's declared size (local and central) set to SIZE."""
    data = bytearray(read(path))
    with zipfile.ZipFile(path) as z:
        info, central = z.getinfo(name), z.start_dir
    struct.pack_into("<I", data, info.header_offset + 22, size)
    while True:
        central = data.index(b"PK\x01\x02", central)
        length = struct.unpack_from("<H", data, central + 28)[0]
        if bytes(data[central + 46:central + 46 + length]) == name.encode():
            struct.pack_into("<I", data, central + 24, size)
            break
        central += 4
    return write(path, data)


def in_session(session):
    """The live processes of SESSION, from /proc: (pid, command) each. A
    zombie has ended: it waits only for the subreaper above the test (the
    suite) to reap it."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == session and fields[0] != "Z":
            found.append((pid, stat[stat.index("(") + 1:stat.rindex(")")]))
    return found


def clone_state(clone):
    """What a check must leave as it was in the caller's clone: HEAD, the
    index, the refs, the config and the work tree's state."""
    git = os.path.join(clone, ".git")
    state = {name: read(os.path.join(git, name)) if os.path.exists(os.path.join(git, name)) else None
             for name in ("HEAD", "index", "config", "packed-refs")}
    state["refs"] = run(["git", "-C", clone, "for-each-ref", "--format=%(refname) %(objectname)"]).stdout
    state["status"] = run(["git", "-C", clone, "status", "--porcelain"]).stdout
    state["branch"] = run(["git", "-C", clone, "symbolic-ref", "-q", "HEAD"]).stdout
    return state


# Changes to a zip's files, the sums remade after each.

def flip_code_byte(files):
    files["Velbrin.exe"] = code_byte_flipped(files["Velbrin.exe"])


def padded_certificate(grow_entry):
    """A URL hidden in the certificate table (release_helpers.padded_table)."""
    def change(files):
        files["Velbrin.exe"] = padded_table(files["Velbrin.exe"], grow_entry)
    return change


def empty_signed_data(files):
    """'Lister' changed to another word, and a certificate table holding a
    SignedData with nothing in it."""
    exe = bytearray(files["Velbrin.exe"])
    label = "Lister".encode("utf-16-le")
    assert label in exe, "the build's Velbrin.exe holds \"Lister\""
    exe[exe.index(label):exe.index(label) + len(label)] = "Listen".encode("utf-16-le")
    content = b"\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02" + b"\xa0\x02\x30\x00"
    blob = b"\x30" + bytes([len(content)]) + content
    entry = struct.pack("<IHH", 8 + len(blob), 0x0200, 0x0002) + blob
    entry += bytes(-len(entry) % 8)
    struct.pack_into("<II", exe, signature.Image(bytes(exe)).security_at, len(exe), len(entry))
    files["Velbrin.exe"] = checksum_fixed(exe + entry)


def checksum_changed(files):
    exe = bytearray(files["Velbrin.exe"])
    exe[signature.Image(bytes(exe)).checksum_at] ^= 0x01
    files["Velbrin.exe"] = bytes(exe)


def readme_changed(files):
    """One byte of README.txt changed, in the text the zip's users read."""
    text = files["README.txt"]
    at = text.index(b"Velbrin.buildinfo")
    files["README.txt"] = text[:at] + b"W" + text[at + 1:]


def readme_names(commit):
    def change(files):
        readme = re.sub(rb"(?m)^( +)[0-9a-f]{40}(\r)$", rb"\1" + commit + rb"\2", files["README.txt"])
        assert readme != files["README.txt"], "README.txt of the unsigned zip names its commit"
        files["README.txt"] = readme
    return change


def buildinfo_field(pattern, replacement):
    def change(files):
        text = re.sub(pattern, replacement, files["Velbrin.buildinfo"], count=1, flags=re.M)
        assert text != files["Velbrin.buildinfo"], f"Velbrin.buildinfo has {pattern!r}"
        files["Velbrin.buildinfo"] = text
    return change


def cmake_version(version):
    return buildinfo_field(rb"^ cmake \(= [^)]+\)", b" cmake (= " + version + b")")


def commit_named(oid):
    return buildinfo_field(rb"^Commit: [0-9a-f]{40}", b"Commit: " + oid.encode())


def recorded_package(name, version):
    """The record with one more package, in its place and form."""
    def change(files):
        info = record.Record(files["Velbrin.buildinfo"])
        packages = sorted(info.packages + [(name, version)])
        files["Velbrin.buildinfo"] = record.crlf(record.record_text(
            info.version, info.built_sha256, info.built_size, info.origin, info.build_date, info.distribution,
            info.architecture, info.commit, info.changes, packages))
    return change


def left_in_build(files):
    """The exe changed, and every text of the zip made to agree with it."""
    flip_code_byte(files)
    info = record.Record(files["Velbrin.buildinfo"])
    files["Velbrin.buildinfo"] = record.crlf(record.record_text(
        info.version, hashlib.sha256(files["Velbrin.exe"]).hexdigest(), len(files["Velbrin.exe"]), info.origin,
        info.build_date, info.distribution, info.architecture, info.commit, info.changes, info.packages))


def record_lines(change):
    """The record with CHANGE applied to its list of lines (CRLF ends)."""
    def apply(files):
        lines = files["Velbrin.buildinfo"].split(b"\r\n")
        change(lines)
        files["Velbrin.buildinfo"] = b"\r\n".join(lines)
    return apply


def package_line(lines):
    return next(i for i, line in enumerate(lines) if line.startswith(b" cmake (= "))


def duplicated_package(lines):
    at = package_line(lines)
    lines.insert(at, lines[at])


def swapped_packages(lines):
    at = package_line(lines)
    lines[at - 1], lines[at] = lines[at], lines[at - 1]


def record_one_past(lines):
    """Spaces in a relation, so that the record is one byte past its bound."""
    at = package_line(lines)
    count = record.MAX_BYTES + 1 - len(b"\r\n".join(lines))
    lines[at] = lines[at].replace(b"(=", b" " * count + b"(=")


def line_one_past(lines):
    """Spaces in a relation, so that its line is one character past the bound."""
    at = package_line(lines)
    lines[at] = lines[at].replace(b"(=", b" " * (record.MAX_LINE + 1 - len(lines[at])) + b"(=")


def long_size(lines):
    """A size of as many digits as take its line one past the bound."""
    at = next(i for i, line in enumerate(lines) if line.endswith(b" Velbrin.exe"))
    digest = lines[at].split()[0]
    digits = record.MAX_LINE + 1 - len(b" " + digest + b"  Velbrin.exe")
    lines[at] = b" " + digest + b" " + b"1" * digits + b" Velbrin.exe"


class Kit:
    """What the table's rows check: the zips, the clones and the folders."""

    def __init__(self, work, signed_folder):
        self.work = work
        self.tmp = os.path.join(work, "tmp")
        os.makedirs(self.tmp)
        self.env = without_locale(dict(os.environ, TMPDIR=self.tmp))
        # What a zip's record would make a tool touch, were any of it run:
        # a short path, so that the record's line stays within its bound
        # wherever the test's folder is.
        self.pwned = os.path.join(tempfile.mkdtemp(prefix="velbrin-pwned."), "pwned")
        self.script = os.path.join(TOP, SCRIPT)

        clone = clone_with_changes(os.path.join(work, "zip-clone"))
        made = release(clone)
        assert made.returncode == 0, f"the unsigned zip of the release build\n{made.stderr}"
        self.unsigned = self.keep(zip_of(clone), "unsigned.zip")
        self.signed = os.path.join(signed_folder, "out", ZIP_NAME)
        self.seconds = commit_time(TOP)

        # A genuine zip signed by a certificate whose name a shell, CMake
        # and templates would read as their own: signed elsewhere, released.
        pki = ThrowawayPki(os.path.join(work, "hostile-pki"))
        copy = os.path.join(work, "hostile-signed.exe")
        signed = run(["osslsigncode", "sign", "-pkcs12", pki.pkcs12("hostile", HOSTILE_SUBJECT), "-readpass",
                      pki.password_file, "-h", "sha256", "-n", "Velbrin", "-in", RELEASE.program, "-out", copy])
        assert signed.returncode == 0, f"the build signed by a certificate of a hostile name: {signed.stderr}"
        made = release(clone, "--signed-program", copy)
        assert made.returncode == 0, f"its zip\n{made.stderr}"
        self.hostile = self.keep(zip_of(clone), "hostile.zip")

        # The caller's clone of the rows that set git's variables, and of the
        # record's other objects: clean, its commit holding this tree, with
        # an annotated tag; its own zip.
        self.committed = committed_clone(os.path.join(work, "committed-clone"))
        tagged = run(["git", "-C", self.committed, "-c", "user.name=Velbrin Test", "-c", "user.email=test@example.org",
                      "tag", "--annotate", "--message", "a tag", "velbrin-test-tag"])
        assert tagged.returncode == 0, tagged.stderr
        made = release(self.committed)
        assert made.returncode == 0, f"the committed clone's zip\n{made.stderr}"
        self.committed_zip = self.keep(zip_of(self.committed), "committed.zip")
        shutil.rmtree(os.path.join(self.committed, "build"))
        self.objects = {kind: run(["git", "-C", self.committed, "rev-parse", spec]).stdout.strip()
                        for kind, spec in (("tag", "velbrin-test-tag"), ("tree", "HEAD^{tree}"),
                                           ("blob", "HEAD:README.md"))}
        # A zip made with uncommitted changes, in a clone of that commit that has them.
        self.changed_clone = clone_with_changes(os.path.join(work, "changed-clone"), self.committed)
        with open(os.path.join(self.changed_clone, "docs", "tests.md"), "a") as f:
            f.write("\nAn uncommitted line.\n")
        made = release(self.changed_clone)
        assert made.returncode == 0, f"the zip with uncommitted changes\n{made.stderr}"
        self.changed_zip = self.keep(zip_of(self.changed_clone), "uncommitted-changes.zip")
        shutil.rmtree(os.path.join(self.changed_clone, "build"))

        # The changed exe left in the verifier's own release build folder,
        # with a zip of it whose every text agrees with it. That verifier is
        # a clone of its own: the tree's release folder is never written,
        # since other tests run its program meanwhile.
        self.own_clone = clone_with_changes(os.path.join(work, "own-clone"))
        self.left_zip = self.changed(self.unsigned, "left-in-build.zip", left_in_build)
        own_build = facts.presets(self.own_clone).release.program
        os.makedirs(os.path.dirname(own_build))
        write(own_build, contents(self.left_zip)["Velbrin.exe"])

        # A clone whose branches, tags and remotes are gone, so that no ref
        # holds the zip's commit; its tracked files as this tree has them.
        self.refless = clone_with_changes(os.path.join(work, "refless-clone"))
        run(["git", "-C", self.refless, "checkout", "--quiet", "--detach"])
        for ref in run(["git", "-C", self.refless, "for-each-ref", "--format=%(refname)"]).stdout.split():
            run(["git", "-C", self.refless, "update-ref", "-d", ref])

        # A clone owned by another user, which git does not trust (as root
        # only: only root can give a clone away).
        self.foreign = os.path.join(work, "foreign-clone")
        if IS_ROOT:
            shutil.copytree(self.refless, self.foreign, symlinks=True)
            chown_tree(self.foreign, 65534)

        # A module that cannot be imported, first on Debian's Python's path.
        self.broken = os.path.join(work, "broken-modules")
        os.makedirs(self.broken)
        write(os.path.join(self.broken, "pefile.py"), b"raise ImportError('pefile is missing here')\n")
        # A temporary folder whose path CMake would split at the semicolon,
        # in a folder of 200 characters, with a space and non-ASCII letters.
        self.split_tmp = os.path.join(long_folder(work), "tmp;split")
        os.makedirs(self.split_tmp)
        # A PATH without the release build's tools.
        self.hiding = hiding_path(os.path.join(work, "hiding-path"))
        # A TMPDIR that a full disk is mounted on, in a mount namespace of
        # the row's own (root's, or a plain user's with user namespaces).
        self.full = os.path.join(work, "full-tmp")
        os.makedirs(self.full)
        namespace = ["unshare", "--mount", "--propagation", "private"] + ([] if IS_ROOT else
                                                                        ["--user", "--map-root-user"])
        self.full_disk = namespace + ["sh", "-c", 'mount -t tmpfs -o size=1m velbrin-full "$1" || exit 125; '
                                      'head -c 2000000 /dev/zero >"$1/fill" 2>/dev/null; shift; exec "$@"', "sh",
                                      self.full]
        self.can_fill = run([*self.full_disk, "true"]).returncode == 0

    def keep(self, path, name):
        return shutil.copy(path, os.path.join(self.work, name))

    def changed(self, zip_path, name, change, seconds=None):
        """The zip NAME of ZIP_PATH's files with CHANGE applied, in the
        release's own form, SHA256SUMS made to match them: only the change
        made can differ."""
        files = contents(zip_path)
        change(files)
        files["SHA256SUMS"] = sums_of(files)
        return write(os.path.join(self.work, name), zipform.zip_bytes(files, self.seconds if seconds is None
                                                                        else seconds))

    def genuine(self, name, entries=None, comment=b"", tail=b""):
        files = contents(self.unsigned)
        path = os.path.join(self.work, name)
        if entries is None:
            data = zipform.zip_bytes(files, self.seconds)
            return write(path, data[:-2] + struct.pack("<H", len(comment)) + comment + tail)
        return stored_zip(path, [(n, files[n]) for n in entries], comment)

    def edited(self, name, edit):
        """The unsigned zip's files, EDIT applied to the dict, zipped as they are."""
        files = contents(self.unsigned)
        edit(files)
        return write(os.path.join(self.work, name), zipform.zip_bytes(files, self.seconds))


def chown_tree(folder, uid):
    for directory, folders, names in os.walk(folder):
        for name in folders + names:
            os.lchown(os.path.join(directory, name), uid, uid)
    os.lchown(folder, uid, uid)


def long_folder(parent):
    """A folder of 200 characters, with a space and non-ASCII letters."""
    stem = os.path.join(parent, "dossier à vérifier ü ")
    path = stem + "x" * (200 - len(stem))
    os.makedirs(path)
    return path


def hiding_path(folder):
    """A folder of links to every program of the standard PATH but those of
    the release build (compiler, CMake, make): a PATH that hides them."""
    hidden = {tool for tool, kind in facts.tools("windows", RELEASE.toolchain) if kind == "program"} - {"python3"}
    os.makedirs(folder)
    for directory in environment.STANDARD_PATH.split(":"):
        if not os.path.isdir(directory):
            continue
        for name in os.listdir(directory):
            target = os.path.join(folder, name)
            if name not in hidden and not os.path.lexists(target):
                os.symlink(os.path.join(directory, name), target)
    return folder


@pytest.fixture(scope="module")
def kit(tmp_path_factory, signed_zip_folder):
    made = Kit(str(tmp_path_factory.mktemp("verify-release")), signed_zip_folder)
    yield made
    shutil.rmtree(os.path.dirname(made.pwned), ignore_errors=True)


# Where the tree has uncommitted changes, as while it is worked on.
DIRTY = r"( \(the zip was built from that commit with uncommitted changes\))?"
OF = r"commit [0-9a-f]{12}( with this clone's uncommitted changes)?"
# A MATCH names the whole commit and the branches or tags that hold it.
OF_WHOLE = (r"commit [0-9a-f]{40} \((held by [^()]+|which no branch or tag of this clone holds)\)"
            r"( with this clone's uncommitted changes)?")
FORM = r"^NO MATCH: the zip is not in a release zip's form \(.*\): "
RECORD = r"^NO MATCH: Velbrin\.buildinfo is not a record this verifier reads: "
HERE = r"built with this machine's packages, the recorded ones \(Debian \w+, amd64\)"
MATCH_UNSIGNED = r"^MATCH: every byte of the zip is what the " + BUILD + " of " + OF_WHOLE + " makes, " + HERE \
    + "; unsigned$"
LIMIT = r"under a file-size limit of 16 KiB \(ulimit -f\): run this again in a shell without it"
NO_SPACE = r"with no space left on the disk of .*full-tmp: free some space there, or set TMPDIR to a folder on " \
    r"another disk, then run this again$"
# A compiler, CMake, make and locale of the caller's own, none of which the build may take.
CALLERS_BUILD = {"CC": "/nonexistent/cc", "CXX": "/nonexistent/c++", "CFLAGS": "-DVELBRIN_CALLER",
                 "CXXFLAGS": "-DVELBRIN_CALLER", "LDFLAGS": "-Wl,--velbrin-caller", "CMAKE_GENERATOR": "Ninja",
                 "CMAKE_BUILD_PARALLEL_LEVEL": "1", "MAKEFLAGS": "--velbrin-caller", "LANG": "fr_FR.UTF-8",
                 "LC_ALL": "fr_FR.UTF-8"}


def git_variables(clone, relative=False):
    """git's variables as a hook has them for CLONE."""
    if relative:
        return {"GIT_DIR": ".git", "GIT_INDEX_FILE": ".git/index"}
    git = os.path.join(clone, ".git")
    return {"GIT_DIR": git, "GIT_INDEX_FILE": os.path.join(git, "index"), "GIT_WORK_TREE": clone,
            "GIT_PREFIX": "", "GIT_EXEC_PATH": "/usr/lib/git-core"}


# Each row: its name, the zip (made from the Kit), the exit status, what the
# verdict must say, and its options: another verifier (a clone's), its
# command line, environment, folder, temporary folder, a limit, a clone
# whose state it must leave as it was.
CASES = [
    ("unsigned zip", lambda k: k.unsigned, 0, MATCH_UNSIGNED),
    ("signed zip", lambda k: k.signed, 0,
     r"^MATCH: every byte of the zip is what the " + BUILD + " of " + OF_WHOLE + " makes, " + HERE + "; signed by "
     + re.escape(SIGNER) + r" \(certificate SHA-256 [0-9a-f]{64}\), timestamped \d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ "
     r"by .+ \(certificate SHA-256 [0-9a-f]{64}\); whether Windows trusts that certificate's root is for "
     r"Windows to say$"),
    ("one byte changed, sums remade", lambda k: k.changed(k.unsigned, "changed.zip", flip_code_byte), 1,
     r"^NO MATCH: Velbrin\.exe is not the " + BUILD + r" of " + OF + r": .*1 byte differs, at offset 0x420"
     + DIRTY + "$"),
    ("one byte changed in the signed exe, sums remade",
     lambda k: k.changed(k.signed, "changed-signed.zip", flip_code_byte), 1,
     r"^NO MATCH: Velbrin\.exe: .*(changed after it was signed|digest)"),
    ("35 bytes in the certificate table, its entry, size, checksum and sums fixed",
     lambda k: k.changed(k.signed, "padded-entry.zip", padded_certificate(True)), 1,
     r"^NO MATCH: Velbrin\.exe: .*certificate table"),
    ("35 bytes after the certificate entry, the table's size, checksum and sums fixed",
     lambda k: k.changed(k.signed, "padded-table.zip", padded_certificate(False)), 1,
     r"^NO MATCH: Velbrin\.exe: .*certificate table"),
    ("\"Lister\" changed and an empty SignedData, checksum and sums fixed",
     lambda k: k.changed(k.unsigned, "empty-signed-data.zip", empty_signed_data), 1, r"^NO MATCH: Velbrin\.exe"),
    ("the signed exe's checksum changed, sums remade", lambda k: k.changed(k.signed, "checksum.zip", checksum_changed),
     1, r"^NO MATCH: Velbrin\.exe\b.*(0xd8|checksum)"),
    ("README.txt changed, sums remade", lambda k: k.changed(k.unsigned, "readme.zip", readme_changed), 1,
     r"^NO MATCH: README\.txt is not what the " + BUILD + " of " + OF + r" makes: 1 byte differs, at offset "
     r"0x[0-9a-f]+$"),
    ("the signed zip's README.txt changed", lambda k: k.changed(k.signed, "readme-signed.zip", readme_changed), 1,
     r"^NO MATCH: README\.txt is not what the " + BUILD + " of " + OF + r" and its signature make: 1 byte differs"),
    ("the README naming another commit",
     lambda k: k.changed(k.unsigned, "other-commit.zip", readme_names(b"a" * 40)), 1,
     r"^NO MATCH: README\.txt is not what the " + BUILD + r" of .*: \d+ bytes differ, the first at offset 0x"),
    ("Velbrin.buildinfo naming a commit this clone lacks",
     lambda k: k.changed(k.unsigned, "unknown-commit.zip", commit_named("a" * 40)), 2,
     r"^CANNOT CHECK: the zip was built from commit a{40}, which this clone does not have: git fetch"),
    *[("Velbrin.buildinfo naming an annotated tag's object, not a commit's" if kind == "tag" else
       f"Velbrin.buildinfo naming a {kind}'s object, not a commit's",
       (lambda kind: lambda k: k.changed(k.committed_zip, f"commit-of-a-{kind}.zip", commit_named(k.objects[kind]),
                                         commit_time(k.committed)))(kind), 1,
       r"^NO MATCH: Velbrin\.buildinfo's Commit [0-9a-f]{40} is the id of a " + kind + r" in this clone, not of a "
       r"commit: the zip names no commit to rebuild$", {"verifier": "committed"}) for kind in ("tag", "tree", "blob")],
    ("Velbrin.buildinfo with another sum of the build",
     lambda k: k.changed(k.unsigned, "buildinfo-sum.zip",
                         buildinfo_field(rb"^ [0-9a-f](?=[0-9a-f]{63} \d+ Velbrin\.exe)", b" x")), 1,
     RECORD + "its Checksums-Sha256"),
    ("Velbrin.buildinfo with another size of the build",
     lambda k: k.changed(k.unsigned, "buildinfo-size.zip",
                         buildinfo_field(rb"(?<=[0-9a-f]{64} )\d+(?= Velbrin)", b"5121")), 1,
     r"^NO MATCH: Velbrin\.buildinfo is not what the " + BUILD + r" of .*: 1 byte differs, at offset 0x"),
    ("Velbrin.buildinfo recording a CMake that no archive serves",
     lambda k: k.changed(k.unsigned, "unserved.zip", cmake_version(b"3.25.1-0velbrin1")), 2,
     r"^CANNOT CHECK: the zip was built in Debian \w+ \(\w+\) with other packages than this machine's: "
     r"cmake 3\.25\.1-0velbrin1 \(here [^)]+\); .*--mirror URL names another archive"),
    ("a recorded version carrying an apt option",
     lambda k: k.changed(k.unsigned, "apt-option.zip", cmake_version(b"-oDPkg::Pre-Invoke::=touch "
                                                                     + k.pwned.encode())), 1,
     RECORD + r"its Installed-Build-Depends names 'cmake \(= -oDPkg"),
    ("a recorded version carrying a second word",
     lambda k: k.changed(k.unsigned, "second-word.zip", cmake_version(b"3.25.1-1 sl")), 1,
     RECORD + r"its Installed-Build-Depends names 'cmake \(= 3\.25\.1-1 sl\)'"),
    ("a commit that is an option of git",
     lambda k: k.changed(k.unsigned, "upload-pack.zip",
                         buildinfo_field(rb"^Commit: [0-9a-f]{40}", b"Commit: --upload-pack=touch " + k.pwned.encode())),
     1, RECORD + r"its Commit is '--upload-pack=.*', not a commit of 40 lowercase hex digits$"),
    ("a backports version", lambda k: k.changed(k.unsigned, "backports.zip", cmake_version(b"3.25.1-1~bpo12+1")), 1,
     RECORD + r"its Installed-Build-Depends gives cmake 3\.25\.1-1~bpo12\+1, a backports version"),
    ("an architecture-qualified package",
     lambda k: k.changed(k.unsigned, "qualified.zip", buildinfo_field(rb"^ cmake \(", b" cmake:amd64 (")), 1,
     RECORD + r"its Installed-Build-Depends qualifies cmake$"),
    ("a line that is no package",
     lambda k: k.changed(k.unsigned, "no-package.zip", buildinfo_field(rb"^ cmake \(", b" (= 1),\r\n cmake (")), 1,
     RECORD + r"its Installed-Build-Depends names"),
    ("a recorded package outside the build's packages and their dependencies",
     lambda k: k.changed(k.unsigned, "outside.zip", recorded_package("velbrin-not-a-dependency", "1.0-1")), 1,
     r"^NO MATCH: Velbrin\.buildinfo records the package velbrin-not-a-dependency, which is neither a package "
     r"of the release build nor one they depend on in Debian \w+$"),
    ("a distribution this verifier does not know",
     lambda k: k.changed(k.unsigned, "release.zip", buildinfo_field(rb"^Build-Release: \w+", b"Build-Release: sid")),
     1, RECORD + r"its Build-Release is 'sid', not a Debian distribution this verifier knows \("
     + re.escape(", ".join(facts.codenames())) + r"\)$"),
    ("a zip comment", lambda k: k.genuine("comment.zip", comment=b"hello"), 1,
     FORM + r"\d+ bytes differ, the first at offset 0x[0-9a-f]+; it has \d+ bytes, the other \d+$"),
    ("bytes after the end of the zip", lambda k: k.genuine("trailing.zip", tail=b"\0" * 16), 1,
     r"^NO MATCH: (.*is not a zip archive|the zip is not in a release zip's form)"),
    ("a duplicate entry", lambda k: k.genuine("duplicate.zip", entries=zipform.MEMBERS + ("Velbrin.exe",)), 1,
     r"^NO MATCH: the zip holds Velbrin\.exe 2 times; a release holds each of its files once$"),
    ("reordered entries", lambda k: k.genuine("reordered.zip", entries=sorted(zipform.MEMBERS)), 1, FORM),
    ("a member one byte past the bound",
     lambda k: make_zip(os.path.join(k.work, "inflating.zip"),
                        dict(contents(k.unsigned), **{"README.txt": bytes(zipform.MAX_MEMBER + 1)})), 1,
     rf"^NO MATCH: the zip's README\.txt declares {zipform.MAX_MEMBER + 1} bytes, more than a release's file holds "
     rf"\({zipform.MAX_MEMBER}\); it was not unpacked$"),
    ("a member whose declared size lies",
     lambda k: lying_size(make_zip(os.path.join(k.work, "lying-size.zip"),
                                   dict(contents(k.unsigned), **{"README.txt": bytes(zipform.MAX_MEMBER + 1)})),
                          "README.txt", len(contents(k.unsigned)["README.txt"])), 1,
     r"^NO MATCH: the zip's README\.txt (cannot be read|does not hold)"),
    ("a changed Velbrin[1].zip beside a genuine Velbrin1.zip", lambda k: beside(k), 1,
     r"^NO MATCH: README\.txt is not what the " + BUILD),
    ("a changed exe left in the verifier's own release build folder", lambda k: k.left_zip, 1,
     r"^NO MATCH: Velbrin\.exe is not the " + BUILD + r" of " + OF + r": .*0x420", {"verifier": "own_clone"}),
    ("SHA256SUMS with LF line ends",
     lambda k: k.edited("lf-sums.zip", lambda f: f.update({"SHA256SUMS": f["SHA256SUMS"].replace(b"\r\n", b"\n")})),
     1, r"^NO MATCH: SHA256SUMS is not what the " + BUILD + r" of .*: \d+ bytes differ, the first at offset 0x4c; "
     r"it has 239 bytes, the other 242$"),
    ("a wrong sum", lambda k: k.edited("wrong-sum.zip", lambda f: f.update(
        {"SHA256SUMS": f["SHA256SUMS"].replace(hashlib.sha256(f["Velbrin.exe"]).hexdigest().encode(), b"0" * 64)})),
     1, r"^NO MATCH: Velbrin\.exe does not match its sum in SHA256SUMS"),
    ("Velbrin.exe a link to the build's",
     lambda k: make_zip(os.path.join(k.work, "linked-exe.zip"),
                        dict(contents(k.unsigned), **{"Velbrin.exe": RELEASE.program.encode()}), links={"Velbrin.exe"}),
     1, r"^NO MATCH: the zip's Velbrin\.exe is not a plain file$"),
    ("a file that is not a zip", lambda k: write(os.path.join(k.work, "README.txt"), contents(k.unsigned)["README.txt"]),
     1, r"^NO MATCH: README\.txt is not a zip archive$"),
    ("a zip with another file",
     lambda k: make_zip(os.path.join(k.work, "extra-file.zip"), dict(contents(k.unsigned), **{"Velbrin.dll": b"MZ"})),
     1, r"^NO MATCH: the zip holds README\.txt SHA256SUMS Velbrin\.buildinfo Velbrin\.dll Velbrin\.exe;"),
    ("a zip without Velbrin.buildinfo", lambda k: without_buildinfo(k), 1,
     r"^NO MATCH: the zip holds README\.txt SHA256SUMS Velbrin\.exe; a release holds README\.txt, SHA256SUMS, "
     r"Velbrin\.buildinfo and Velbrin\.exe$"),
    ("a genuine zip whose signer's name a shell, CMake and templates would read as their own", lambda k: k.hostile, 0,
     r"^MATCH: every byte of the zip is what the " + BUILD + " of " + OF_WHOLE + " makes, " + HERE + "; signed by "
     + re.escape(HOSTILE_SIGNER) + r" \(certificate SHA-256 [0-9a-f]{64}\), no timestamp; whether Windows "
     r"trusts that certificate's root is for Windows to say$"),
    ("the signed zip with the unsigned one's README.txt, which says it is not signed",
     lambda k: k.changed(k.signed, "readme-says-unsigned.zip",
                         lambda files: files.update({"README.txt": contents(k.unsigned)["README.txt"]})), 1,
     r"^NO MATCH: README\.txt is not what the " + BUILD + " of " + OF + r" and its signature make: "),
    ("a package listed twice, refused before any chroot",
     lambda k: k.changed(k.unsigned, "twice.zip", record_lines(duplicated_package)), 1,
     RECORD + r"its Installed-Build-Depends lists cmake twice$"),
    ("packages out of order, refused before any chroot",
     lambda k: k.changed(k.unsigned, "out-of-order.zip", record_lines(swapped_packages)), 1,
     RECORD + r"its Installed-Build-Depends lists \S+ after cmake, out of order$"),
    ("a record one byte past its bound, of spaces in a relation",
     lambda k: k.changed(k.unsigned, "spaces.zip", record_lines(record_one_past)), 1,
     RECORD + rf"it has {record.MAX_BYTES + 1} bytes, more than the {record.MAX_BYTES} a record has$"),
    ("a line one character past its bound, of spaces in a relation",
     lambda k: k.changed(k.unsigned, "long-line.zip", record_lines(line_one_past)), 1,
     RECORD + rf"its line \d+ has {record.MAX_LINE + 1} characters, more than the {record.MAX_LINE} a record's line "
     "has$"),
    ("a size of digits one past the line's bound", lambda k: k.changed(k.unsigned, "long-size.zip",
                                                                      record_lines(long_size)), 1,
     RECORD + rf"its line \d+ has {record.MAX_LINE + 1} characters"),
    ("one entry past the bound, refused before their names are read", lambda k: many_entries(k), 1,
     rf"^NO MATCH: the zip holds {zipform.MAX_ENTRIES + 1} entries; a release holds 4 files: README\.txt, SHA256SUMS, "
     r"Velbrin\.buildinfo, Velbrin\.exe$"),
    ("the unsigned zip from a clone where no branch or tag holds its commit", lambda k: k.unsigned, 0,
     r"^MATCH: every byte of the zip is what the " + BUILD + r" of commit [0-9a-f]{40} \(which no branch or tag "
     r"of this clone holds\)", {"verifier": "refless"}),
    ("the unsigned zip, Debian's Python lacking pefile", lambda k: k.unsigned, 2,
     r"^CANNOT CHECK: Debian's Python or this machine lacks pefile, which the check needs: as root, apt-get "
     r"update && apt-get install python3-pefile; then run this again$",
     {"python": True, "env": lambda k: {"PYTHONPATH": k.broken + os.pathsep + TOP}}),
    ("a changed zip, Debian's Python lacking pefile: the same answer, no verdict on the zip",
     lambda k: k.changed(k.unsigned, "changed-no-pefile.zip", flip_code_byte), 2, r"^CANNOT CHECK: .* lacks pefile",
     {"python": True, "env": lambda k: {"PYTHONPATH": k.broken + os.pathsep + TOP}}),
    ("the unsigned zip from a clone that another user owns", lambda k: k.unsigned, 2,
     r"^CANNOT CHECK: git does not trust this clone \(.*foreign-clone\), which another user owns: git config "
     r"--global --add safe\.directory '?.*foreign-clone'?, then run this again$",
     {"verifier": "foreign", "root": True}),
    ("the unsigned zip with a TMPDIR of 200 characters that holds a semicolon", lambda k: k.unsigned, 2,
     r"^CANNOT CHECK: the temporary folder .*/tmp;split/velbrin-verify\.\w+ holds a character that CMake or make "
     r"would take for more than one path: set TMPDIR to a folder whose path has none",
     {"tmp": lambda k: k.split_tmp, "beside": True}),
    # The caller's environment: none of it changes the verdict, nor the clone.
    ("git's variables of a hook (GIT_DIR, GIT_INDEX_FILE, GIT_WORK_TREE), the clone left as it was",
     lambda k: k.committed_zip, 0, MATCH_UNSIGNED,
     {"verifier": "committed", "env": lambda k: git_variables(k.committed), "state": "committed"}),
    ("GIT_DIR and GIT_INDEX_FILE relative, run from the clone's top, as git runs a hook",
     lambda k: k.committed_zip, 0, MATCH_UNSIGNED,
     {"verifier": "committed", "env": lambda k: git_variables(k.committed, relative=True), "cwd": "committed",
      "state": "committed"}),
    ("git's variables for another repository, object store, config and namespace",
     lambda k: k.committed_zip, 0, MATCH_UNSIGNED,
     {"verifier": "committed", "state": "committed", "env": lambda k: {
         "GIT_DIR": k.refless + "/.git", "GIT_OBJECT_DIRECTORY": k.work, "GIT_COMMON_DIR": k.refless + "/.git",
         "GIT_NAMESPACE": "velbrin-test", "GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "core.worktree",
         "GIT_CONFIG_VALUE_0": k.work, "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_TEMPLATE_DIR": k.broken}}),
    ("a PATH without the release build's tools, and the caller's compiler, CMake, make and locale variables",
     lambda k: k.unsigned, 0, MATCH_UNSIGNED, {"env": lambda k: dict(CALLERS_BUILD, PATH=k.hiding)}),
    ("a TMPDIR on a full disk", lambda k: k.unsigned, 2, r"^CANNOT CHECK: .*" + NO_SPACE,
     {"tmp": lambda k: k.full, "full": True}),
    ("a file-size limit", lambda k: k.unsigned, 2, r"^CANNOT CHECK: .*" + LIMIT, {"file_size": 16 << 10}),
    ("a zip made with uncommitted changes, in a clean clone of its commit", lambda k: k.changed_zip, 2,
     r"^CANNOT CHECK: the zip was built from commit [0-9a-f]{12} with uncommitted changes, which only the tree they "
     r"were made in holds: this clone has none; run this in that tree$", {"verifier": "committed"}),
    ("the same zip in the tree it was made in", lambda k: k.changed_zip, 0,
     r"^MATCH: every byte of the zip is what the " + BUILD + r" of commit [0-9a-f]{40} \(held by [^()]+\) with this "
     r"clone's uncommitted changes makes, " + HERE + "; unsigned$", {"verifier": "changed_clone"}),
]


def beside(k):
    """A changed zip whose name is a pattern that the genuine one's matches."""
    folder = os.path.join(k.work, "beside")
    os.makedirs(folder, exist_ok=True)
    shutil.copy(k.unsigned, os.path.join(folder, "Velbrin1.zip"))
    return shutil.copy(k.changed(k.unsigned, "readme-beside.zip", readme_changed), os.path.join(folder, "Velbrin[1].zip"))


def without_buildinfo(k):
    older = contents(k.unsigned)
    del older["Velbrin.buildinfo"]
    older["SHA256SUMS"] = "".join(f"{hashlib.sha256(older[n]).hexdigest()}  {n}\r\n"
                                  for n in ("README.txt", "Velbrin.exe")).encode()
    return make_zip(os.path.join(k.work, "no-buildinfo.zip"), older)


def many_entries(k):
    path = os.path.join(k.work, "many-entries.zip")
    with zipfile.ZipFile(path, "w") as z:
        for i in range(zipform.MAX_ENTRIES + 1):
            z.writestr(f"{i:x}", b"")
    return path


def verifier_of(k, which):
    return {"committed": k.committed, "own_clone": k.own_clone, "refless": k.refless, "foreign": k.foreign,
            "changed_clone": k.changed_clone}[which]


@pytest.mark.parametrize("name, zip_of_kit, code, verdict, options",
                         [(*row[:4], row[4] if len(row) > 4 else {}) for row in CASES], ids=[row[0] for row in CASES])
def test_verdict(kit, name, zip_of_kit, code, verdict, options):
    if options.get("root") and not IS_ROOT:
        pytest.skip("only root can give a clone to another user")
    if options.get("full") and not kit.can_fill:
        pytest.skip("no mount namespace here (unshare --mount) for a full disk")
    zip_path = zip_of_kit(kit)
    tree = verifier_of(kit, options["verifier"]) if "verifier" in options else TOP
    if options.get("python"):
        command = [sys.executable, "-P", "-s", "-m", "machinery.check", "--"]
    else:
        command = ["bash", os.path.join(tree, SCRIPT)]
    env = dict(kit.env, **options.get("env", lambda k: {})(kit))
    tmp = options.get("tmp", lambda k: kit.tmp)(kit)
    env["TMPDIR"] = tmp
    if options.get("full"):
        command = kit.full_disk + command
    limit = options.get("file_size")
    watched = verifier_of(kit, options["state"]) if "state" in options else None
    before = clone_state(watched) if watched else None
    started = time.monotonic()
    result = subprocess.run([*command, zip_path], capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL,
                            cwd=verifier_of(kit, options["cwd"]) if "cwd" in options else None, timeout=1800,
                            preexec_fn=(lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
                            if limit else None)
    seconds = time.monotonic() - started
    lines = result.stdout.splitlines()
    print(f"     {lines[0] if lines else ''}  [{seconds:.1f} s]")
    assert result.returncode == code and len(lines) == 1 and re.search(verdict, lines[0]), \
        f"{name}: exit {code}, one verdict; exit {result.returncode}:\n{result.stdout}{result.stderr[-3000:]}"
    assert all(line.isprintable() for line in lines) and (code != 1 or len(lines[0]) <= 220), \
        f"{name}: the verdict is one printable line" + (", at most 220 characters" if code == 1 else "")
    for folder in {kit.tmp, tmp}:
        assert not os.listdir(folder), f"{name}: its temporary folder is gone: {', '.join(os.listdir(folder))}"
    assert not os.path.exists(kit.pwned), f"{name}: nothing from the zip ran"
    if options.get("beside"):
        parent = os.path.dirname(tmp)
        assert sorted(os.listdir(parent)) == [os.path.basename(tmp)], \
            f"{name}: nothing was written beside the TMPDIR: {os.listdir(parent)}"
    if watched:
        after = clone_state(watched)
        assert after == before, f"{name}: the clone's HEAD, index, refs, config and files are as they were: " \
            + ", ".join(k for k in before if before[k] != after[k])


# The mend that a CANNOT CHECK prints, run as printed, and the check again.

@pytest.mark.parametrize("checker", ["root", "a plain user"])
def test_trust_mend(tmp_path, kit, checker):
    """A clone of another user's, in a folder of 200 characters with a space
    and non-ASCII letters: the line names it whole, and its one command,
    run as printed in a shell, makes the check go on to MATCH."""
    if not IS_ROOT:
        pytest.skip("only root can give a clone to another user, or check as one")
    # A folder that a plain user may walk through, outside pytest's own.
    shared = tempfile.mkdtemp(prefix="velbrin-trust.")
    try:
        os.chmod(shared, 0o755)
        clone = os.path.join(long_folder(shared), "clone")
        cloned = run(["git", "clone", "--quiet", "--no-hardlinks", "--", kit.committed, clone])
        assert cloned.returncode == 0, cloned.stderr
        home, tmp = os.path.join(shared, "home"), os.path.join(shared, "tmp")
        os.makedirs(home)
        os.makedirs(tmp)
        zip_path = shutil.copy(kit.committed_zip, os.path.join(shared, ZIP_NAME))
        for path in (zip_path, shared):
            os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
        if checker == "root":
            chown_tree(clone, 65534)
            as_user = []
        else:
            for path in (home, tmp):
                os.chown(path, 65534, 65534)
            as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        env = dict(kit.env, HOME=home, TMPDIR=tmp)
        check = [*as_user, "bash", os.path.join(clone, SCRIPT), zip_path]
        first = subprocess.run(check, capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=600)
        found = re.fullmatch(r"CANNOT CHECK: git does not trust this clone \((.*)\), which another user owns: "
                             r"(git config --global --add safe\.directory .*), then run this again\n", first.stdout)
        assert first.returncode == 2 and found and found.group(1) == os.path.realpath(clone), \
            f"the clone's whole path and the mend, in one line:\n{first.stdout}{first.stderr[-2000:]}"
        mended = subprocess.run([*as_user, "bash", "-c", found.group(2)], capture_output=True, text=True, env=env)
        assert mended.returncode == 0, f"the mend runs as printed: {found.group(2)}\n{mended.stderr}"
        again = subprocess.run(check, capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=600)
        assert again.returncode == 0 and re.fullmatch(MATCH_UNSIGNED[:-1] + r"\n", again.stdout), \
            f"after the mend, one MATCH:\n{again.stdout}{again.stderr[-3000:]}"
        assert not os.listdir(tmp), "its temporary folder is gone"
    finally:
        shutil.rmtree(shared, ignore_errors=True)


def test_install_mend(monkeypatch, capsys):
    """Not root and no sudo: the one command, as root, that installs what is
    missing on a fresh Debian (its lists updated first), and no verdict on
    the zip."""
    from machinery import check, setup
    monkeypatch.setattr(setup, "missing", lambda packages, status=setup.STATUS: ["python3-pefile"])
    monkeypatch.setattr(os, "geteuid", lambda: 1000)
    real_which = shutil.which
    monkeypatch.setattr(shutil, "which", lambda name, *a, **k: None if name == "sudo" else real_which(name, *a, **k))
    code = check.main([os.path.join(TOP, "README.md")])
    out = capsys.readouterr().out
    mend = facts.install_line(["python3-pefile"])
    assert code == 2 and out.startswith("CANNOT CHECK: ") and out.count("\n") == 1 and "as root" in out.lower() \
        and out.endswith(" " + mend + "\n") and "\\n" not in out, \
        f"one line that ends with the command, as printed: {mend}\n{out}"


# The caller's mistakes: a usage line on stderr, exit 64, no verdict.

def unix_socket(path):
    """A socket at PATH, bound from its folder: a socket's address holds 108
    bytes, fewer than the test's folder may have."""
    server = socket.socket(socket.AF_UNIX)
    here = os.getcwd()
    os.chdir(os.path.dirname(path))
    try:
        server.bind(os.path.basename(path))
    finally:
        os.chdir(here)
    return path


USAGE_ERRORS = [
    ("no zip", lambda k: [], "no zip given"),
    ("two zips", lambda k: [k.unsigned, k.unsigned], "one zip at a time"),
    ("two zips after --", lambda k: ["--", k.unsigned, k.unsigned], "one zip at a time"),
    ("a folder", lambda k: [k.work], "is a folder, not a zip"),
    ("a FIFO", lambda k: [fifo(k)], "is a FIFO, not a zip"),
    ("a device", lambda k: ["/dev/null"], "is a device, not a zip"),
    ("a socket", lambda k: [unix_socket(os.path.join(k.work, "a-socket"))], "is a socket, not a zip"),
    ("a missing file", lambda k: [os.path.join(k.work, "missing.zip")], "no such file"),
    ("an unknown option", lambda k: ["--mirrors", k.unsigned], "unknown option --mirrors"),
    ("a mirror that is no URL", lambda k: ["--mirror", "ftp.example.org", k.unsigned], "--mirror takes an"),
    ("a mirror without its URL", lambda k: ["--security-mirror"], "--security-mirror needs an archive's URL"),
]


def fifo(k):
    path = os.path.join(k.work, "a-fifo")
    if not os.path.exists(path):
        os.mkfifo(path)
    return path


@pytest.mark.parametrize("name, arguments, said", USAGE_ERRORS, ids=[row[0] for row in USAGE_ERRORS])
def test_usage(kit, name, arguments, said):
    result = run(["bash", kit.script, *arguments(kit)], env=kit.env, timeout=30)
    assert result.returncode == 64 and not result.stdout and said in result.stderr \
        and "usage: bash scripts/verify-release.sh" in result.stderr, \
        f"{name}: exit 64, no verdict, the usage and why on stderr; exit {result.returncode}: " \
        f"{result.stdout}{result.stderr}"


def test_help(kit):
    helped = run(["bash", kit.script, "--help"], env=kit.env, timeout=30)
    assert helped.returncode == 0 and all(word in helped.stdout for word in (
        "usage: bash scripts/verify-release.sh", "MATCH", "NO MATCH", "CANNOT CHECK", "exit 0", "exit 1", "exit 2",
        "64", "Example", "docs/release-check.md")), \
        f"--help: the usage, the three verdicts and their statuses, the usage status, an example, the doc; exit 0\n" \
        f"{helped.stdout}"


# Stopped: Ctrl-C (SIGINT to the whole process group, as a terminal sends
# it), a TERM and a HUP to the check alone, while it builds and while it
# reads the package lists (python-apt's C code, which calls back into
# Python): the signal's status, no verdict, nothing left.

BUILDING = {"cmake", "make", "gmake", "cc1plus", "g++", "ld", "as"}
STOPS = [
    ("Ctrl-C while it builds", signal.SIGINT, True, "build"),
    ("a TERM while it builds", signal.SIGTERM, False, "build"),
    ("Ctrl-C while it reads the package lists", signal.SIGINT, True, "lists"),
    ("a TERM while it reads the package lists", signal.SIGTERM, False, "lists"),
    ("a HUP while it reads the package lists", signal.SIGHUP, False, "lists"),
]


@pytest.mark.parametrize("what, sent, to_group, when", STOPS, ids=[row[0] for row in STOPS])
def test_stopped(kit, what, sent, to_group, when):
    check = subprocess.Popen(["bash", kit.script, kit.unsigned], env=kit.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    said = b""
    try:
        if when == "lists":
            # Its own line before it opens them.
            while b"reading this machine's package lists...\n" not in said:
                line = check.stderr.readline()
                if not line:
                    break
                said += line
            reached = b"reading this machine's package lists...\n" in said
            # Well inside: python-apt takes about a second to read them,
            # while the step's own thread runs beside.
            time.sleep(0.3)
        else:
            # Only a bound on a hang: on a loaded machine the steps before the
            # build take a minute.
            deadline = time.monotonic() + 600
            reached = False
            while time.monotonic() < deadline and check.poll() is None and not reached:
                reached = any(command in BUILDING for _, command in in_session(check.pid))
                time.sleep(0.005)
        assert reached and len(os.listdir(kit.tmp)) == 1, f"{what}: the check is under way, its folder made"
        stopped_at = time.monotonic()
        if to_group:
            os.killpg(check.pid, sent)
        else:
            os.kill(check.pid, sent)
        out, err = check.communicate(timeout=60)
    except BaseException:
        os.killpg(check.pid, signal.SIGKILL)
        check.wait()
        raise
    print(f"     stopped {time.monotonic() - stopped_at:.1f} s after {what}")
    output = said + err
    assert check.returncode == 128 + sent and not out, \
        f"{what} stops it with exit {128 + sent} and no verdict: exit {check.returncode}: {out!r}\n{output[-2000:]!r}"
    assert b"Traceback" not in output, f"{what}: no traceback\n{output[-2000:]!r}"
    assert not os.listdir(kit.tmp), f"{what}: its temporary folder is gone: {', '.join(os.listdir(kit.tmp))}"
    time.sleep(0.5)
    left = in_session(check.pid)
    assert not left, f"{what}: nothing it started is left in its session: {left}"
