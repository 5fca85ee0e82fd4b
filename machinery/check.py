"""The release check, as scripts/verify-release.sh runs it (which reads the
command line, says what it is on -h, and installs what the check needs):

    python3 -m machinery.check [--mirror URL] [--security-mirror URL] -- ZIP

One line on stdout: MATCH (exit 0), NO MATCH (1: what the zip holds fails
a check) or CANNOT CHECK (2: this machine cannot do a step, and what mends
it). Its progress goes to stderr. A wrong command line exits 64 with no
verdict; an interruption 128 + the signal, Ctrl-C 130, with none.
docs/release-check.md says what each verdict means.

The order: what the check needs is found first (so a missing piece is never
a verdict on the zip); then the zip, its sums, its record and its signature
are read in bounded steps, every field in its one form, before anything is
cloned, built or fetched; then the commit is cloned into the check's own
folder, rebuilt in the recorded environment (machinery.rebuild, here or in a
fresh root), and every byte of the zip that it makes compared with the
given one. Nothing of the zip becomes code, an option or a package name:
each value reaches a command as one argument, after "--".
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import zipfile

from machinery import facts, sums, zipform
from machinery.steps import Interrupted, Step, capture, catch_signals, run, start, wait

USAGE = 64
# The modules whose libraries find_needs() finds first.
record = signature = None
TOP = facts.TOP
WINDOWS_LEAVES = "whether Windows trusts that certificate's root is for Windows to say"
# A NO MATCH line is cut here; what comes from the zip is cut shorter still.
LINE_LIMIT = 220
# Characters in a path that CMake or make would take for more than one path.
UNSAFE_IN_PATHS = set(';"$\\`\n\r\t')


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


def escaped(text, limit=LINE_LIMIT):
    """TEXT as one line: anything not printable escaped, cut to LIMIT."""
    text = "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in str(text))
    return text if len(text) <= limit else text[:limit - 3] + "..."


# What the check needs, found before the zip is read.

def needed_tools():
    """(programs, modules) of the check role of the package table."""
    rows = facts.tools("check")
    return [t for t, kind in rows if kind == "program"], [t for t, kind in rows if kind == "module"]


def find_needs():
    programs, modules = needed_tools()
    # newuidmap makes a plain user's root; root makes its own.
    missing = [p for p in programs if shutil.which(p) is None and not (p == "newuidmap" and os.geteuid() == 0)]
    for module in modules:
        try:
            __import__(module)
        except ImportError:
            missing.append(module)
    if missing:
        cannot_check(f"Debian's Python or this machine lacks {', '.join(missing)}, which the check needs: "
                     f"as root, {facts.install_line([facts.package_of(m) or m for m in missing])}; then run this again")
    global signature, record
    from machinery import record, signature  # noqa: F401 (their modules are the ones just found)


# The zip, read once from the check's own copy.

def work_folder():
    try:
        work = tempfile.mkdtemp(prefix="velbrin-verify.")
    except OSError as e:
        cannot_check(f"no folder can be made in the temporary folder {escaped(tempfile.gettempdir(), 80)} "
                     f"({e.strerror}): set TMPDIR to a writable folder")
    if UNSAFE_IN_PATHS & set(work):
        shutil.rmtree(work, ignore_errors=True)
        cannot_check(f"the temporary folder {escaped(work, 80)} holds a character that CMake or make would take "
                     "for more than one path: set TMPDIR to a folder whose path has none of ; \" $ \\ `")
    return work


def read_zip(path):
    """(its bytes, {name: bytes}) of the zip at PATH, read once: from then on
    the check reads only those bytes, whatever becomes of the file."""
    shown = escaped(path, 100)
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


def signature_text(facts):
    if not facts["signed"]:
        return "unsigned"
    text = f"signed by {escaped(facts['signer'], 120)} (certificate SHA-256 {facts['signer_sha256']}), "
    if facts["timestamp"]:
        text += (f"timestamped {facts['timestamp']} by {escaped(facts['authority'], 120)} "
                 f"(certificate SHA-256 {facts['authority_sha256']})")
    else:
        text += "no timestamp"
    return f"{text}; {WINDOWS_LEAVES}"


def signature_facts(exe):
    facts = signature.examine(exe)
    if facts["problem"]:
        no_match(f"Velbrin.exe: {escaped(facts['problem'], 200)}")
    return facts


def not_the_build(preset, name, signed, problem):
    no_match(f"Velbrin.exe is not the {escaped(preset, 40)} build of {name}{' with its signature' if signed else ''}"
             f": {escaped(problem, 120)}")


# The source, from this clone.

def git(*arguments, cwd=TOP):
    return run(["git", "-C", cwd, *arguments])


def trusted_clone(short):
    code, _ = git("rev-parse", "--git-dir")
    if code == 0:
        return
    trusting, _ = run(["git", "-c", "safe.directory=*", "-C", TOP, "rev-parse", "--git-dir"])
    if trusting == 0:
        cannot_check(f"git does not trust this clone ({escaped(TOP, 80)}), which another user owns: "
                     f"git config --global --add safe.directory {escaped(TOP, 80)}, then run this again")
    cannot_check(f"this tree ({escaped(TOP, 80)}) is not a git clone, so commit {short} cannot be had: "
                 "run this from a clone of Velbrin")


def holders(commit):
    """Which branches and tags of this clone hold COMMIT, for the verdict."""
    code, out = git("for-each-ref", "--contains", commit, "--format=%(refname:short)", "refs/heads", "refs/tags",
                    "refs/remotes")
    names = [escaped(n, 60) for n in out.split() if n] if code == 0 else []
    if not names:
        return "which no branch or tag of this clone holds"
    return "held by " + ", ".join(names[:3]) + (f" and {len(names) - 3} more" if len(names) > 3 else "")


def fresh_source(work, rec):
    """(folder, name for the verdicts, name for MATCH) of the source to
    rebuild: a clone of the commit in the check's own folder, with this
    clone's uncommitted changes where the record says it had some."""
    short = rec.commit[:12]
    trusted_clone(short)
    code, _ = git("cat-file", "-e", "--end-of-options", rec.commit + "^{commit}")
    if code != 0:
        cannot_check(f"the zip was built from commit {rec.commit}, which this clone does not have: "
                     "git fetch, then run this again")
    source = os.path.join(work, "source")
    for command in (["git", "clone", "--quiet", "--shared", "--no-checkout", "--", TOP, source],
                    ["git", "-C", source, "checkout", "--quiet", "--detach", rec.commit]):
        code, out = run(command)
        if code != 0:
            cannot_check(f"commit {short} does not check out into {escaped(source, 80)}: {escaped(out, 120)}")
    held = holders(rec.commit)
    if not rec.changes:
        return source, f"commit {short}", f"commit {rec.commit} ({held})"
    code, head = git("rev-parse", "--verify", "HEAD")
    if code != 0 or head.strip() != rec.commit:
        cannot_check(f"the zip was built from commit {short} with uncommitted changes, which only the tree "
                     f"they were made in holds; this clone is at {head.strip()[:12] or 'no commit'}")
    code, changed = git("status", "--porcelain", "--untracked-files=no")
    if code != 0 or not changed.strip():
        # The record says changes, this clone has none: the commit it is.
        return source, f"commit {short}", f"commit {rec.commit} ({held})"
    code, listed = git("ls-files", "-z")
    if code != 0:
        cannot_check("git cannot list this clone's files")
    for name in filter(None, listed.split("\0")):
        origin, copy = os.path.join(TOP, name), os.path.join(source, name)
        if os.path.lexists(copy):
            os.remove(copy)
        if os.path.lexists(origin):
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copy2(origin, copy, follow_symlinks=False)
    return (source, f"commit {short} with this clone's uncommitted changes",
            f"commit {rec.commit} ({held}) with this clone's uncommitted changes")


