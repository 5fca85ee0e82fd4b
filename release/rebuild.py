"""The release check's rebuild, from the source's top, in the environment
that the zip's record names: here, or in a fresh root made for it, where it
first installs the recorded packages.

    python3 -m release.rebuild --out DIR --preset NAME --folder DIR --signer S
        --timestamp T --commit C --changes 0|1 [--install PINS]

DIR/Velbrin.built.exe and the zip's texts in DIR/stage (which holds the zip's
Velbrin.exe). With --install (in a root) it first installs the recorded
packages (PINS: a "name version" line each, as the record gave them once
checked), after checking each name against what this release's archive
resolves for the release build's packages and each version against what it
serves; DIR/install.txt then says which failed.
"""
import argparse
import os
import subprocess
import sys

from release import project
from release.steps import Interrupted, catch_signals, run


# The exit status of a rebuild whose --install refused the recorded packages.
INSTALL_REFUSED = 3


def install_recorded(pins_path, out, log):
    """In a fresh root: checks the recorded packages against this release's
    archive, then installs exactly those versions. The names allowed are the
    release build's packages and everything they may depend on here (Depends
    and Pre-Depends, every alternative, every provider of a virtual package),
    as python3-apt reads the archive's lists; a refusal goes to OUT/install.txt."""
    import apt  # python3-apt: only the root has it for certain

    with open(pins_path) as f:
        pins = [tuple(line.split(" ")) for line in f.read().splitlines()]
    cache = apt.Cache()

    def refuse(kind, what):
        with open(os.path.join(out, "install.txt"), "w") as f:
            f.write(f"{kind} {what}\n")
        return INSTALL_REFUSED

    recorded = dict(pins)
    allowed, queue = set(), project.packages("windows", "builds")
    while queue:
        name = queue.pop()
        if name in allowed:
            continue
        allowed.add(name)
        for provider in cache.get_providing_packages(name):
            queue.append(provider.name)
        if name not in cache:
            continue
        package = cache[name]
        version = (package.versions.get(recorded[name]) if name in recorded else None) or package.candidate
        for dependency in version.get_dependencies("Depends", "PreDepends") if version else []:
            queue.extend(alternative.name for alternative in dependency.or_dependencies)
    for name, version in pins:
        if name not in allowed:
            return refuse("outside", name)
    for name, version in pins:
        if name not in cache or cache[name].versions.get(version) is None:
            return refuse("unserved", f"{name} {version}")
    command = ["apt-get", "install", "--yes", "--no-install-recommends", "--allow-downgrades", "--",
               *(f"{name}={version}" for name, version in pins)]
    log.write(("$ apt-get install ... (" + str(len(pins)) + " recorded packages)\n").encode())
    log.flush()
    environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    process = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                             env=environment)
    return process.returncode


def rebuild(args):
    """The rebuild itself, from the source's top; its output in OUT/build.log."""
    with open(os.path.join(args.out, "build.log"), "ab") as log:
        if args.install:
            code = install_recorded(args.install, args.out, log)
            if code != 0:
                return code
        built = os.path.join(args.out, "Velbrin.built.exe")
        steps = [["cmake", "--preset", args.preset],
                 ["cmake", "--build", "--preset", args.preset, "--target", "Velbrin"],
                 ["cmake", "-E", "copy", os.path.join(args.folder, "Velbrin.exe"), built],
                 ["cmake", f"-DSTAGE={os.path.join(args.out, 'stage')}", f"-DBUILT={built}",
                  f"-DSIGNER={args.signer}", f"-DTIMESTAMP={args.timestamp}", f"-DCOMMIT={args.commit}",
                  f"-DCHANGES={args.changes}", "-P", "cmake/release_texts.cmake"]]
        for step in steps:
            log.write(("$ " + " ".join(step) + "\n").encode())
            log.flush()
            code, _ = run(step, log=log)
            if code != 0:
                return code
    return 0




def main(argv):
    catch_signals()
    parser = argparse.ArgumentParser(prog="python3 -m release.rebuild")
    for option in ("out", "preset", "folder", "signer", "timestamp", "commit", "changes"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--install", help="the recorded packages to check and install first (in a root)")
    try:
        return rebuild(parser.parse_args(argv))
    except KeyboardInterrupt:
        return 130
    except Interrupted as e:
        return e.code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
