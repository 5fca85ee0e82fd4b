"""The release: the release preset built through the presets, its
Velbrin.exe signed (or a copy signed elsewhere taken), and the zip written
at build/Velbrin-VERSION-PRESET.zip (facts.zip_path()).

    bash scripts/release.sh [--sign-pkcs12 PFX --sign-password-file FILE [--sign-timestamp-url URL]
                             | --signed-program EXE]

It installs what it needs first (the windows role and the release
preset's toolchain; sign too when it signs), says in one line what it will
do with Velbrin.exe, then runs `cmake --preset P` and `cmake --build
--preset P --target Velbrin` (P the release preset) in the build
environment (machinery.environment), their output in
build/release-build.log. The zip holds that Velbrin.exe as built, signed
with PFX, or EXE once it is that build with one sound signature added;
README.txt (machinery.texts), Velbrin.buildinfo (machinery.record) and
SHA256SUMS (machinery.sums), in the zip's form (machinery.zipform).
SOURCE_DATE_EPOCH, when set, is the record's Build-Date.

The zip's path goes to stdout. A refusal is one line on stderr that starts
"Velbrin release:" and says what is wrong, exit 1, and leaves no zip under
the release's name (an earlier run's goes too). A wrong command line exits
64 with the usage, --help 0; an interruption 128 + the signal (Ctrl-C 130).

The release check's rebuild (machinery.rebuild) runs the same functions
over a clone of the recorded commit, with the zip's Velbrin.exe as the copy
signed elsewhere: the same tree and packages give the same bytes.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from machinery import environment, facts, setup, signing, steps, zipform
from machinery.steps import Interrupted, Step

USAGE = 64
NAME = "release.sh"
HELP = """\
usage: bash scripts/release.sh [--sign-pkcs12 PFX --sign-password-file FILE [--sign-timestamp-url URL]]
                               [--signed-program EXE]