def commit_time(commit):
    code, out = git("show", "-s", "--format=%ct", "--end-of-options", commit)
    if code != 0 or not out.strip().isdigit():
        cannot_check(f"git gives no time of commit {commit[:12]}")
    return int(out.strip())


# Where to rebuild: here, when this machine is the recorded environment.

def judge_names_here(rec):
    """A record's names judged by this machine's package lists, when they
    can judge them: a name that nothing comes to is NO MATCH. Where they
    cannot (lists of another release, none, or recorded packages gone from
    them), the root decides."""
    import apt
    try:
        cache = apt.Cache()
    except Exception:  # python3-apt raises SystemError and others on unreadable lists
        return
    names, absent = record.archive_names(cache, facts.packages("windows", "toolchains"))
    if names is not None:
        kind, what = record.judge_names(rec.packages, names, absent)
        if kind == "outside":
            outside_names(rec, what)


def commit_build_packages(source):
    """The commit's release build's packages, or None when this machine
    cannot say (no cmake here: then it cannot build here either)."""
    if shutil.which("cmake") is None:
        return None
    try:
        return facts.packages("windows", facts.presets(source).release.toolchain, top=source)
    except facts.FactsError:
        return None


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
             f"release build nor one they depend on in Debian {rec.debian_release}")


# The rebuild, here or in a root, and its result.

