"""The release zip, made in one run: what CPack runs once the build is done
(cmake/release_make.cmake, its CPACK_POST_BUILD_SCRIPTS), in place of the
empty zip that CPack made, which CPack then copies to its package folder.

    python3 -m machinery.make pack --zip=ZIP --release-zip=FINAL --build-folder=DIR --cmake=CMAKE
        --version=V --build=NAME --zip-name=NAME --work=DIR
        [--sign-pkcs12=PFX --sign-password-file=FILE [--sign-timestamp-url=URL]] [--signed-program=EXE]
    python3 -m machinery.make plan [the same signing options]

pack brings the program up to date (cmake --build DIR --target Velbrin),
takes its Velbrin.exe as built, signed with PFX, or the copy EXE signed
elsewhere once it is that build with one sound signature added, and writes
ZIP: that Velbrin.exe, README.txt (release.texts), Velbrin.buildinfo
(release.record) and SHA256SUMS (release.sums), in the zip's form
(release.zipform). A failure prints one line that starts "Velbrin release:"
and says what is wrong, exits 1 and leaves neither ZIP nor FINAL (the zip
of an earlier run under the release's name).

plan prints what pack will do with those inputs, in one line, for the
configure to show; nothing when no signing is named.
"""
import argparse
import os
import shutil
import subprocess
import sys

from machinery import facts, signing, zipform

SIGNING_OPTIONS = ("sign_pkcs12", "sign_password_file", "sign_timestamp_url")


class Refusal(Exception):
    """What keeps the zip from being made, in one line."""


def one_line(text):
    return str(text).replace("\r", "\\r").replace("\n", "\\n")


def inputs_problem(args):
    """What is wrong with the signing inputs, or ''."""
    signs = any(getattr(args, option) for option in SIGNING_OPTIONS)
    if args.signed_program:
        if signs:
            return ("VELBRIN_SIGNED_PROGRAM and VELBRIN_SIGN_* are both set: the zip takes a copy signed elsewhere "
                    "or signs its own, not both; clear one")
        if not os.path.isfile(args.signed_program):
            return f"VELBRIN_SIGNED_PROGRAM: no such file: {args.signed_program}"
        return ""
    if signs:
        return signing.inputs_problem(args.sign_pkcs12, args.sign_password_file, args.sign_timestamp_url)
    return ""


def plan(args):
    """The line of what pack will do, or '' when it leaves Velbrin.exe unsigned."""
    problem = inputs_problem(args)
    if problem:
        return f"cpack will make none until this is fixed: {problem}"
    if args.signed_program:
        return (f"cpack will put {args.signed_program} in the zip as Velbrin.exe, once it finds that it is this "
                "build, with one sound signature added or none")
    if args.sign_timestamp_url:
        return (f"cpack will sign Velbrin.exe with the certificate in {args.sign_pkcs12}, timestamped by "
                f"{args.sign_timestamp_url}")
    if args.sign_pkcs12:
        return f"cpack will sign Velbrin.exe with the certificate in {args.sign_pkcs12}, without a timestamp"
    return ""


def git(top, *arguments):
    """git's output of ARGUMENTS in TOP, or None when it fails or is not there."""
    try:
        done = subprocess.run(["git", "-C", top, *arguments], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True)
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


def read_bounded(path, limit, what):
    try:
        with open(path, "rb") as f:
            data = f.read(limit + 1)
    except OSError as e:
        raise Refusal(f"{what} cannot be read: {path}: {e.strerror}") from None
    if len(data) > limit:
        raise Refusal(f"{what} ({path}) has more than the {limit} bytes that a release's Velbrin.exe can have")
    return data


def built_program(args):
    """The bytes of Velbrin.exe as built, brought up to date first."""
    try:
        done = subprocess.run([args.cmake, "--build", args.build_folder, "--target", "Velbrin"],
                              stdin=subprocess.DEVNULL, capture_output=True)
        status = done.returncode
    except OSError:
        status = None
    program = os.path.join(args.build_folder, "Velbrin.exe")
    if status != 0 or not os.path.isfile(program):
        raise Refusal(f"Velbrin.exe does not build in {args.build_folder}: cmake --build {args.build_folder} shows why")
    from machinery import signature
    return read_bounded(program, signature.MAX_IMAGE, "the built Velbrin.exe")


