"""The release check's rebuild: the release of a source tree (a clone of
the recorded commit) made again by machinery.release's own functions, with
the zip's Velbrin.exe as the copy signed elsewhere and the recorded
Build-Date, in the environment that the zip's record names.

On this machine the check calls rebuild() in-process. In a fresh chroot
it is the one more process:

    python3 -m machinery.rebuild --out DIR --build-date SECONDS --program EXE [--install PINS]

run in the source's folder. With --install, PINS (a "name version" line
each, the record's packages once checked) are first checked against this
distribution's archive: each name must be one that the release build's
packages can come to (record.archive_names), each version one that the
archive serves. Then apt installs exactly those versions, and what the
chroot holds beyond them that the record does not (another alternative,
such as usrmerge for usr-is-merged) is removed, so that the build's
packages are the recorded ones and nothing else.

Either way it leaves DIR/Velbrin.built.exe (the unsigned build),
DIR/remade.zip and DIR/build.log (the build's output), and a result:
{"result": "built", "preset": P} or {"result": KIND, "what": [...]}, KIND
one of "differs" (EXE is neither the build nor the build with one sound
signature added: what differs, and P), "outside" (a recorded name no build
package comes to), "unserved" (versions the archive does not serve),
"unneeded" (recorded packages the build does not come to), "environment"
(this chroot cannot be made the recorded one), "failed" (a step of the
build failed: its command, its status, and the release's own refusal if
any). The command writes it to DIR/result.json and exits 0 when built, 1
when not, 128 + the signal after one.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile

from machinery import environment, facts, record, release
from machinery.steps import Interrupted, Step, catch_signals, interrupted, run

REBUILD_ROLES = ("windows", "toolchains")


class Unbuilt(Exception):
    def __init__(self, kind, what):
        super().__init__(kind)
        self.kind, self.what = kind, what


def apt_get(arguments, log):
    """apt-get's exit status, its output in LOG."""
    log.write(("$ apt-get " + " ".join(arguments[:6]) + (" ..." if len(arguments) > 6 else "") + "\n").encode())
    log.flush()
    environment_ = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    code, _ = run(["apt-get", "-o", "DPkg::Lock::Timeout=300", *arguments], log=log, env=environment_)
    return code


def release_build(top):
    """The source's release Build."""
    try:
        return facts.presets(top).release
    except facts.FactsError as e:
        raise Unbuilt("failed", ["reading the presets", 1, str(e)]) from None


def commit_build_packages(top):
    """The packages whose closure the source's own release records, from
    the source's own table."""
    try:
        return facts.packages("windows", release_build(top).toolchain, top=top)
    except facts.FactsError as e:
        raise Unbuilt("failed", ["reading project.json", 1, str(e)]) from None


def install_recorded(top, pins, log):
    """Checks PINS against this distribution's archive and installs exactly
    them, then removes what the build's closure holds beyond them."""
    cache = record.package_lists()
    if cache is None:
        raise Unbuilt("environment", ["this chroot's package lists cannot be read"])
    names, absent = record.archive_names(cache, facts.packages(*REBUILD_ROLES))
    if names is None:
        raise Unbuilt("environment", ["this chroot's package lists hold none of the release build's packages"])
    unserved = [f"{name} {version}" for name, version in pins
                if name not in cache or cache[name].versions.get(version) is None]
    kind, what = record.judge_names(pins, names, absent)
    if kind == "outside":
        raise Unbuilt("outside", what)
    if unserved:
        raise Unbuilt("unserved", unserved)
    with Step(f"installing the {len(pins)} recorded packages"):
        code = apt_get(["install", "--yes", "--no-install-recommends", "--allow-downgrades", "--no-remove", "--",
                        *(f"{name}={version}" for name, version in pins)], log)
    if code != 0:
        raise Unbuilt("environment", [f"apt-get cannot install the recorded versions beside the check's own "
                                      f"packages (exit {code}; its output is in the rebuild's log)"])
    recorded = dict(pins)
    wanted = commit_build_packages(top)
    # What the build's closure takes beyond the record comes in through an
    # alternative or a provider that the recording machine lacked (usrmerge
    # where it had usr-is-merged): dpkg removes those packages alone, and
    # what only they needed falls out of the closure with them.
    for _ in range(8):
        installed = record.installed_packages()
        held = record.closure(wanted, installed)
        entries = record.entries(held, recorded, installed)
        if not entries:
            break
        with Step(f"removing {', '.join(entries)}, which the record does not hold"):
            log.write(("$ dpkg --remove -- " + " ".join(entries) + "\n").encode())
            log.flush()
            code, _ = run(["dpkg", "--remove", "--", *entries], log=log)
        if code != 0:
            break
    still = [name for name, _ in held if name not in recorded]
    if still:
        raise Unbuilt("environment", [f"this chroot also holds {', '.join(still[:6])}, which the build's packages "
                                      "come to and the record does not hold, and dpkg cannot remove them"])
    unneeded = [name for name in recorded if name not in dict(held)]
    if unneeded:
        raise Unbuilt("unneeded", unneeded)
    differs = [f"{name} {version}" for name, version in held if recorded[name] != version]
    if differs:
        raise Unbuilt("environment", [f"this chroot holds {', '.join(differs)}, not the recorded versions"])


