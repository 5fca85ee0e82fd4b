"""What the release's tests share: clones of this tree to make zips in, the
release command run in one, a throwaway signer, and the one check of a
zip's files and text.

Every fact comes from the project: the version, the release preset, its
folder and the zip's name from machinery.facts; what README.txt says from
the templates in docs/windows-readme; the signature's facts from
machinery.signature. No tool's wording is read, only exit statuses.
"""
import hashlib
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import zipfile

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, TOP)
from machinery import check, facts, record, signature, texts, zipform  # noqa: E402
from throwaway_pki import ThrowawayPki  # noqa: E402

RELEASE = facts.presets(TOP).release
ZIP_NAME = facts.zip_name(TOP)
VERSION = facts.version(TOP)
RELEASE_FILES = sorted(zipform.MEMBERS)
SUMMED = ["README.txt", "Velbrin.buildinfo", "Velbrin.exe"]
# The subject as openssl makes it, and the signer's name as the project
# writes it everywhere (README.txt, verdicts, messages).
SIGNER_SUBJECT = "/CN=Velbrin Test Signer/O=Éditions Velbrin Test"
SIGNER = "CN=Velbrin Test Signer, O=Éditions Velbrin Test"
# A signer's name is data, whatever a shell, CMake or a template would make
# of it: quotes, a list separator, a variable and a placeholder, a
# backslash (which the name's text doubles), non-ASCII, and an end that
# CMake's if() takes for "not found".
HOSTILE_SUBJECT = '/CN=Velbrin "Test"; ${HOME} @VELBRIN_COMMIT@ \\\\ Éditions-NOTFOUND'
HOSTILE_SIGNER = 'CN=Velbrin "Test"; ${HOME} @VELBRIN_COMMIT@ \\\\ Éditions-NOTFOUND'
# The part of README.txt that says what the signature is, for each kind of copy.
SIGNATURE_PARTS = {"unsigned": "unsigned", "timestamped": "signed-timestamped",
                   "untimestamped": "signed-untimestamped"}


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def built_program():
    """The release preset's Velbrin.exe, as this tree's build made it."""
    path = RELEASE.program
    assert os.path.isfile(path), f"no {path}: build the {RELEASE.preset} preset first"
    return read(path)