def zip_program(args, built):
    """The zip's Velbrin.exe: the build, signed here, or the copy signed elsewhere."""
    from machinery import signature
    if args.signed_program:
        copy = read_bounded(args.signed_program, signature.MAX_IMAGE + signature.MAX_TABLE, "VELBRIN_SIGNED_PROGRAM")
        facts = signature.examine(copy, built)
        if facts["problem"]:
            raise Refusal(f"VELBRIN_SIGNED_PROGRAM ({args.signed_program}) is not this build's Velbrin.exe with one "
                          f"sound signature added: {facts['problem']}")
        return copy
    if args.sign_pkcs12:
        try:
            return signing.sign(built, args.sign_pkcs12, args.sign_password_file, args.sign_timestamp_url,
                                args.work)
        except signing.SigningError as e:
            raise Refusal(str(e)) from None
        finally:
            shutil.rmtree(args.work, ignore_errors=True)
    return built


def release_files(args):
    """{name: bytes} of the zip's four files, and the time that dates them."""
    try:
        from machinery import record, signature, sums, texts
    except ImportError as e:
        raise Refusal(f"making the release zip needs Python's {e.name}: {facts.install_line([facts.package_of(e.name) or e.name])}, "
                      "and Debian's python3 to run it") from None
    built = built_program(args)
    exe = zip_program(args, built)
    # What README.txt says of the signature is what the signature is.
    facts = signature.examine(exe, built)
    if facts["problem"]:
        raise Refusal(f"the zip's Velbrin.exe is not the build with at most one sound signature added: "
                      f"{facts['problem']}")
    commit, changes, seconds = source_state(args.top)
    files = {"Velbrin.exe": exe,
             "Velbrin.buildinfo": record.record_for_build(args.version, built, args.build, commit, changes)}
    try:
        files["README.txt"] = texts.readme(files["Velbrin.buildinfo"], facts, args.zip_name, args.top)
    except (OSError, texts.TextError) as e:
        raise Refusal(f"README.txt cannot be written: {e}") from None
    files["SHA256SUMS"] = sums.text(files)
    return files, seconds


def remove(*paths):
    for path in paths:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def pack(args):
    # A failed run leaves no zip under the release's name, signed, unsigned
    # or half made: CPack's empty one goes, and an earlier run's.
    partial = args.zip + ".part"
    remove(args.release_zip, args.zip, partial)
    try:
        problem = inputs_problem(args)
        if problem:
            raise Refusal(problem)
        files, seconds = release_files(args)
        with open(partial, "wb") as f:
            f.write(zipform.zip_bytes(files, seconds))
        os.replace(partial, args.zip)
    except Refusal as e:
        remove(partial)
        print(f"Velbrin release: {one_line(e)}", file=sys.stderr)
        return 1
    except BaseException:
        remove(partial, args.zip)
        raise
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="python3 -m machinery.make", description=__doc__.split("\n\n")[0])
    parser.add_argument("command", choices=["pack", "plan"])
    for option in ("zip", "release-zip", "top", "build-folder", "cmake", "version", "build", "zip-name", "work"):
        parser.add_argument("--" + option, default="")
    for option in ("sign-pkcs12", "sign-password-file", "sign-timestamp-url", "signed-program"):
        parser.add_argument("--" + option, default="")
    args = parser.parse_args(argv)
    if args.command == "plan":
        line = plan(args)
        if line:
            print(one_line(line))
        return 0
    missing = [option for option in ("zip", "release_zip", "top", "build_folder", "cmake", "version", "build",
                                     "zip_name", "work") if not getattr(args, option)]
    if missing:
        parser.error("pack needs " + ", ".join("--" + option.replace("_", "-") for option in missing))
    try:
        return pack(args)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
