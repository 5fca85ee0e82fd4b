"""The release check behind scripts/verify-release.sh (run with Debian's
/usr/bin/python3; docs/release-check.md says what each verdict means):

    python3 -m release.check [--mirror URL] [--security-mirror URL] ZIP

Prints one verdict on stdout: MATCH (exit 0), NO MATCH and what differs or
could not be read (exit 1), or CANNOT CHECK and why (exit 2: the recorded
environment cannot be had here). Any error of any step is NO MATCH. A usage
error is exit 2 with no verdict; Ctrl-C exit 130 with none.

Nothing of the zip becomes code, an option or a package name: the zip is
copied once into the check's own folder and read from there with zipfile,
its sizes first; the record's every field has one form, checked before
anything is built or fetched; each value reaches a command as one argument.
"""
import argparse
import hashlib
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import zipfile

from release import project
from release import record as release_record
from release import zipform as release_zip
from release import rebuild
from release.steps import Interrupted, catch_signals, run, stop

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = project.TOP

# A release's files are 5 to 30 KiB: anything near these bounds is no release.
MEMBER_LIMIT = 1 << 20
ZIP_LIMIT = 4 << 20
SUMMED = ("README.txt", "Velbrin.buildinfo", "Velbrin.exe")
WINDOWS_LEAVES = "whether Windows trusts that certificate's root is for Windows to say"


