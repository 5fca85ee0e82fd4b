"""The release check: is this zip what this clone's source makes?

    bash scripts/verify-release.sh [--mirror URL] [--security-mirror URL] ZIP

One line on stdout: MATCH (exit 0), NO MATCH (1: what the zip holds fails
a check) or CANNOT CHECK (2: this machine cannot do a step, and what mends
it). Its progress goes to stderr. A wrong command line exits 64 with the
usage and no verdict, --help 0; an interruption 128 + the signal (Ctrl-C
130), with none. docs/release-check.md says what each verdict means.

The order: the job's environment is set (machinery.environment: none of
the caller's git variables reach a child), the command line read, what
the check needs installed and found (so a missing piece is never a verdict
on the zip); then the zip, its sums, its record and its signature are read
in bounded steps, every field in its one form, before anything is cloned,
built or fetched; then the commit is checked out of this clone's objects
into the check's own folder (the clone itself is only read), rebuilt in
the recorded environment (machinery.rebuild: in this process, or in a fresh
chroot), and every byte of the zip that it makes compared with the given
one. Nothing of the zip becomes code, an option or a package name: each
value reaches a command as one argument, after "--". A step that fails is
judged by its cause: this machine's (no space, a quota, a limit, a signal,
a missing tool) is CANNOT CHECK with its mend; only a build that fails on
a sound machine in the recorded environment is NO MATCH.
"""
import errno
import hashlib
import json
import os
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import zipfile

from machinery import chroot, environment, facts, setup, sums, zipform
from machinery.steps import Interrupted, Step, capture, catch_signals, interrupted

NAME = "verify-release.sh"
USAGE = 64
HELP = """\
usage: bash scripts/verify-release.sh [--mirror URL] [--security-mirror URL] ZIP

Checks that a release zip (ZIP, such as Velbrin-1.0-win32.zip) is what this
clone's source makes: it rebuilds the commit that the zip's Velbrin.buildinfo
names, in the Debian environment that it records (this machine when its
packages are those, else a fresh chroot made for it), makes the whole zip
again and compares every byte, the signature checked and copied.

It prints one line on stdout, and its progress on stderr:
  MATCH: ...         exit 0   every byte of the zip is what the commit makes
  NO MATCH: ...      exit 1   what the zip holds fails a check, and which
  CANNOT CHECK: ...  exit 2   this machine cannot do a step; the line says
                              what is missing and how to mend it
A wrong command line exits 64 with this usage; Ctrl-C exits 130.

  --mirror URL           the Debian archive for the chroot (http, https, or
                         a file:// folder of your own), such as a snapshot
                         archive that still serves the recorded versions
  --security-mirror URL  the same for its security archive
  -h, --help             this text

Example, from a clone that has the zip's commit (git fetch first):
  bash scripts/verify-release.sh ~/Downloads/Velbrin-1.0-win32.zip

It needs a Debian machine with git and a clone of the source, and installs
the rest (through sudo when not root). Read docs/release-check.md.
"""
SHORT_USAGE = "usage: bash scripts/verify-release.sh [--mirror URL] [--security-mirror URL] ZIP (-h for help)"
# The modules whose libraries find_needs() finds first.
record = signature = rebuild = None
TOP = facts.TOP
WINDOWS_LEAVES = "whether Windows trusts that certificate's root is for Windows to say"
# A NO MATCH line is at most this long: what comes from the zip is cut
# shorter, and it names no path of this machine.
LINE_LIMIT = 220
# Characters in a path that CMake or make would take for more than one path.
UNSAFE_IN_PATHS = set(';"$\\`\n\r\t')
# Below this, a failed build is this machine's lack of space: a rebuild's
# folder takes a few MiB, a chroot some hundreds.
FREE_NEEDED = 200 << 20
# What a failed step's folder is tried with: written, then synced, to see
# whether the disk, a quota or a limit refuses it.
PROBE_BYTES = 64 << 20
# The user's temporary folder, where the check's folder is (work_folder).
BASE = None


class Verdict(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code, self.text = code, text


class UsageError(Exception):
    pass


def no_match(text):
    raise Verdict(1, "NO MATCH: " + text)


def cannot_check(text):
    raise Verdict(2, "CANNOT CHECK: " + text)


def printable(text):
    """TEXT as one line, whatever is not printable escaped, nothing cut: this
    machine's paths and the check's own words."""
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in str(text))


def escaped(text, limit=LINE_LIMIT):
    """Text from the zip (or from what it made) as one line: escaped, and cut to LIMIT."""
    text = printable(text)
    return text if len(text) <= limit else text[:limit - 3] + "..."


