"""The release check's rebuild: the release build of the source in the
current folder (a clone of the recorded commit), packed as its releaser
packed it, in the environment that the zip's record names: here, or in a
fresh root made for it, where it first installs the recorded packages.

    python3 -m machinery.rebuild --out DIR --build-date SECONDS --program EXE [--install PINS]

It runs the source's own commands: `cmake --preset P
-DVELBRIN_SIGNED_PROGRAM=EXE` (P the release build's preset, from the
source's cmake/windows_builds.cmake; EXE the zip's Velbrin.exe), `cmake
--build --preset P --target Velbrin`, then `cpack --preset P` with
SOURCE_DATE_EPOCH the recorded build date; it leaves DIR/Velbrin.built.exe
(the unsigned build) and DIR/remade.zip.

With --install (in a fresh root), PINS (a "name version" line each, the
record's packages once checked) are first checked against this Debian
release's archive: each name must be one that the release build's packages
can come to (record.archive_names), each version one that the archive
serves. Then apt installs exactly those versions, and what the root holds
beyond them that the record does not (another alternative, such as
usrmerge for usr-is-merged) is removed, so that the build's packages are
the recorded ones and nothing else.

DIR/result.json says how it went, for the check: {"result": "built",
"preset": P} or {"result": KIND, "what": [...]}, KIND one of "differs"
(EXE is neither the build nor the build with one sound signature added:
what differs, and P), "outside" (a
recorded name no build package comes to), "unserved" (versions the archive
does not serve), "unneeded" (recorded packages the build does not come to),
"environment" (this root cannot be made the recorded one), "failed" (a
step of the build failed: its command, status and the packaging's own
"Velbrin release:" line if any). Its output goes to DIR/build.log; its
progress to stderr. Exit status 0 when built, 1 when not, 130 after Ctrl-C.
"""
import argparse
import json
import os
import shutil
import sys

from machinery import facts
from machinery import record
from machinery.steps import Interrupted, Step, capture, catch_signals, run

REBUILD_ROLES = ("windows", "toolchains")


class Unbuilt(Exception):
    def __init__(self, kind, what):
        super().__init__(kind)
        self.kind, self.what = kind, what


def apt_get(arguments, log):
    """apt-get's exit status, its output in LOG."""
    log.write(("$ apt-get " + " ".join(arguments[:6]) + (" ..." if len(arguments) > 6 else "") + "\n").encode())
    log.flush()
    environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    code, _ = run(["apt-get", "-o", "DPkg::Lock::Timeout=300", *arguments], log=log, env=environment)
    return code


def commit_build_packages(build):
    """The packages whose closure the source's own packaging records for its
    Windows build BUILD, from the source's own table."""
    try:
        return facts.packages("windows", build, top=os.getcwd())
    except facts.FactsError as e:
        raise Unbuilt("failed", ["reading project.json", 1, str(e)]) from None


def release_build():
    """(toolchain, preset, zip path) of the source's release build."""
    top = os.getcwd()
    try:
        release = facts.presets(top).release
        return release.toolchain, release.preset, facts.zip_path(top)
    except facts.FactsError as e:
        raise Unbuilt("failed", ["reading the presets", 1, str(e)]) from None


def install_recorded(pins, log):
    """Checks PINS against this release's archive and installs exactly them,
    then removes what the build's closure holds beyond them."""
    import apt  # python3-apt: the rebuild role of scripts/deps.sh brings it to the root

    cache = apt.Cache()
    names, absent = record.archive_names(cache, facts.packages(*REBUILD_ROLES))
    if names is None:
        raise Unbuilt("environment", ["this root's package lists hold none of the release build's packages"])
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
    build, _, _ = release_build()
    wanted = commit_build_packages(build)
    held = record.closure(wanted, record.installed_packages())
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
        raise Unbuilt("environment", [f"this root also holds {', '.join(still[:6])}, which the build's packages "
                                      "come to and the record does not hold, and dpkg cannot remove them"])
    unneeded = [name for name in recorded if name not in dict(held)]
    if unneeded:
        raise Unbuilt("unneeded", unneeded)
    differs = [f"{name} {version}" for name, version in held if recorded[name] != version]
    if differs:
        raise Unbuilt("environment", [f"this root holds {', '.join(differs)}, not the recorded versions"])


def build(out, program, build_seconds, log):
    """The release build and its package, as the source's releaser makes
    them, with the zip's Velbrin.exe (PROGRAM) as the copy signed elsewhere:
    the packaging takes it once it is the build, or the build with one sound
    signature added. Compared here first, so that a program that is not the
    build is named as such, not as a packaging that refuses it."""
    from machinery import signature

    name, preset, zip_path = release_build()
    steps = [["cmake", "--preset", preset, "-DVELBRIN_SIGNED_PROGRAM=" + program],
             ["cmake", "--build", "--preset", preset, "--target", "Velbrin"]]
    with Step(f"building the {preset} preset"):
        for command in steps:
            step(command, log, out)
    built = os.path.join(out, "Velbrin.built.exe")
    shutil.copyfile(facts.presets(os.getcwd()).release.program, built)
    with open(program, "rb") as f, open(built, "rb") as g:
        examined = signature.examine(f.read(), g.read())
    if examined["problem"]:
        raise Unbuilt("differs", [examined["problem"], preset])
    with Step(f"packing the {preset} preset"):
        step(["cpack", "--preset", preset], log, out, dict(os.environ, SOURCE_DATE_EPOCH=str(build_seconds)))
    if not os.path.isfile(zip_path):
        raise Unbuilt("failed", ["cpack --preset " + preset, 0, "Velbrin release: cpack made no zip"])
    shutil.copyfile(zip_path, os.path.join(out, "remade.zip"))
    return preset


def step(command, log, out, env=None):
    log.write(("$ " + " ".join(command) + "\n").encode())
    log.flush()
    code, _ = run(command, log=log, env=env)
    if code != 0:
        raise Unbuilt("failed", [" ".join(command), code, packaging_line(out)])


def packaging_line(out):
    """The packaging's own line of why it made no zip ("Velbrin release: ..."), or ''."""
    try:
        with open(os.path.join(out, "build.log"), "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
    except OSError:
        return ""
    return next((line for line in reversed(lines) if line.startswith("Velbrin release: ")), "")


def read_pins(path):
    with open(path) as f:
        return [tuple(line.split(" ")) for line in f.read().splitlines()]


def main(argv):
    catch_signals()
    parser = argparse.ArgumentParser(prog="python3 -m machinery.rebuild")
    parser.add_argument("--out", required=True)
    parser.add_argument("--build-date", required=True, type=int)
    parser.add_argument("--program", required=True, help="the zip's Velbrin.exe")
    parser.add_argument("--install", help="the recorded packages to check and install first (in a root)")
    args = parser.parse_args(argv)
    try:
        with open(os.path.join(args.out, "build.log"), "ab") as log:
            if args.install:
                install_recorded(read_pins(args.install), log)
            result = {"result": "built", "preset": build(args.out, args.program, args.build_date, log)}
    except Unbuilt as e:
        result = {"result": e.kind, "what": e.what}
    except KeyboardInterrupt:
        return 130
    except Interrupted as e:
        return e.code
    with open(os.path.join(args.out, "result.json"), "w") as f:
        json.dump(result, f)
    return 0 if result["result"] == "built" else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