Makes the release zip, build/Velbrin-VERSION-PRESET.zip: it installs the
Debian packages that the release needs (through sudo when not root), builds
the release preset (cmake --preset, cmake --build --preset), and writes the
zip of its Velbrin.exe, README.txt, Velbrin.buildinfo and SHA256SUMS, the
same bytes from the same tree and packages. Its path goes to stdout.

  --sign-pkcs12 PFX         the certificate and key (.pfx or .p12) that sign
                            the zip's Velbrin.exe (Authenticode, SHA-256)
  --sign-password-file FILE the file whose first line is PFX's password
                            (read by osslsigncode and openssl alone)
  --sign-timestamp-url URL  an RFC 3161 timestamp server (http:// or
                            https://); without it the signature carries none
  --signed-program EXE      a copy of this build's Velbrin.exe signed
                            elsewhere (signtool, a token), which the zip
                            takes once it is the build with one sound
                            signature added; not with the --sign- options
  -h, --help                this text

Without them Velbrin.exe stays unsigned. SOURCE_DATE_EPOCH, when set, is
the build's recorded time. A refusal is one line that starts
"Velbrin release:", exit 1, and no zip; a wrong command line exits 64;
Ctrl-C 130. Read docs/signing.md and docs/release-check.md.
"""
SHORT_USAGE = ("usage: bash scripts/release.sh [--sign-pkcs12 PFX --sign-password-file FILE "
               "[--sign-timestamp-url URL]] [--signed-program EXE] (-h for help)")
OPTIONS = ("--sign-pkcs12", "--sign-password-file", "--sign-timestamp-url", "--signed-program")
LOG = os.path.join("build", "release-build.log")


class Refusal(Exception):
    """What keeps the zip from being made, in one line."""


class BuildFailed(Exception):
    """A step of the build that failed: its command and exit status."""

    def __init__(self, command, status):
        super().__init__(f"{' '.join(command)} exited {status}")
        self.command, self.status = command, status


class UsageError(Exception):
    pass


class Signing:
    """How the zip's Velbrin.exe is signed: with PKCS12 here, as a copy
    SIGNED_PROGRAM signed elsewhere, or not at all (all empty)."""

    def __init__(self, pkcs12="", password_file="", timestamp_url="", signed_program=""):
        self.pkcs12, self.password_file = pkcs12, password_file
        self.timestamp_url, self.signed_program = timestamp_url, signed_program

    @property
    def signs_here(self):
        return bool(self.pkcs12 or self.password_file or self.timestamp_url)


def one_line(text):
    """TEXT as one line: the parts of a text of lines (setup's, whose command
    has a line of its own) joined by spaces."""
    return " ".join(part.strip() for part in str(text).replace("\r", "\n").split("\n") if part.strip())


def options_problem(given):
    """What is wrong with the signing options as given, or '': the checks
    that need no tool."""
    if given.signed_program:
        if given.signs_here:
            return ("--signed-program and the --sign- options are both given: the zip takes a copy signed "
                    "elsewhere or signs its own, not both; leave out --signed-program to sign here, or "
                    "--sign-pkcs12, --sign-password-file and --sign-timestamp-url to take the copy")
        if not os.path.isfile(given.signed_program):
            return f"--signed-program: no such file: {given.signed_program}"
        return ""
    if given.signs_here:
        return signing.inputs_problem(given.pkcs12, given.password_file, given.timestamp_url)
    return ""


def plan(given):
    """The line that says what the release does with Velbrin.exe."""
    if given.signed_program:
        return (f"the zip takes {given.signed_program} as Velbrin.exe, once it finds that it is this build, with "
                "one sound signature added or none")
    if given.timestamp_url:
        return (f"Velbrin.exe will be signed with the certificate in {given.pkcs12}, timestamped by "
                f"{given.timestamp_url}")
    if given.pkcs12:
        return f"Velbrin.exe will be signed with the certificate in {given.pkcs12}, without a timestamp"
    return "Velbrin.exe stays unsigned (--sign-pkcs12 or --signed-program signs it)"


def release_build(top):
    """The release preset's Build (machinery.facts)."""
    try:
        return facts.presets(top).release
    except facts.FactsError as e:
        raise Refusal(f"the presets cannot be read: {e}") from None


def needed_packages(top, given):
    packages = facts.packages("windows", release_build(top).toolchain, top=top)
    if given.signs_here:
        packages += [p for p in facts.packages("sign", top=top) if p not in packages]
    return packages


# The build.

def read_bounded(path, limit, what):
    try:
        with open(path, "rb") as f:
            data = f.read(limit + 1)
    except OSError as e:
        raise Refusal(f"{what} cannot be read: {path}: {e.strerror}") from None
    if len(data) > limit:
        raise Refusal(f"{what} ({path}) has more than the {limit} bytes that a release's Velbrin.exe can have")
    return data


def build(top, log, env):
    """Configures and builds the release preset of the tree at TOP through
    its presets, the output into LOG (a file open for writing), with the
    environment ENV (environment.for_builds). The bytes of its Velbrin.exe;
    BuildFailed for a step that fails."""
    from machinery import signature
    release = release_build(top)
    for command in (["cmake", "--preset", release.preset],
                    ["cmake", "--build", "--preset", release.preset, "--target", "Velbrin"]):
        log.write(("$ " + " ".join(command) + "\n").encode())
        log.flush()
        code, _ = steps.run(command, cwd=top, log=log, env=env)
        if code != 0:
            raise BuildFailed(command, code)
    return read_bounded(release.program, signature.MAX_IMAGE, "the built Velbrin.exe")


def program_for_zip(built, given, work):
    """The zip's Velbrin.exe: BUILT, signed here in WORK, or the copy signed elsewhere."""
    from machinery import signature
    if given.signed_program:
        copy = read_bounded(given.signed_program, signature.MAX_IMAGE + signature.MAX_TABLE, "--signed-program")
        found = signature.examine(copy, built)
        if found["problem"]:
            raise Refusal(f"--signed-program ({given.signed_program}) is not this build's Velbrin.exe with one "
                          f"sound signature added: {found['problem']}")
        return copy
    if given.pkcs12:
        folder = os.path.join(work, "signing")
        try:
            return signing.sign(built, given.pkcs12, given.password_file, given.timestamp_url, folder)
        except signing.SigningError as e:
            raise Refusal(str(e)) from None
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return built


def git(top, *arguments):
    """git's output of ARGUMENTS in TOP, or None when it fails or is not there.
    --no-optional-locks: reading the tree's state writes nothing of it (git
    status would refresh the index)."""
    try:
        done = subprocess.run(["git", "--no-optional-locks", "-C", top, *arguments], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
    except OSError:
        return None
    return done.stdout if done.returncode == 0 else None


def source_state(top):
    """(commit, changes, seconds): the commit the tree at TOP is of ('' outside
    git), whether its tracked files have uncommitted changes, and the commit's
    time, which dates the zip's files (1980-01-01 outside git)."""
    commit = (git(top, "rev-parse", "--verify", "HEAD") or "").strip()
    if not commit or any(c not in "0123456789abcdef" for c in commit):
        return "", False, zipform.EARLIEST
    changes = bool(git(top, "status", "--porcelain", "--untracked-files=no"))
    committed = (git(top, "show", "-s", "--format=%ct", "HEAD") or "").strip()
    return commit, changes, int(committed) if committed.isdigit() else zipform.EARLIEST


def zip_files(top, built, exe, date_seconds=None):
    """({name: bytes} of the zip's four files, the time that dates them), for
    the tree at TOP, its build BUILT and the zip's Velbrin.exe EXE."""
    try:
        from machinery import record, signature, sums, texts
    except ImportError as e:
        raise Refusal(f"making the release zip needs Python's {e.name}: "
                      f"{facts.install_line([facts.package_of(e.name) or e.name])}") from None
    # What README.txt says of the signature is what the signature is.
    found = signature.examine(exe, built)
    if found["problem"]:
        raise Refusal(f"the zip's Velbrin.exe is not the build with at most one sound signature added: "
                      f"{found['problem']}")
    commit, changes, seconds = source_state(top)
    try:
        info = record.record_for_build(facts.version(top), built, release_build(top).toolchain, commit, changes,
                                       top=top, seconds=date_seconds)
    except ValueError as e:  # SOURCE_DATE_EPOCH that is no count of seconds
        raise Refusal(str(e)) from None
    files = {"Velbrin.exe": exe, "Velbrin.buildinfo": info}
    try:
        files["README.txt"] = texts.readme(info, found, facts.zip_name(top), top)
    except (OSError, texts.TextError) as e:
        raise Refusal(f"README.txt cannot be written: {e}") from None
    files["SHA256SUMS"] = sums.text(files)
    return files, seconds


def make_zip(top, given, work, log, env, date_seconds=None):
    """(the zip's bytes, the built Velbrin.exe's) for the tree at TOP: built,
    signed as GIVEN says, packed. WORK: a folder of the job's own."""
    release = release_build(top)
    with Step(f"building the {release.preset} preset"):
        built = build(top, log, env)
    with Step("making the zip"):
        exe = program_for_zip(built, given, work)
        files, seconds = zip_files(top, built, exe, date_seconds)
        return zipform.zip_bytes(files, seconds), built


def remove(*paths):
    for path in paths:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def log_tail(path, lines=30):
    """The last LINES of the log at PATH, for the releaser."""
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - 16384))
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return ""
    return "\n".join(text.splitlines()[-lines:])