def shell_word(path):
    """PATH as one word of a command that works as printed: quoted where a
    shell would split or expand it; $'...' where it holds what does not
    print."""
    if all(c.isprintable() for c in path):
        return shlex.quote(path)
    inner = "".join(c if c.isprintable() and c not in "'\\" else
                    ("\\" + c if c in "'\\" else c.encode("unicode_escape").decode("ascii")) for c in path)
    return "$'" + inner + "'"


# The command line.

class Help(Exception):
    pass


def usage_error(text):
    raise UsageError(text)


def parse(argv):
    """(the zip's path, the mirror options) of ARGV; Help for -h; UsageError."""
    mirrors, zip_path, given = [], "", 0
    i = 0
    while i < len(argv):
        word = argv[i]
        if word in ("-h", "--help"):
            raise Help()
        if word in ("--mirror", "--security-mirror"):
            if i + 1 >= len(argv):
                usage_error(f"{word} needs an archive's URL")
            value = argv[i + 1]
            if not value.startswith(("http://", "https://", "file://")):
                usage_error(f"{word} takes an http://, https:// or file:// URL, not: {value}")
            mirrors += [word, value]
            i += 2
            continue
        if word == "--":
            rest = argv[i + 1:]
            if rest:
                zip_path, given = rest[0], given + len(rest)
            break
        if word.startswith("-"):
            usage_error(f"unknown option {word}")
        zip_path, given = word, given + 1
        i += 1
    if given == 0:
        usage_error("no zip given")
    if given > 1:
        usage_error("one zip at a time")
    try:
        mode = os.stat(zip_path).st_mode
    except FileNotFoundError:
        usage_error(f"no such file: {zip_path}")
    except OSError as e:
        usage_error(f"{zip_path} cannot be read ({e.strerror})")
    kinds = [(stat.S_ISDIR, "is a folder"), (stat.S_ISFIFO, "is a FIFO"), (stat.S_ISBLK, "is a device"),
             (stat.S_ISCHR, "is a device"), (stat.S_ISSOCK, "is a socket")]
    for test, what in kinds:
        if test(mode):
            usage_error(f"{zip_path} {what}, not a zip")
    if not stat.S_ISREG(mode):
        usage_error(f"{zip_path} is not a file")
    if not os.access(zip_path, os.R_OK):
        usage_error(f"{zip_path} cannot be read (its permissions)")
    return os.path.abspath(zip_path), mirrors


# What the check needs, installed and found before the zip is read.

def install():
    try:
        setup.need(facts.packages("check"), NAME)
    except setup.CannotInstall as e:
        # Its command on a line of its own, for a terminal: here the
        # verdict's one line ends with it.
        cannot_check(printable(" ".join(part.strip() for part in str(e).splitlines())))


def needed_tools():
    """(programs, modules) of the check role of the package table."""
    rows = facts.tools("check")
    return [t for t, kind in rows if kind == "program"], [t for t, kind in rows if kind == "module"]


def find_needs():
    programs, modules = needed_tools()
    # newuidmap makes a plain user's chroot; root makes its own.
    missing = [p for p in programs if shutil.which(p) is None and not (p == "newuidmap" and os.geteuid() == 0)]
    for module in modules:
        try:
            __import__(module)
        except ImportError:
            missing.append(module)
    if missing:
        cannot_check(f"Debian's Python or this machine lacks {', '.join(missing)}, which the check needs: "
                     f"as root, {facts.install_line([facts.package_of(m) or m for m in missing])}; then run this again")
    global signature, record, rebuild
    from machinery import rebuild, record, signature  # noqa: F401 (their modules are the ones just found)


# This machine's faults, told from the zip's.

def limit_text(name, limit, unit):
    soft, _ = resource.getrlimit(limit)
    if soft == resource.RLIM_INFINITY:
        return ""
    return (f"under a {name} of {soft // 1024} KiB (ulimit {unit}): run this again in a shell without it "
            f"(a new login, where ulimit {unit} says unlimited)")


def space_text(path, free=None):
    where = BASE if BASE and is_inside(path, BASE) else path
    left = f"with {free >> 20} MiB left" if free is not None else "with no space left"
    return (f"{left} on the disk of {printable(where)}: free some space there, or set TMPDIR to a folder on "
            "another disk, then run this again")


def is_inside(path, folder):
    try:
        return os.path.commonpath([os.path.abspath(path), os.path.abspath(folder)]) == os.path.abspath(folder)
    except ValueError:
        return False