def local_env(**extra):
    """The environment for the signing tools: the timestamp server is ours,
    on 127.0.0.1, and no proxy may stand in between."""
    env = dict(os.environ, no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(name, None)
    env.update(extra)
    return env


def copy_tracked(source, clone):
    """This tree's tracked files as they are now (uncommitted changes and
    all) laid over CLONE, as the check lays them over its checkout."""
    listed = run(["git", "-C", source, "ls-files", "-z"])
    assert listed.returncode == 0, listed.stderr
    check.lay_over(filter(None, listed.stdout.split("\0")), source, clone)


def clone_with_changes(clone, source=TOP):
    """A clone of SOURCE at its commit, with its tracked files as they are
    now, as the release check has it."""
    shutil.rmtree(clone, ignore_errors=True)
    cloned = run(["git", "clone", "--quiet", "--shared", "--", source, clone])
    assert cloned.returncode == 0, cloned.stderr
    copy_tracked(source, clone)
    states = [run(["git", "-C", tree, "status", "--porcelain", "--untracked-files=no"]).stdout
              for tree in (source, clone)]
    assert bool(states[0]) == bool(states[1]), f"source: {states[0]!r}, clone: {states[1]!r}"
    return clone


def committed_clone(clone, source=TOP):
    """A clone whose commit holds this tree as it is now: its changes
    committed there, so that it is clean and its code is this tree's."""
    clone_with_changes(clone, source)
    if run(["git", "-C", clone, "status", "--porcelain", "--untracked-files=no"]).stdout:
        committed = run(["git", "-C", clone, "-c", "user.name=Velbrin Test", "-c", "user.email=test@example.org",
                         "commit", "--quiet", "--all", "--no-verify", "-m", "This tree's changes"])
        assert committed.returncode == 0, committed.stderr
    return clone


def head(tree):
    return run(["git", "-C", tree, "rev-parse", "HEAD"]).stdout.strip()


def commit_time(tree):
    """The time the release zip's entries carry: the commit's, or 1980 outside git."""
    shown = run(["git", "-C", tree, "show", "-s", "--format=%ct", "HEAD"])
    return int(shown.stdout) if shown.returncode == 0 else zipform.EARLIEST


def release(tree, *options, env=None, timeout=600):
    """bash TREE/scripts/release.sh OPTIONS, the zip's path on stdout."""
    return run(["bash", os.path.join(tree, "scripts", "release.sh"), *options], env=env, cwd=tree, timeout=timeout)


def zip_of(tree):
    return facts.zip_path(tree)


def contents(zip_path):
    with zipfile.ZipFile(zip_path) as z:
        return {n: z.read(n) for n in z.namelist()}


def unpack(zip_path, folder):
    shutil.rmtree(folder, ignore_errors=True)
    with zipfile.ZipFile(zip_path) as z:
        z.extractall(folder)
    return sorted(os.listdir(folder))


def recorded(zip_data):
    with zipfile.ZipFile(io.BytesIO(zip_data)) as z:
        return record.Record(z.read("Velbrin.buildinfo"))


def signer_pki(folder):
    pki = ThrowawayPki(os.path.join(folder, "pki"))
    return pki, pki.pkcs12("signer", SIGNER_SUBJECT)


# Changes to a PE image, each at its offsets as pefile reads them from the
# image itself, so that they hold for every toolchain's build.

def checksum_fixed(exe):
    """EXE with its PE checksum made right again."""
    exe = bytearray(exe)
    checksum_at = signature.Image(bytes(exe)).checksum_at
    struct.pack_into("<I", exe, checksum_at, signature.pe_checksum(bytes(exe), checksum_at))
    return bytes(exe)


def code_byte_flipped(exe):
    """EXE with one byte of its code changed (its checksum as it was): a
    byte inside the first section's raw data."""
    changed = bytearray(exe)
    changed[pefile.PE(data=bytes(exe), fast_load=True).sections[0].PointerToRawData + 0x20] ^= 0xFF
    return bytes(changed)


def padded_table(exe, grow_entry):
    """A URL hidden in the certificate table of the signed EXE, as
    CVE-2013-3900 allows: the table's size (and with GROW_ENTRY the
    WIN_CERTIFICATE's length) grown over it, and the checksum made right;
    Authenticode's digest still holds."""
    exe = bytearray(exe)
    image = signature.Image(bytes(exe))
    url = b"https://example.invalid/payload?x=1"
    exe += url + bytes(-(len(exe) + len(url)) % 8)
    struct.pack_into("<I", exe, image.security_at + 4, len(exe) - image.table_at)
    if grow_entry:
        struct.pack_into("<I", exe, image.table_at, len(exe) - image.table_at)
    return checksum_fixed(exe)


def os_release():
    with open("/etc/os-release") as f:
        return {k: v.strip('"') for k, v in (line.rstrip("\n").split("=", 1) for line in f if "=" in line)}


# README.txt, read through its templates.

def template_lines(name, values):
    """The lines of docs/NAME.txt (a part: windows-readme/NAME) that say
    something, each placeholder of VALUES filled; lines with another
    placeholder are left out."""
    text, _ = texts.template(name, TOP)
    lines = []
    for line in text.splitlines():
        filled = texts.PLACEHOLDER.sub(lambda m: values.get(m.group(1), m.group(0)), line)
        if filled.strip() and not texts.PLACEHOLDER.search(filled):
            lines.append(filled)
    return lines


def part_lines(name, values):
    return [line for language in ("fr", "en")
            for line in template_lines(os.path.join("windows-readme", f"{name}.{language}"), values)]


def readme_findings(readme, kind, fields, found, zip_name=ZIP_NAME):
    """(the lines README.txt must hold and lacks, the lines it must not
    hold and holds) for a copy of KIND (SIGNATURE_PARTS), a record's FIELDS
    and the signature's facts FOUND: every line of the templates that its
    values fill, and none of the other kinds' own lines."""
    values = {"VELBRIN_VERSION": fields.get("Version", ""), "VELBRIN_COMMIT": fields.get("Commit", ""),
              "VELBRIN_DISTRIBUTION": fields.get("Build-Release", ""),
              "VELBRIN_DEBIAN_ARCHITECTURE": fields.get("Build-Architecture", ""), "VELBRIN_ZIP": zip_name,
              "VELBRIN_SIGNER": found["signer"], "VELBRIN_DIGEST": found["digest"],
              "VELBRIN_TIMESTAMP": found["timestamp"].replace("Z", " UTC")}
    lines = set(readme.replace("\r\n", "\n").split("\n"))
    source = ("source-outside-git" if not values["VELBRIN_COMMIT"] else "source-commit")
    parts = [SIGNATURE_PARTS[kind], source,
             "environment-debian" if values["VELBRIN_DISTRIBUTION"] else "environment-other"]
    if values["VELBRIN_COMMIT"] and fields.get("Uncommitted-Changes") == "yes":
        parts.append("source-changes")
    wanted = template_lines("windows-readme", values) + [line for name in parts for line in part_lines(name, values)]
    others = {"source-changes", "source-commit", "source-outside-git", "environment-debian", "environment-other",
              *SIGNATURE_PARTS.values()} - set(parts)
    own = set(wanted)
    unwanted = [line for name in sorted(others) for line in part_lines(name, values) if line not in own]
    return [line for line in wanted if line not in lines], [line for line in unwanted if line in lines]


def check_package_files(zip_data, kind, commit, built, seconds, signer="", timestamp=""):
    """The one check of a release zip's files and text, for every kind of
    copy (SIGNATURE_PARTS): the zip's reproducible form, its four files, the
    sums, CRLF line ends, README.txt's encoding and what it must and must not
    say, and Velbrin.buildinfo read by the verifier's own reader."""
    with zipfile.ZipFile(io.BytesIO(zip_data)) as z:
        files = {n: z.read(n) for n in z.namelist()}
    assert sorted(files) == RELEASE_FILES, f"the zip ({kind}) holds {', '.join(files)}"
    assert zip_data == zipform.zip_bytes(files, seconds), \
        f"the zip ({kind}) is in its reproducible form: stored, in a fixed order, dated by the commit, nothing else"
    want = "".join(f"{hashlib.sha256(files[n]).hexdigest()}  {n}\r\n" for n in SUMMED).encode()
    assert files["SHA256SUMS"] == want, f"SHA256SUMS ({kind}) holds the sums of the three other files, CRLF"
    for name in ("README.txt", "Velbrin.buildinfo"):
        data = files[name]
        assert b"\r\n" in data and b"\n" not in data.replace(b"\r\n", b"") \
            and b"\r" not in data.replace(b"\r\n", b""), f"{name} ({kind}) has Windows line ends throughout"

    data = files["README.txt"]
    assert data.startswith(b"\xef\xbb\xbf"), f"README.txt ({kind}) is UTF-8 with a byte-order mark"
    readme = data.decode("utf-8-sig")
    found = signature.examine(files["Velbrin.exe"])
    assert found["signer"] == signer and found["timestamp"] == timestamp, f"the signature's facts ({kind}): {found}"
    fields = texts.record_fields(files["Velbrin.buildinfo"])
    lacking, holding = readme_findings(readme, kind, fields, found)
    assert not lacking, f"README.txt ({kind}) says every line its templates fill; it lacks {lacking}"
    assert not holding, f"README.txt ({kind}) says none of the other kinds' lines; it holds {holding}"
    codename = os_release().get("VERSION_CODENAME", "")
    assert f"Debian {codename}" in readme and commit in readme and f"verify-release.sh {ZIP_NAME}" in readme, \
        f"README.txt ({kind}) names this machine's Debian {codename}, the commit and the zip"
    if signer:
        assert "    " + signer + "\r\n" in readme, f"README.txt ({kind}) names the signer as the signature does"
    if timestamp:
        assert "(" + timestamp.replace("Z", " UTC") + ")" in readme, f"README.txt ({kind}) gives the timestamp"
    # A signer's name may hold what looks like one: it is the name.
    assert not re.search(r"@[A-Z_]+@", readme.replace(signer, "") if signer else readme), \
        f"README.txt ({kind}) keeps no placeholder"

    try:
        info = record.Record(files["Velbrin.buildinfo"])
    except record.RecordError as e:
        raise AssertionError(f"Velbrin.buildinfo ({kind}) is not in the record's form: {e}")
    assert (info.version, info.commit, info.origin, info.distribution) == (VERSION, commit, "Debian", codename), \
        f"Velbrin.buildinfo ({kind}) names version {VERSION}, commit {commit[:12]} and Debian {codename}"
    assert (info.built_sha256, info.built_size) == (hashlib.sha256(built).hexdigest(), len(built)), \
        f"Velbrin.buildinfo ({kind}) gives the sum and size of the unsigned build"
    installed = record.installed_packages()
    packages = dict(info.packages)
    # The release build's packages, and libc6, which every one of them comes to.
    wanted = record.build_packages(RELEASE.toolchain) + ["libc6"]
    assert all(packages.get(p) == installed[p][0] for p in wanted) \
        and all(p in installed and installed[p][0] == v for p, v in packages.items()), \
        (f"Velbrin.buildinfo ({kind}) gives the installed version of the compiler, binutils, headers, libraries, "
         f"CMake and what they depend on: {', '.join(f'{p} {packages.get(p)}' for p in wanted)}")
    assert "osslsigncode" not in packages, f"Velbrin.buildinfo ({kind}) names no signing tool"
    return files