def rebuild_arguments(out, rec):
    return ["--out", out, "--build-date", str(rec.build_seconds), "--program", os.path.join(out, "Velbrin.zip.exe")]


def rebuild_here(source, out, rec, name):
    with Step(f"rebuilding {name} with this machine's packages, the recorded ones"):
        process = start([sys.executable, "-P", "-s", "-m", "machinery.rebuild", *rebuild_arguments(out, rec)],
                        cwd=source, python_path=TOP)
        status = wait(process)
    return status


def forward(stream, kept):
    """Lines of STREAM to stderr as they come, the last ones kept."""
    for raw in iter(stream.readline, b""):
        line = raw.decode("utf-8", "replace").rstrip("\n")
        kept.append(line)
        del kept[:-40]
        print(line, file=sys.stderr, flush=True)


def rebuild_in_root(source, out, rec, mirrors):
    # The verifier's own code and facts run in the root, not the commit's:
    # its machinery, its project.json, and its scripts.
    tools = os.path.join(out, "tools")
    for folder in ("machinery", "scripts"):
        os.makedirs(os.path.join(tools, folder))
        for entry in os.scandir(os.path.join(TOP, folder)):
            if entry.is_file() and not entry.name.endswith(".pyc"):
                shutil.copy(entry.path, os.path.join(tools, folder))
    shutil.copy(os.path.join(TOP, "project.json"), tools)
    # The recorded versions reach the root as data, which the rebuild checks
    # against that release's archive before apt installs any.
    with open(os.path.join(out, "pins"), "w") as f:
        f.writelines(f"{name} {version}\n" for name, version in rec.packages)
    command = ["bash", os.path.join(TOP, "scripts", "in-debian.sh"),
               *(a for package in facts.packages("rebuild") for a in ("--include", package)), *mirrors,
               "--source", source, "--output", out, "--", rec.debian_release,
               "env", "PYTHONPATH=/output/tools", "/usr/bin/python3", "-P", "-s", "-m", "machinery.rebuild",
               *rebuild_arguments("/output", rec), "--install", "/output/pins"]
    kept = []
    with Step(f"rebuilding in a fresh root of Debian {rec.debian_release} with the {len(rec.packages)} recorded packages"):
        process = start(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        reader = threading.Thread(target=forward, args=(process.stderr, kept), daemon=True)
        reader.start()
        status = wait(process)
        reader.join(timeout=10)
    return status, kept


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


def judge_result(result, rec, where_text, name, signed):
    kind, what = result["result"], [str(w) for w in result.get("what", [])]
    if kind == "differs":
        problem, preset = (what + ["", ""])[:2]
        not_the_build(preset, name, signed, problem)
    if kind == "outside":
        outside_names(rec, [escaped(what[0], 60)])
    if kind == "unneeded":
        no_match(f"Velbrin.buildinfo records {first_few(what)}, which the release build's packages do not come "
                 f"to in Debian {rec.debian_release}")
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
        free = shutil.disk_usage(tempfile.gettempdir()).free
        if free < 200 << 20:
            cannot_check(f"the build of {name} failed, with {free >> 20} MiB left on the disk of the temporary "
                         "folder: free some space, or set TMPDIR to another disk")
        no_match(f"{name} does not build in the recorded environment ({escaped(step, 60)} exited {status}; its "
                 "log is shown above)")
    if kind != "built":
        cannot_check(f"the rebuild gave a result this check does not know ({escaped(kind, 40)})")


def read_file(path, limit):
    with open(path, "rb") as f:
        return f.read(limit)


def check(zip_path, mirrors, work):
    data, files = read_zip(zip_path)
    check_sums(files)
    try:
        rec = record.Record(files["Velbrin.buildinfo"])
    except record.RecordError as e:
        no_match(f"Velbrin.buildinfo is not a record this verifier reads: {escaped(e, 180)}")
    exe = files["Velbrin.exe"]
    facts = signature_facts(exe)
    if not rec.commit:
        cannot_check("Velbrin.buildinfo names no commit: the zip was built from a source outside git, so "
                     "nothing says what to rebuild")
    if rec.origin != "Debian":
        cannot_check(f"Velbrin.buildinfo records a build in {rec.origin}, not Debian, so no environment "
                     "can be made to rebuild it")
    source, name, match_name = fresh_source(work, rec)
    seconds = commit_time(rec.commit)
    form = signature.difference(data, zipform.zip_bytes(files, seconds))
    if form:
        no_match(f"the zip is not in a release zip's form (its files stored in a fixed order, dated by their "
                 f"commit, and nothing else): {form}")

    origin, debian_release, architecture = record.this_machine()
    where_text = (f"the zip was built in Debian {rec.debian_release} ({rec.architecture}) with other packages than this "
                  "machine's")
    here = False
    if (origin, debian_release, architecture) == ("Debian", rec.debian_release, rec.architecture):
        judge_names_here(rec)
        wanted = commit_build_packages(source)
        if wanted is not None:
            held = record.closure(wanted, record.installed_packages())
            here = held == rec.packages
            where_text += ": " + environment_differences(rec, dict(held))
        else:
            where_text += ": this machine lacks cmake, a package of the build"
    else:
        where_text += f": Debian {rec.debian_release} (here {debian_release or origin})"

    out = os.path.join(work, "out")
    os.makedirs(out)
    with open(os.path.join(out, "Velbrin.zip.exe"), "wb") as f:
        f.write(exe)
    if here:
        where = "built with this machine's packages, the recorded ones"
        status = rebuild_here(source, out, rec, name)
        kept = []
    else:
        where = f"built in a root of Debian {rec.debian_release} made for it with the recorded packages"
        if mirrors:
            where += " of the archives named (" + ", ".join(escaped(m, 80) for m in mirrors[1::2]) + ")"
        status, kept = rebuild_in_root(source, out, rec, mirrors)
        if status == 125:
            why = next((line for line in reversed(kept) if line.startswith("in-debian.sh: ")),
                       "in-debian.sh cannot make it")
            cannot_check(f"{where_text}, and a root of Debian {rec.debian_release} cannot be made here: "
                         f"{escaped(why.removeprefix('in-debian.sh: '), 300)}")
        if status == 2 and mirrors:
            raise UsageError("scripts/in-debian.sh refuses the --mirror or --security-mirror given (the line "
                             "above says why)")
    if status >= 128:
        raise Interrupted(status)
    result = result_of(out)
    if result is None:
        if here:
            log = os.path.join(out, "build.log")
            if os.path.isfile(log):
                print(read_file(log, 1 << 20).decode("utf-8", "replace")[-3000:], file=sys.stderr)
        cannot_check(f"the rebuild of {name} ended without a result (exit {status}; the end of its output is "
                     "above, on stderr)")
    if result["result"] == "failed":
        print(read_file(os.path.join(out, "build.log"), 1 << 20).decode("utf-8", "replace")[-3000:],
              file=sys.stderr)
    judge_result(result, rec, where_text, name, facts["signed"])
    preset = escaped(result.get("preset", "release"), 40)

    with Step("comparing every byte"):
        built = read_file(os.path.join(out, "Velbrin.built.exe"), zipform.MAX_MEMBER)
        remade_data = read_file(os.path.join(out, "remade.zip"), zipform.MAX_ZIP)
        rebuilt = signature.examine(exe, built)
        if rebuilt["problem"]:
            not_the_build(preset, name, facts["signed"], rebuilt["problem"])
        maker = f"the {preset} build of {name}" + (" and its signature make" if facts["signed"] else " makes")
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
            f"(Debian {rec.debian_release}, {rec.architecture}); {signature_text(facts)}")