def errno_text(number, path):
    """What an errno of writing or reading PATH says of this machine, with its mend; '' for the others."""
    where = printable(path)
    in_tmp = BASE and is_inside(path, BASE)
    mend = "set TMPDIR to a folder of your own on another disk" if in_tmp else "run this as a user who may"
    if number == errno.ENOSPC:
        return space_text(path)
    if number == errno.EDQUOT:
        return (f"with your disk quota used up on the disk of {printable(BASE if in_tmp else path)}: free some of "
                "your files there, or set TMPDIR to a folder on another disk, then run this again")
    if number == errno.EFBIG:
        return limit_text("file-size limit", resource.RLIMIT_FSIZE, "-f") or \
            f"with {where} grown past what its disk takes: set TMPDIR to a folder on another disk"
    if number in (errno.EACCES, errno.EPERM):
        return f"as {where} may not be written or read by this user: {mend}, then run this again"
    if number == errno.EROFS:
        return f"as {where} is on a read-only disk: set TMPDIR to a writable folder, then run this again"
    if number in (errno.EMFILE, errno.ENFILE):
        return "as this machine has no file handle left: close some programs, then run this again"
    if number == errno.ENOMEM:
        return "as this machine has no memory left: close some programs, then run this again"
    return ""


def probe(folder):
    """The errno with which FOLDER's disk refuses PROBE_BYTES, or None."""
    path = os.path.join(folder, "velbrin-probe")
    try:
        handle = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    except OSError as e:
        return e.errno
    try:
        chunk = bytes(1 << 20)
        for _ in range(PROBE_BYTES // len(chunk)):
            os.write(handle, chunk)
        os.fsync(handle)
        return None
    except OSError as e:
        return e.errno
    finally:
        os.close(handle)
        try:
            os.remove(path)
        except OSError:
            pass


def machine_fault(folder):
    """What on this machine makes a step that wrote in FOLDER fail, with its
    mend, or '' when this machine is sound: a file-size or memory limit, a
    disk that refuses more (space, quota, permission), little space left."""
    fault = limit_text("file-size limit", resource.RLIMIT_FSIZE, "-f")
    if fault:
        return fault
    number = probe(folder)
    if number is not None:
        return errno_text(number, folder) or f"as {printable(folder)} takes no more ({os.strerror(number)})"
    found = os.statvfs(folder)
    free = found.f_bavail * found.f_frsize
    if free < FREE_NEEDED:
        return space_text(folder, free)
    if found.f_files and not found.f_favail:
        return (f"with no inode left on the disk of {printable(BASE or folder)}: free some files there, or set "
                "TMPDIR to a folder on another disk, then run this again")
    for name, limit, unit in (("memory limit", resource.RLIMIT_AS, "-v"), ("data limit", resource.RLIMIT_DATA, "-d")):
        fault = limit_text(name, limit, unit)
        if fault:
            return fault
    return ""


def signal_cause(program, status):
    """The cause of a step that a signal ended (STATUS < 0), with its mend."""
    number = -status
    try:
        name = signal.Signals(number).name
    except ValueError:
        name = f"signal {number}"
    if number == signal.SIGXFSZ:
        return (f"{program} was killed by {name}, " +
                (limit_text("file-size limit", resource.RLIMIT_FSIZE, "-f") or
                 "a file-size limit: run this again in a shell without it"))
    if number == signal.SIGXCPU:
        return (f"{program} was killed by {name}, a CPU time limit (ulimit -t): run this again in a shell without "
                "it")
    if number == signal.SIGKILL:
        return (f"{program} was killed by {name}, which the kernel sends when memory runs out: close some "
                "programs, then run this again")
    return f"{program} was killed by {name}: run this again"


def failed_step(what, program, status, folder):
    """A step WHAT (running PROGRAM, which wrote in FOLDER) exited STATUS:
    CANNOT CHECK with the cause when this machine has one."""
    if status < 0:
        cannot_check(f"{what}: {signal_cause(program, status)}")
    fault = machine_fault(folder)
    if fault:
        cannot_check(f"{what}, {fault}")


# The zip, read once from the check's own copy.

def work_folder():
    """The check's folder, in TMPDIR (else /tmp), which every child's TMPDIR
    is inside: the compilers' temporary files are on the disk whose space
    the check measures."""
    global BASE
    # TMPDIR, else /tmp, and no other: tempfile's fallbacks end in the
    # working folder, which may be the clone.
    BASE = os.path.abspath(os.environ.get("TMPDIR") or "/tmp")
    try:
        work = tempfile.mkdtemp(prefix="velbrin-verify.", dir=BASE)
    except OSError as e:
        fault = errno_text(e.errno, BASE)
        cannot_check(f"no folder can be made in the temporary folder {printable(BASE)} "
                     + (fault if fault else f"({e.strerror}): set TMPDIR to a writable folder"))
    if UNSAFE_IN_PATHS & set(work):
        shutil.rmtree(work, ignore_errors=True)
        cannot_check(f"the temporary folder {printable(work)} holds a character that CMake or make would take "
                     "for more than one path: set TMPDIR to a folder whose path has none of ; \" $ \\ `")
    tmp = os.path.join(work, "tmp")
    try:
        os.mkdir(tmp)
    except OSError as e:
        shutil.rmtree(work, ignore_errors=True)
        cannot_check(f"no folder can be made in {printable(work)}, " + (errno_text(e.errno, work) or e.strerror))
    os.environ["TMPDIR"] = tempfile.tempdir = tmp
    return work


def read_zip(path):
    """(its bytes, {name: bytes}) of the zip at PATH, read once: from then on
    the check reads only those bytes, whatever becomes of the file."""
    shown = escaped(os.path.basename(path), 60)
    with open(path, "rb") as f:
        data = f.read(zipform.MAX_ZIP + 1)
    if len(data) > zipform.MAX_ZIP:
        no_match(f"{shown} has more than {zipform.MAX_ZIP} bytes, more than a release zip holds")
    try:
        files = zipform.read_files(data)
    except zipform.Refused as e:
        no_match(escaped(e))
    except zipfile.BadZipFile:
        no_match(f"{shown} is not a zip archive")
    return data, files


def check_sums(files):
    try:
        listed = sums.read(files["SHA256SUMS"])
    except sums.SumsError as e:
        no_match(f"SHA256SUMS: {escaped(e, 160)}")
    for name, sum_ in listed:
        got = hashlib.sha256(files[name]).hexdigest()
        if got != sum_:
            no_match(f"{name} does not match its sum in SHA256SUMS (it is {got})")


def signature_text(found):
    if not found["signed"]:
        return "unsigned"
    text = f"signed by {escaped(found['signer'], 120)} (certificate SHA-256 {found['signer_sha256']}), "
    if found["timestamp"]:
        text += (f"timestamped {found['timestamp']} by {escaped(found['authority'], 120)} "
                 f"(certificate SHA-256 {found['authority_sha256']})")
    else:
        text += "no timestamp"
    return f"{text}; {WINDOWS_LEAVES}"


def signature_facts(exe):
    found = signature.examine(exe)
    if found["problem"]:
        no_match(f"Velbrin.exe: {escaped(found['problem'], 200)}")
    return found


def not_the_build(preset, name, signed, problem):
    no_match(f"Velbrin.exe is not the {escaped(preset, 40)} build of {name}{' with its signature' if signed else ''}"
             f": {escaped(problem, 120)}")


# The source, from this clone, which is read and never written.

def git(*arguments, cwd=None):
    """(exit status, stdout, stderr) of git ARGUMENTS in CWD. No optional
    lock (git status would refresh the index), and no replace ref: a commit
    is the object of its id."""
    return capture(["git", "--no-optional-locks", "--no-replace-objects", "-C", cwd or TOP, *arguments])


def trusted_clone():
    code, _, _ = git("rev-parse", "--git-dir")
    if code == 0:
        return
    trusting, _, _ = capture(["git", "-c", "safe.directory=*", "-C", TOP, "rev-parse", "--git-dir"])
    # git compares safe.directory with the real path of the clone.
    real = os.path.realpath(TOP)
    if trusting == 0:
        cannot_check(f"git does not trust this clone ({printable(real)}), which another user owns: "
                     f"git config --global --add safe.directory {printable(shell_word(real))}, then run this again")
    cannot_check(f"this tree ({printable(real)}) is not a git clone, so the zip's commit cannot be had: "
                 "run this from a clone of Velbrin")


def holders(commit):
    """Which branches and tags of this clone hold COMMIT, for the verdict."""
    code, out, _ = git("for-each-ref", "--contains", commit, "--format=%(refname:short)", "refs/heads", "refs/tags",
                       "refs/remotes")
    names = [escaped(n, 60) for n in out.split() if n] if code == 0 else []
    if not names:
        return "which no branch or tag of this clone holds"
    return "held by " + ", ".join(names[:3]) + (f" and {len(names) - 3} more" if len(names) > 3 else "")


def object_kind(oid):
    """The kind of this clone's object OID (commit, tag, tree, blob), or ''
    when the clone lacks it."""
    code, _, _ = git("cat-file", "-e", oid)
    if code == 1:
        return ""
    if code < 0:
        cannot_check(f"git cannot read this clone: {signal_cause('git', code)}")
    code, out, _ = git("cat-file", "-t", oid)
    if code != 0:
        cannot_check(f"git cannot read the object {oid} of this clone (exit {code}): git fsck in the clone says why")
    return out.strip()


def this_clone_changed():
    """(HEAD's commit, whether its tracked files have uncommitted changes)."""
    code, head, _ = git("rev-parse", "--verify", "HEAD")
    if code != 0:
        return "", False
    code, changed, _ = git("status", "--porcelain", "--untracked-files=no")
    return head.strip(), code == 0 and bool(changed.strip())


def fresh_source(work, rec):
    """(folder, name for the verdicts, name for MATCH) of the source to
    rebuild: the recorded commit checked out in the check's own folder from
    this clone's objects (git clone would open the clone's .git as a second
    repository that git must trust too), with this clone's uncommitted
    changes where the record says it had some."""
    short = rec.commit[:12]
    trusted_clone()
    kind = object_kind(rec.commit)
    if not kind:
        cannot_check(f"the zip was built from commit {rec.commit}, which this clone does not have: "
                     "git fetch, then run this again")
    if kind != "commit":
        no_match(f"Velbrin.buildinfo's Commit {rec.commit} is the id of a {escaped(kind, 12)} in this clone, not "
                 "of a commit: the zip names no commit to rebuild")
    held = holders(rec.commit)
    if rec.changes:
        head, changed = this_clone_changed()
        if head != rec.commit or not changed:
            state = f"is at {head[:12]}" if head != rec.commit else "has none"
            cannot_check(f"the zip was built from commit {short} with uncommitted changes, which only the tree "
                         f"they were made in holds: this clone {state}; run this in that tree")
    code, objects, _ = git("rev-parse", "--path-format=absolute", "--git-path", "objects")
    objects = objects.removesuffix("\n")
    if code != 0 or not os.path.isdir(objects):
        cannot_check("git gives no object folder of this clone: git fsck in the clone says why")
    if "\n" in objects:
        # objects/info/alternates holds a path a line, and git clone (the
        # chroot's copy) reads no quoting.
        cannot_check(f"this clone's object folder ({printable(objects)}) has a line end in its path, which git's "
                     "alternates cannot name: move the clone to a folder without one")
    source = os.path.join(work, "source")
    with Step(f"checking out commit {short}"):
        code, _, _ = capture(["git", "init", "--quiet", "--template=", "--", source])
        if code != 0:
            failed_step("git could not make a repository in the check's folder", "git", code, work)
            cannot_check(f"git init exited {code} in the check's folder {printable(work)}")
        with open(os.path.join(source, ".git", "objects", "info", "alternates"), "w", encoding="utf-8",
                  errors="surrogateescape") as f:
            f.write(objects + "\n")
        code, _, _ = git("-c", "core.hooksPath=/dev/null", "checkout", "--quiet", "--detach", rec.commit, cwd=source)
        if code != 0:
            failed_step(f"git could not check out commit {short} in the check's folder", "git", code, work)
            cannot_check(f"git cannot check out commit {short} of this clone (exit {code}): git fsck in the clone "
                         "says why")
    if not rec.changes:
        return source, f"commit {short}", f"commit {rec.commit} ({held})"
    code, listed, _ = git("ls-files", "-z")
    if code != 0:
        cannot_check("git cannot list this clone's files")
    lay_over(filter(None, listed.split("\0")), TOP, source)
    return (source, f"commit {short} with this clone's uncommitted changes",
            f"commit {rec.commit} ({held}) with this clone's uncommitted changes")


def lay_over(names, tree, target):
    """The files NAMES (paths as git lists them) of TREE, as they are now,
    laid over TARGET: each copied, a link as a link, and one that is gone
    from TREE removed from TARGET."""
    for name in names:
        origin, copy = os.path.join(tree, name), os.path.join(target, name)
        if os.path.lexists(copy):
            os.remove(copy)
        if os.path.lexists(origin):
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copy2(origin, copy, follow_symlinks=False)


def commit_time(commit):
    code, out, _ = git("show", "-s", "--format=%ct", "--end-of-options", commit)
    if code != 0 or not out.strip().isdigit():
        cannot_check(f"git gives no time of commit {commit[:12]} (exit {code}): git fsck in the clone says why")
    return int(out.strip())


# Where to rebuild: here, when this machine is the recorded environment.

def judge_names_here(rec):
    """A record's names judged by this machine's package lists, when they
    can judge them: a name that nothing comes to is NO MATCH. Where they
    cannot (lists of another distribution, none, or recorded packages gone
    from them), the chroot decides."""
    # Held from before the step, whose ticker thread would otherwise take
    # the signal while this thread holds it.
    with record.signals_held(), Step("reading this machine's package lists"):
        cache = record.package_lists()
    if cache is None:
        return
    names, absent = record.archive_names(cache, facts.packages("windows", "toolchains"))
    if names is not None:
        kind, what = record.judge_names(rec.packages, names, absent)
        if kind == "outside":
            outside_names(rec, what)


def commit_build_packages(source):
    """The commit's release build's packages, or None when this machine
    cannot say (no cmake where a build finds it: then it cannot build here
    either)."""
    if environment.find("cmake") is None:
        return None
    try:
        return facts.packages("windows", facts.presets(source).release.toolchain, top=source)
    except facts.FactsError:
        return None


def missing_build_tools(source):
    """The programs of the commit's release build that a build does not
    find here, though their packages are installed."""
    try:
        toolchain = facts.presets(source).release.toolchain
        rows = facts.tools("windows", toolchain, top=source)
    except facts.FactsError:
        return []
    return [(tool, facts.package_of(tool, top=source)) for tool, kind in rows
            if kind == "program" and environment.find(tool) is None]


def environment_differences(rec, here):
    """What differs between the recorded packages and those here, for a verdict."""
    recorded, differs = dict(rec.packages), []
    for name, version in rec.packages:
        if name not in here:
            differs.append(f"{name} {version} (not installed here)")
        elif here[name] != version:
            differs.append(f"{name} {version} (here {here[name]})")
    differs += [f"{name} (here {version}, not recorded)" for name, version in here.items() if name not in recorded]
    if len(differs) > 6:
        differs = differs[:6] + [f"{len(differs) - 6} more"]
    return ", ".join(differs) or "the same recorded versions, but other build packages installed here"


def outside_names(rec, outside):
    no_match(f"Velbrin.buildinfo records the package {outside[0]}, which is neither a package of the "
             f"release build nor one they depend on in Debian {rec.distribution}")


# The rebuild, here or in a chroot, and its result.

def rebuild_in_chroot(source, out, rec, mirrors):
    # The verifier's own code and facts run in the chroot, not the commit's:
    # its machinery and its project.json.
    tools = os.path.join(out, "tools")
    os.makedirs(os.path.join(tools, "machinery"))
    for entry in os.scandir(os.path.join(TOP, "machinery")):
        if entry.is_file() and entry.name.endswith(".py"):
            shutil.copy(entry.path, os.path.join(tools, "machinery"))
    shutil.copy(os.path.join(TOP, "project.json"), tools)
    # The recorded versions reach the chroot as data, which the rebuild
    # checks against that distribution's archive before apt installs any.
    with open(os.path.join(out, "pins"), "w") as f:
        f.writelines(f"{name} {version}\n" for name, version in rec.packages)
    command = ["env", "PYTHONPATH=/output/tools", "/usr/bin/python3", "-P", "-s", "-m", "machinery.rebuild",
               "--out", "/output", "--build-date", str(rec.build_seconds), "--program", "/output/Velbrin.zip.exe",
               "--install", "/output/pins"]
    given = dict(zip(mirrors[::2], mirrors[1::2]))
    with Step(f"rebuilding in a fresh chroot of Debian {rec.distribution} with the {len(rec.packages)} recorded "
              "packages"):
        status = chroot.run(rec.distribution, command, includes=facts.packages("rebuild"),
                            mirror=given.get("--mirror"), security_mirror=given.get("--security-mirror"),
                            source=source, output=out, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    if status >= 128 or status < 0:
        raise Interrupted(status if status >= 128 else 128 - status)
    return result_of(out), status


def result_of(out):
    try:
        with open(os.path.join(out, "result.json"), "rb") as f:
            result = json.loads(f.read(1 << 16))
    except (OSError, ValueError):
        return None
    return result if isinstance(result, dict) and isinstance(result.get("result"), str) else None


def first_few(items, count=4):
    items = [escaped(i, 60) for i in items]
    return ", ".join(items[:count]) + (f" and {len(items) - count} more" if len(items) > count else "")


def judge_result(result, rec, where_text, name, signed, work):
    kind, what = result["result"], [str(w) for w in result.get("what", [])]
    if kind == "differs":
        problem, preset = (what + ["", ""])[:2]
        not_the_build(preset, name, signed, problem)
    if kind == "outside":
        outside_names(rec, [escaped(what[0], 60)])
    if kind == "unneeded":
        no_match(f"Velbrin.buildinfo records {first_few(what)}, which the release build's packages do not come "
                 f"to in Debian {rec.distribution}")
    if kind == "unserved":
        cannot_check(f"{where_text}; the archive does not serve {len(what)} of the recorded versions "
                     f"({first_few(what)}): --mirror URL names another archive that serves them, with "
                     f"--security-mirror URL, such as a snapshot archive of Debian and of its security archive "
                     f"of {rec.build_date} (the zip's Build-Date)")
    if kind == "environment":
        cannot_check(f"{where_text}; {escaped(' '.join(what), 200)}")
    if kind == "failed":
        step, status, said = (what + ["", "", ""])[:3]
        if said:
            no_match(f"the packaging of {name} refuses what the zip holds: {escaped(said, 160)}")
        program = step.split(" ")[0] or "a step"
        status = int(status) if status.lstrip("-").isdigit() else 1
        failed_step(f"the build of {name} failed ({escaped(step, 60)} exited {status})", program, status, work)
        no_match(f"{name} does not build in the recorded environment ({escaped(step, 60)} exited {status}; its "
                 "log is shown above)")
    if kind != "built":
        cannot_check(f"the rebuild gave a result this check does not know ({escaped(kind, 40)})")


def read_file(path, limit):
    with open(path, "rb") as f:
        return f.read(limit)


def show_log(out):
    log = os.path.join(out, "build.log")
    if os.path.isfile(log):
        print(read_file(log, 1 << 20).decode("utf-8", "replace")[-3000:], file=sys.stderr)


def check(zip_path, mirrors, work):
    data, files = read_zip(zip_path)
    check_sums(files)
    try:
        rec = record.Record(files["Velbrin.buildinfo"])
    except record.RecordError as e:
        no_match(f"Velbrin.buildinfo is not a record this verifier reads: {escaped(e, 180)}")
    exe = files["Velbrin.exe"]
    found = signature_facts(exe)
    if not rec.commit:
        cannot_check("Velbrin.buildinfo names no commit: the zip was built from a source outside git, so "
                     "nothing says what to rebuild")
    if rec.origin != "Debian":
        cannot_check(f"Velbrin.buildinfo records a build in {rec.origin}, not Debian, so no environment "
                     "can be made to rebuild it")
    source, name, match_name = fresh_source(work, rec)
    try:
        facts.presets(source)
        facts.project(source)
    except facts.FactsError as e:
        # Not the zip's fault: the commit is in this clone, and its facts
        # are of a form that this verifier does not read.
        cannot_check(f"this verifier does not read the facts of {name} ({printable(e)}): run the check with the "
                     "verifier of a commit that reads them, such as that commit's own scripts/verify-release.sh")
    seconds = commit_time(rec.commit)
    form = signature.difference(data, zipform.zip_bytes(files, seconds))
    if form:
        no_match(f"the zip is not in a release zip's form (its files stored in a fixed order, dated by their "
                 f"commit, and nothing else): {form}")

    origin, distribution, architecture = record.this_machine()
    where_text = (f"the zip was built in Debian {rec.distribution} ({rec.architecture}) with other packages than this "
                  "machine's")
    here = False
    if (origin, distribution, architecture) == ("Debian", rec.distribution, rec.architecture):
        judge_names_here(rec)
        wanted = commit_build_packages(source)
        if wanted is not None:
            held = record.closure(wanted, record.installed_packages())
            here = held == rec.packages
            where_text += ": " + environment_differences(rec, dict(held))
        else:
            where_text += ": this machine lacks cmake, a package of the build"
    else:
        where_text += f": Debian {rec.distribution} (here {distribution or origin})"

    out = os.path.join(work, "out")
    os.makedirs(out)
    program = os.path.join(out, "Velbrin.zip.exe")
    with open(program, "wb") as f:
        f.write(exe)
    if here:
        where = "built with this machine's packages, the recorded ones"
        missing = missing_build_tools(source)
        if missing:
            cannot_check(f"{', '.join(tool for tool, _ in missing)}, of installed packages, "
                         f"{'is' if len(missing) == 1 else 'are'} not in {environment.STANDARD_PATH}, where the "
                         f"build looks: as root, apt-get install --reinstall "
                         f"{' '.join(sorted({package for _, package in missing if package}))}; then run this again")
        with Step(f"rebuilding {name} with this machine's packages, the recorded ones"):
            result = rebuild.rebuild(source, out, program, rec.build_seconds, os.environ["TMPDIR"])
    else:
        where = f"built in a chroot of Debian {rec.distribution} made for it with the recorded packages"
        if mirrors:
            where += " of the archives named (" + ", ".join(escaped(m, 80) for m in mirrors[1::2]) + ")"
        try:
            result, status = rebuild_in_chroot(source, out, rec, mirrors)
        except chroot.Cannot as e:
            cannot_check(f"{where_text}, and a chroot of Debian {rec.distribution} cannot be made here: "
                         f"{printable(e)}")
        except chroot.Refused:
            raise UsageError("the --mirror or --security-mirror given is refused (the line above says why)")
        if result is None:
            cannot_check(f"the rebuild of {name} ended without a result (exit {status}; the end of its output is "
                         "above, on stderr)")
    if result["result"] == "failed":
        show_log(out)
    judge_result(result, rec, where_text, name, found["signed"], work)
    preset = escaped(result.get("preset", "release"), 40)

    with Step("comparing every byte"):
        built = read_file(os.path.join(out, "Velbrin.built.exe"), zipform.MAX_MEMBER)
        remade_data = read_file(os.path.join(out, "remade.zip"), zipform.MAX_ZIP)
        rebuilt = signature.examine(exe, built)
        if rebuilt["problem"]:
            not_the_build(preset, name, found["signed"], rebuilt["problem"])
        maker = f"the {preset} build of {name}" + (" and its signature make" if found["signed"] else " makes")
        try:
            remade = zipform.read_files(remade_data)
        except (zipform.Refused, zipfile.BadZipFile):
            cannot_check(f"the rebuild of {name} made no release zip that this check reads")
        for member in ("Velbrin.buildinfo", "README.txt", "SHA256SUMS"):
            what = signature.difference(files[member], remade[member])
            if what:
                no_match(f"{member} is not what {maker}: {what}")
        what = signature.difference(data, remade_data)
        if what:
            no_match(f"the zip is not what {maker}: {what}")
    return (f"MATCH: every byte of the zip is what the {preset} build of {match_name} makes, {where} "
            f"(Debian {rec.distribution}, {rec.architecture}); {signature_text(found)}")


def verify(zip_path, mirrors):
    work = work_folder()
    try:
        return check(zip_path, mirrors, work)
    finally:
        # Held, so that a second Ctrl-C leaves no half-removed folder; it
        # ends the check once the folder is gone.
        with record.signals_held():
            shutil.rmtree(work, ignore_errors=True)


def oserror_text(e):
    """A CANNOT CHECK line's text for an OSError of this machine's."""
    path = e.filename or BASE or TOP
    fault = errno_text(e.errno, path) if e.errno else ""
    if fault:
        return f"this machine cannot do a step of the check ({e.strerror}), {fault}"
    return f"this machine cannot do a step of the check: {e.strerror or e} ({printable(path)})"


def main(argv):
    catch_signals()
    environment.clean()
    try:
        zip_path, mirrors = parse(argv)
    except Help:
        print(HELP, end="")
        return 0
    except UsageError as e:
        print(f"{NAME}: {e}\n{SHORT_USAGE}", file=sys.stderr)
        return USAGE
    try:
        install()
        find_needs()
        text, code = verify(zip_path, mirrors), 0
    except Verdict as v:
        text, code = v.text, v.code
    except UsageError as e:
        print(f"{NAME}: {e}", file=sys.stderr)
        return USAGE
    except KeyboardInterrupt:
        return 130
    except Interrupted as e:
        return e.code
    except OSError as e:
        text, code = "CANNOT CHECK: " + oserror_text(e), 2
    except Exception as e:  # any other failure on what the zip holds: never a MATCH
        text, code = f"NO MATCH: the check of the zip failed: {type(e).__name__}: {escaped(e, 150)}", 1
    # A signal whose Interrupted a library ignored (Python runs handlers in
    # its at-fork callbacks too, which print what they raise) still wins.
    if interrupted():
        return interrupted()
    text = printable(text)
    print(escaped(text, LINE_LIMIT) if code == 1 else text)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