class Verdict(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code, self.text = code, text


def no_match(text):
    raise Verdict(1, "NO MATCH: " + text)


def cannot_check(text):
    raise Verdict(2, "CANNOT CHECK: " + text)


def printable(text):
    return text if text.isprintable() else repr(text)


def difference(got, want):
    """How GOT differs from WANT, in one line; '' when it does not: the
    signature module's wording, for every byte the check compares."""
    from release import signature
    return signature.difference(got, want)


# The signature module's one entry point.
def examine(exe, built=None):
    from release import signature
    return signature.examine(exe, built)


def git(*arguments):
    return run(["git", "-C", TOP, *arguments])


# The zip, read once from the check's own copy.
def read_zip(path, copy):
    try:
        with open(path, "rb") as f:
            data = f.read(ZIP_LIMIT + 1)
    except OSError as e:
        no_match(f"{path} cannot be read: {e.strerror}")
    if len(data) > ZIP_LIMIT:
        no_match(f"{path} has more than {ZIP_LIMIT} bytes, more than a release zip holds")
    with open(copy, "wb") as f:
        f.write(data)
    try:
        archive = zipfile.ZipFile(copy)
    except (zipfile.BadZipFile, OSError, ValueError, EOFError):
        no_match(f"{path} is not a zip archive")
    with archive:
        infos = archive.infolist()
        names = [info.filename for info in infos]
        for name in sorted(set(names)):
            if names.count(name) > 1:
                no_match(f"the zip holds {printable(name)} {names.count(name)} times; a release holds each of its "
                         "files once")
        if sorted(names) != sorted(release_zip.MEMBERS):
            no_match(f"the zip holds {' '.join(printable(n) for n in sorted(names))}; a release holds README.txt, "
                     "SHA256SUMS, Velbrin.buildinfo and Velbrin.exe")
        files = {}
        for info in infos:
            mode = info.external_attr >> 16
            if info.is_dir() or (info.create_system == 3 and mode and not stat.S_ISREG(mode)):
                no_match(f"the zip's {info.filename} is not a plain file")
            if info.file_size > MEMBER_LIMIT:
                no_match(f"the zip's {info.filename} declares {info.file_size} bytes, more than a release's file "
                         f"holds ({MEMBER_LIMIT}); it was not unpacked")
            try:
                with archive.open(info) as member:
                    content = member.read(MEMBER_LIMIT + 1)
            except Exception as e:  # zipfile raises many kinds on broken members
                no_match(f"the zip's {info.filename} cannot be read: {type(e).__name__}: {e}")
            if len(content) != info.file_size:
                no_match(f"the zip's {info.filename} does not hold the {info.file_size} bytes it declares")
            files[info.filename] = content
    return data, files


def check_sums(files):
    try:
        lines = files["SHA256SUMS"].decode("ascii").split("\n")
    except UnicodeDecodeError:
        no_match("SHA256SUMS is not ASCII text")
    listed = []
    for line in lines:
        line = line.removesuffix("\r")
        if not line:
            continue
        sum_, _, name = line.partition(" ")
        name = name[1:] if name[:1] in (" ", "*") else None
        if (len(sum_) != 64 or any(c not in "0123456789abcdefABCDEF" for c in sum_) or name not in SUMMED):
            no_match(f"SHA256SUMS has a line that is not a sum of README.txt, Velbrin.buildinfo or Velbrin.exe: "
                     f"{printable(line[:100])}")
        got = hashlib.sha256(files[name]).hexdigest()
        if got != sum_.lower():
            no_match(f"{name} does not match its sum in SHA256SUMS (it is {got})")
        listed.append(name)
    if sorted(listed) != sorted(SUMMED):
        no_match("SHA256SUMS must list README.txt, Velbrin.buildinfo and Velbrin.exe once each; it lists "
                 + (" ".join(listed) or "nothing"))


def signature_text(facts):
    if not facts["signed"]:
        return "unsigned"
    text = f"signed by {facts['signer']} (certificate SHA-256 {facts['signer_sha256']}), "
    if facts["timestamp"]:
        text += (f"timestamped {facts['timestamp']} by {facts['authority']} "
                 f"(certificate SHA-256 {facts['authority_sha256']})")
    else:
        text += "no timestamp"
    return f"{text}; {WINDOWS_LEAVES}"


def release_build(source):
    """(preset, folder) of the release build, from the source's own table."""
    # Its output alone: what it says of installing jq goes to stderr.
    try:
        said = subprocess.run(["bash", "-c", '. "$1" && printf "%s\\n%s\\n" "$VELBRIN_RELEASE_PRESET" '
                               '"$VELBRIN_RELEASE_FOLDER"', "release-build",
                               os.path.join(source, "scripts", "windows_builds.sh")],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
    except OSError as e:
        no_match(f"the commit's scripts/windows_builds.sh cannot be run: {e.strerror}")
    lines = said.stdout.splitlines()
    if said.returncode != 0 or len(lines) != 2:
        no_match(f"the commit's scripts/windows_builds.sh names no release build: {said.stderr.strip()[-200:]}")
    return lines


def fresh_source(work, record):
    """(folder, name) of the source to rebuild, in a folder of its own."""
    short = record.commit[:12]
    source = os.path.join(work, "source")
    code, _ = git("rev-parse", "--git-dir")
    if code != 0:
        cannot_check(f"this tree ({TOP}) is not a git clone, so commit {short} cannot be had")
    code, _ = git("cat-file", "-e", "--end-of-options", record.commit + "^{commit}")
    if code != 0:
        cannot_check(f"the zip was built from commit {record.commit}, which this clone does not have: "
                     "git fetch, then run this again")
    code, head = git("rev-parse", "--verify", "HEAD")
    if record.changes:
        if code != 0 or head.strip() != record.commit:
            cannot_check(f"the zip was built from commit {short} with uncommitted changes, which only the tree "
                         f"they were made in holds; this clone is at {head.strip()[:12] or 'no commit'}")
        code, listed = run(["git", "-C", TOP, "ls-files", "-z"])
        if code != 0:
            no_match(f"git cannot list this tree's files: {listed.strip()[:200]}")
        for name in filter(None, listed.split("\0")):
            origin = os.path.join(TOP, name)
            if not os.path.lexists(origin):
                continue  # deleted: so it is in the tree that was built
            os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
            shutil.copy2(origin, os.path.join(source, name), follow_symlinks=False)
        return source, f"commit {short} with this clone's uncommitted changes"
    for command in (["git", "clone", "--quiet", "--shared", "--no-checkout", "--", TOP, source],
                    ["git", "-C", source, "checkout", "--quiet", record.commit + "^{commit}"]):
        code, out = run(command)
        if code != 0:
            no_match(f"commit {short} does not check out into {source}: {out.strip()[:200]}")
    return source, f"commit {short}"


def commit_time(commit):
    code, out = git("show", "-s", "--format=%ct", "--end-of-options", commit)
    if code != 0 or not out.strip().isdigit():
        no_match(f"git gives no time of commit {commit[:12]}: {out.strip()[:200]}")
    return int(out.strip())


def environment_differences(record, here):
    """What differs between the recorded packages and those here, for a verdict."""
    recorded, differs = dict(record.packages), []
    for name, version in record.packages:
        if name not in here:
            differs.append(f"{name} {version} (not installed here)")
        elif here[name] != version:
            differs.append(f"{name} {version} (here {here[name]})")
    differs += [f"{name} (here {version}, not recorded)" for name, version in here.items() if name not in recorded]
    if len(differs) > 8:
        differs = differs[:8] + [f"{len(differs) - 8} more"]
    return ", ".join(differs) or "the same recorded versions, but other build packages installed here"


def rebuild_command(out, preset, folder, facts, commit, changes):
    return ["--out", out, "--preset", preset, "--folder", folder, "--signer", facts["signer"],
            "--timestamp", facts["timestamp"], "--commit", commit, "--changes", "1" if changes else "0"]


def build_in_root(work, source, out, record, mirrors, rebuild_arguments, where_text):
    # The verifier's own code and package list run in the root, not the commit's.
    tools = os.path.join(out, "tools")
    for folder, names in (("release", [n for n in os.listdir(HERE) if n.endswith(".py")]),
                          ("scripts", ["deps.sh", "in-debian.sh", "debian-releases.txt"])):
        os.makedirs(os.path.join(tools, folder))
        for name in names:
            shutil.copy(os.path.join(TOP, folder, name), os.path.join(tools, folder))
    # The recorded versions reach the root as data: the step in it checks
    # the names against that release's archive before apt installs any.
    with open(os.path.join(out, "pins"), "w") as f:
        f.writelines(f"{name} {version}\n" for name, version in record.packages)
    command = ["bash", os.path.join(TOP, "scripts", "in-debian.sh"),
               *(a for package in project.packages("rebuild") for a in ("--include", package)),
               *mirrors,
               "--source", source, "--output", out, "--", record.release,
               "env", "PYTHONPATH=/output/tools", "/usr/bin/python3", "-m", "release.rebuild", *rebuild_arguments("/output"),
               "--install", "/output/pins"]
    print(f"verify-release.sh: building in a root of Debian {record.release} with the recorded packages",
          file=sys.stderr)
    errors_path = os.path.join(work, "in-debian.err")
    with open(errors_path, "wb") as errors:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=errors, stderr=errors, process_group=0)
        try:
            status = process.wait()
        except BaseException:
            stop(process)
            raise
    with open(errors_path, "rb") as f:
        said = f.read().decode("utf-8", "replace").splitlines()
    if status == 125:
        why = next((line for line in reversed(said) if line.startswith("in-debian.sh: ")), "in-debian.sh exited 125")
        cannot_check(f"{where_text}; that root cannot be made here ({why}); install exactly those versions here, "
                     f"or let this make a root of Debian {record.release} with them (scripts/in-debian.sh, "
                     "mmdebstrap, and root or user namespaces); --mirror URL names another archive, such as a "
                     "snapshot archive that still serves those versions")
    refused = os.path.join(out, "install.txt")
    if status == rebuild.INSTALL_REFUSED and os.path.isfile(refused):
        with open(refused, "rb") as f:
            kind, _, what = f.read(4096).decode("ascii", "replace").strip().partition(" ")
        if kind == "outside":
            no_match(f"Velbrin.buildinfo records the package {what}, which is neither a package of the release "
                     f"build nor one they depend on in Debian {record.release}")
        if kind == "unserved":
            cannot_check(f"{where_text}; the archive no longer serves {what}; --mirror URL names another archive, "
                         "such as a snapshot archive that still serves those versions")
    if status != 0:
        print("\n".join(said[-20:]), file=sys.stderr)
        no_match(f"the rebuild in a root of Debian {record.release} failed (exit {status}; the lines above are "
                 "the end of its log)")


def verify(zip_path, mirrors):
    work = tempfile.mkdtemp(prefix="velbrin-verify.")
    try:
        return check(zip_path, mirrors, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check(zip_path, mirrors, work):
    data, files = read_zip(zip_path, os.path.join(work, "release.zip"))
    check_sums(files)
    try:
        record = release_record.Record(files["Velbrin.buildinfo"])
    except release_record.RecordError as e:
        no_match(f"Velbrin.buildinfo is not a record this verifier reads: {e}")
    exe = files["Velbrin.exe"]
    facts = signature_facts(exe)
    if facts["problem"]:
        no_match(f"Velbrin.exe: {facts['problem']}")
    if not record.commit:
        cannot_check("Velbrin.buildinfo names no commit: the zip was built from a source outside git, so "
                     "nothing says what to rebuild")
    if record.origin != "Debian":
        cannot_check(f"Velbrin.buildinfo records a build in {record.origin}, not Debian, so no environment "
                     "can be made to rebuild it")
    source, source_name = fresh_source(work, record)
    seconds = commit_time(record.commit)
    form = difference(data, release_zip.zip_bytes(files, seconds))
    if form:
        no_match(f"the zip is not in a release zip's form (its files stored in a fixed order, dated by their "
                 f"commit, and nothing else): {form}")

    origin, release, architecture = release_record.this_machine()
    here_closure = None
    where_text = f"the zip was built in Debian {record.release} ({record.architecture}) with other packages " \
                 "than this machine's"
    if (origin, release, architecture) == ("Debian", record.release, record.architecture):
        ours = release_record.build_packages()
        here_closure = release_record.closure(ours, release_record.installed_packages())
        allowed = set(ours) | {name for name, _ in here_closure}
        for name, _ in record.packages:
            if name not in allowed:
                no_match(f"Velbrin.buildinfo records the package {name}, which is neither a package of the "
                         f"release build nor one they depend on in Debian {record.release}")
        where_text += ": " + environment_differences(record, dict(here_closure))
    else:
        where_text += f": Debian {record.release} (here {release or origin})"

    preset, folder = release_build(source)
    out = os.path.join(work, "out")
    os.makedirs(os.path.join(out, "stage"))
    with open(os.path.join(out, "stage", "Velbrin.exe"), "wb") as f:
        f.write(exe)

    def rebuild_arguments(at):
        return rebuild_command(at, preset, folder, facts, record.commit, record.changes)

    if here_closure == record.packages:
        where = "built with this machine's packages, the recorded ones"
        print(f"verify-release.sh: building {source_name} with this machine's packages", file=sys.stderr)
        status = rebuild_here(source, rebuild_arguments(out))
        if status != 0:
            with open(os.path.join(out, "build.log"), "rb") as f:
                print(f.read().decode("utf-8", "replace")[-3000:], file=sys.stderr)
            no_match(f"the {preset} preset does not build {source_name} here (exit {status}; the lines above "
                     "are the end of its log)")
    else:
        where = f"built in a root of Debian {record.release} made for it with the recorded packages"
        build_in_root(work, source, out, record, mirrors, rebuild_arguments, where_text)

    built = read_built(os.path.join(out, "Velbrin.built.exe"))
    rebuilt = signature_facts(exe, built)
    note = " (the zip was built from that commit with uncommitted changes)" if record.changes else ""
    if rebuilt["problem"]:
        no_match(f"Velbrin.exe is not the {preset} build of {source_name}"
                 f"{' with its signature' if facts['signed'] else ''}: {rebuilt['problem']}{note}")
    maker = f"the {preset} build of {source_name}" + (" and its signature make" if facts["signed"] else " makes")
    remade = {"Velbrin.exe": exe}
    for name in ("Velbrin.buildinfo", "README.txt", "SHA256SUMS"):
        remade[name] = read_built(os.path.join(out, "stage", name))
        what = difference(files[name], remade[name])
        if what:
            no_match(f"{name} is not what {maker}: {what}")
    what = difference(data, release_zip.zip_bytes(remade, seconds))
    if what:
        no_match(f"the zip is not what {maker}: {what}")
    return (f"MATCH: every byte of the zip is what the {preset} build of {source_name} makes, {where} "
            f"(Debian {record.release}, {record.architecture}); {signature_text(facts)}")


def signature_facts(exe, built=None):
    try:
        facts = examine(exe, built)
    except Exception as e:  # the module must not raise; if it does, that is no match
        no_match(f"Velbrin.exe cannot be read: {type(e).__name__}: {e}")
    return facts


def read_built(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        no_match(f"the rebuild made no {os.path.basename(path)}: {e.strerror}")


def rebuild_here(source, arguments):
    code, _ = run([sys.executable, "-m", "release.rebuild", *arguments], cwd=source,
                  env=dict(os.environ, PYTHONPATH=TOP))
    return code


def main(argv):
    catch_signals()
    parser = argparse.ArgumentParser(prog="bash scripts/verify-release.sh", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mirror", help="another Debian archive for the root, such as a snapshot archive")
    parser.add_argument("--security-mirror", help="another Debian security archive for the root")
    parser.add_argument("zip", help="the release zip")
    args = parser.parse_args(argv)
    if not os.path.isfile(args.zip):
        print(f"verify-release.sh: no such file: {args.zip}", file=sys.stderr)
        return 2
    mirrors = []
    for option, value in (("--mirror", args.mirror), ("--security-mirror", args.security_mirror)):
        if value is not None:
            mirrors += [option, value]
    try:
        text, code = verify(os.path.abspath(args.zip), mirrors), 0
    except Verdict as v:
        text, code = v.text, v.code
    except KeyboardInterrupt:
        return 130
    except Interrupted as e:
        return e.code
    except Exception as e:  # any other failure of any step: fail closed
        text, code = f"NO MATCH: the check of {args.zip} failed: {type(e).__name__}: {e}", 1
    print(text)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