def verify(zip_path, mirrors):
    work = work_folder()
    try:
        return check(zip_path, mirrors, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    catch_signals()
    parser = argparse.ArgumentParser(prog="python3 -m machinery.check", add_help=False)
    parser.add_argument("--mirror")
    parser.add_argument("--security-mirror")
    parser.add_argument("zip")
    try:
        args = parser.parse_args(argv)
    except SystemExit:
        return USAGE
    mirrors = []
    for option, value in (("--mirror", args.mirror), ("--security-mirror", args.security_mirror)):
        if value is not None:
            mirrors += [option, value]
    try:
        find_needs()
        text, code = verify(os.path.abspath(args.zip), mirrors), 0
    except Verdict as v:
        text, code = v.text, v.code
    except UsageError as e:
        print(f"verify-release.sh: {e}", file=sys.stderr)
        return USAGE
    except KeyboardInterrupt:
        return 130
    except Interrupted as e:
        return e.code
    except OSError as e:
        # This machine's trouble: a full disk, a folder it may not write.
        where = f" ({escaped(e.filename, 100)})" if e.filename else ""
        text, code = f"CANNOT CHECK: this machine cannot do a step of the check: {escaped(e.strerror or e, 100)}" \
                     f"{where}", 2
    except Exception as e:  # any other failure on what the zip holds: never a MATCH
        text, code = f"NO MATCH: the check of the zip failed: {type(e).__name__}: {escaped(e, 150)}", 1
    print(escaped(text, LINE_LIMIT if code == 1 else 2000))
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