def rebuild(top, out, program, build_seconds, tmp):
    """The release of the source at TOP made again into OUT, with PROGRAM
    (the zip's Velbrin.exe) as the copy signed elsewhere and BUILD_SECONDS
    as the Build-Date; TMP the build's temporary folder. The result's dict.
    Compared first, so that a program that is not the build is named as
    such, not as a release that refuses it."""
    from machinery import signature

    try:
        preset = release_build(top).preset
    except Unbuilt as e:
        return {"result": e.kind, "what": e.what}
    with open(program, "rb") as f:
        exe = f.read()
    with open(os.path.join(out, "build.log"), "ab") as log:
        try:
            with Step(f"building the {preset} preset"):
                built = release.build(top, log, environment.for_builds(tmp))
        except release.BuildFailed as e:
            return {"result": "failed", "what": [" ".join(e.command), e.status, ""]}
        except release.Refusal as e:
            return {"result": "failed", "what": ["reading the built Velbrin.exe", 0, f"Velbrin release: {e}"]}
    with open(os.path.join(out, "Velbrin.built.exe"), "wb") as f:
        f.write(built)
    found = signature.examine(exe, built)
    if found["problem"]:
        return {"result": "differs", "what": [found["problem"], preset]}
    try:
        with Step("making the zip"):
            exe = release.program_for_zip(built, release.Signing(signed_program=program), tmp)
            files, seconds = release.zip_files(top, built, exe, build_seconds)
    except release.Refusal as e:
        return {"result": "failed", "what": ["making the zip", 0, f"Velbrin release: {release.one_line(e)}"]}
    from machinery import zipform
    with open(os.path.join(out, "remade.zip"), "wb") as f:
        f.write(zipform.zip_bytes(files, seconds))
    return {"result": "built", "preset": preset}


def read_pins(path):
    with open(path) as f:
        return [tuple(line.split(" ")) for line in f.read().splitlines()]


def main(argv):
    catch_signals()
    environment.clean()
    parser = argparse.ArgumentParser(prog="python3 -m machinery.rebuild")
    parser.add_argument("--out", required=True)
    parser.add_argument("--build-date", required=True, type=int)
    parser.add_argument("--program", required=True, help="the zip's Velbrin.exe")
    parser.add_argument("--install", help="the recorded packages to check and install first (in a chroot)")
    args = parser.parse_args(argv)
    top = os.getcwd()
    tmp = tempfile.mkdtemp(prefix="velbrin-rebuild.")
    try:
        if args.install:
            with open(os.path.join(args.out, "build.log"), "ab") as log:
                install_recorded(top, read_pins(args.install), log)
        result = rebuild(top, args.out, args.program, args.build_date, tmp)
    except Unbuilt as e:
        result = {"result": e.kind, "what": e.what}
    except KeyboardInterrupt:
        return 130
    except Interrupted as e:
        return e.code
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if interrupted():  # one whose Interrupted a library ignored
        return interrupted()
    with open(os.path.join(args.out, "result.json"), "w") as f:
        json.dump(result, f)
    return 0 if result["result"] == "built" else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