def release(top, given):
    """Makes the zip at facts.zip_path(TOP); its path. Refusal otherwise,
    with no zip left under that name."""
    zip_path = facts.zip_path(top)
    partial = zip_path + ".part"
    # A failed run leaves no zip under the release's name, signed, unsigned
    # or half made.
    remove(zip_path, partial)
    base = os.path.abspath(os.environ.get("TMPDIR") or "/tmp")
    try:
        work = tempfile.mkdtemp(prefix="velbrin-release.", dir=base)
    except OSError as e:
        raise Refusal(f"no folder can be made in the temporary folder {base} ({e.strerror}): set TMPDIR to a "
                      "writable folder") from None
    log_path = os.path.join(top, LOG)
    try:
        tmp = os.path.join(work, "tmp")
        os.makedirs(tmp)
        os.makedirs(os.path.dirname(log_path), exist_ok=True)
        with open(log_path, "wb") as log:
            try:
                data, _ = make_zip(top, given, work, log, environment.for_builds(tmp))
            except BuildFailed as e:
                log.flush()
                tail = log_tail(log_path)
                if tail:
                    print(tail, file=sys.stderr)
                raise Refusal(f"the {release_build(top).preset} preset does not build ({e}; its output is in "
                              f"{log_path})") from None
        with open(partial, "wb") as f:
            f.write(data)
        os.replace(partial, zip_path)
    except OSError as e:
        remove(partial, zip_path)
        where = f" ({e.filename})" if e.filename else ""
        raise Refusal(f"this machine cannot do a step of the release: {e.strerror}{where}") from None
    except BaseException:
        remove(partial, zip_path)
        raise
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return zip_path


def parse(argv):
    """The Signing of the command line; UsageError for a wrong one, None for --help."""
    values = dict.fromkeys(OPTIONS, "")
    i = 0
    while i < len(argv):
        word = argv[i]
        if word in ("-h", "--help"):
            return None
        option, equals, value = word.partition("=")
        if option in OPTIONS:
            if not equals:
                if i + 1 >= len(argv):
                    raise UsageError(f"{option} needs a value")
                i += 1
                value = argv[i]
            if values[option]:
                raise UsageError(f"{option} is given twice")
            if not value:
                raise UsageError(f"{option} needs a value")
            values[option] = value
        elif word.startswith("-"):
            raise UsageError(f"unknown option {word}")
        else:
            raise UsageError(f"it takes no arguments, only options: {word}")
        i += 1
    return Signing(values["--sign-pkcs12"], values["--sign-password-file"], values["--sign-timestamp-url"],
                   values["--signed-program"])


def main(argv, top=facts.TOP):
    steps.NAME = NAME
    steps.catch_signals()
    environment.clean()
    try:
        given = parse(argv)
    except UsageError as e:
        print(f"{NAME}: {e}\n{SHORT_USAGE}", file=sys.stderr)
        return USAGE
    if given is None:
        print(HELP, end="")
        return 0
    try:
        try:
            # A refused run leaves no zip under the release's name: an
            # earlier run's goes first, whatever the refusal.
            try:
                zip_path = facts.zip_path(top)
            except facts.FactsError as e:
                raise Refusal(f"the facts cannot be read: {e}") from None
            remove(zip_path, zip_path + ".part")
            problem = options_problem(given)
            if problem:
                raise Refusal(problem)
            try:
                setup.need(needed_packages(top, given), NAME)
            except setup.CannotInstall as e:
                raise Refusal(str(e)) from None
            steps.say(plan(given))
            zip_path = release(top, given)
        except Refusal as e:
            print(f"Velbrin release: {one_line(e)}", file=sys.stderr)
            return 1
    except KeyboardInterrupt:
        return 130
    except Interrupted as e:
        return e.code
    if steps.interrupted():  # one whose Interrupted a library ignored
        return steps.interrupted()
    print(zip_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
