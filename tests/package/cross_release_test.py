"""A release zip made in a fresh root of one Debian release and checked by
scripts/verify-release.sh from a fresh root of another: its toolchain makes
other bytes, so the check must rebuild in the recorded environment (a root of
the first release, made from inside the second) and say MATCH.

    /usr/bin/python3 cross_release_test.py --source DIR --work DIR --preset P --build B --zip-name Z MADE_IN CHECKED_FROM

Both roots come from scripts/in-debian.sh, with a package cache of this
test's own; the root made inside the second has its cache in /output.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time


def packages(source, *roles):
    """The project's packages of those roles (scripts/deps.sh), one --include each."""
    listed = subprocess.run(["bash", os.path.join(source, "scripts", "deps.sh"), "packages", *roles],
                            capture_output=True, text=True, check=True).stdout.split()
    return [argument for package in listed for argument in ("--include", package)]


def note(text):
    """A progress line, where test.sh shows it as it comes (docs/tests.md):
    the file VELBRIN_PROGRESS names, else stderr."""
    path = os.environ.get("VELBRIN_PROGRESS")
    if path:
        with open(path, "a") as f:
            f.write(text + "\n")
    else:
        print(text, file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--preset", required=True, help="the release build's preset")
    parser.add_argument("--build", required=True, help="the release build's name, the role of its packages")
    parser.add_argument("--zip-name", required=True, help="the release zip's name")
    parser.add_argument("made_in")
    parser.add_argument("checked_from")
    args = parser.parse_args()
    source, work = os.path.abspath(args.source), os.path.abspath(args.work)

    # in-debian.sh would install it, and two of these tests at once would
    # then race for apt's lock.
    if not shutil.which("mmdebstrap"):
        sys.path.insert(0, args.source)
        from release import packages as release_packages
        print(f"FAIL mmdebstrap is not installed, and the roots need it: {release_packages.install_hint('mmdebstrap')} "
              "(scripts/test.sh installs it with the release packages)")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    out = os.path.join(work, "out")
    os.makedirs(out)
    in_debian = ["bash", os.path.join(source, "scripts", "in-debian.sh")]
    env = dict(os.environ, XDG_CACHE_HOME=os.path.join(work, "cache"))

    pair = f"cross-release {args.made_in} to {args.checked_from}"
    started = time.monotonic()
    note(f"{pair}: making a zip in a fresh Debian {args.made_in} root...")
    # The zip, made in the first release as a releaser there would.
    made = subprocess.run(
        [*in_debian, *packages(source, "windows", args.build), "--source", source, "--output", out, "--", args.made_in,
         "bash", "-c", 'cmake --preset "$1" >/output/make.log 2>&1 && cpack --preset "$1" >>/output/make.log 2>&1'
                       ' && cp -- "build/$2" /output/', "make", args.preset, args.zip_name],
        env=env, capture_output=True, text=True)
    zip_path = os.path.join(out, args.zip_name)
    if made.returncode == 125:
        # No root can be had here: a skip (docs/tests.md), its reason last.
        why = [line for line in made.stderr.splitlines() if line.startswith("in-debian.sh: ")]
        print(why[-1] if why else f"in-debian.sh could not make a Debian {args.made_in} root")
        return 77
    if made.returncode != 0 or not os.path.isfile(zip_path):
        log_path = os.path.join(out, "make.log")
        log = open(log_path, errors="replace").read()[-3000:] if os.path.exists(log_path) else ""
        print(f"FAIL no zip made in Debian {args.made_in} (exit {made.returncode}):\n{made.stderr[-3000:]}{log}")
        return 1
    print(f"ok   a zip made in a fresh root of Debian {args.made_in}")
    note(f"{pair}: making a zip: done in {time.monotonic() - started:.0f} s")
    started = time.monotonic()
    note(f"{pair}: checking it from a fresh Debian {args.checked_from} root...")

    # Checked from the second, whose verifier makes a root of the first.
    checked = subprocess.run(
        [*in_debian, *packages(source, "check"), "--source", source, "--output", out, "--", args.checked_from,
         "env", "XDG_CACHE_HOME=/output/inner", "bash", "scripts/verify-release.sh", "/output/" + args.zip_name],
        env=env, capture_output=True, text=True)
    verdicts = [line for line in checked.stdout.splitlines() if line.startswith("MATCH: ")]
    if checked.returncode != 0 or not verdicts or args.made_in not in verdicts[-1]:
        print(f"FAIL verify-release.sh from Debian {args.checked_from}: exit {checked.returncode}, want 0 and a "
              f"line \"MATCH: ...\" naming {args.made_in}:\n{checked.stdout}{checked.stderr[-3000:]}")
        return 1
    note(f"{pair}: checking it: done in {time.monotonic() - started:.0f} s")
    print(f"ok   verify-release.sh from a fresh root of Debian {args.checked_from}: MATCH, rebuilt in "
          f"Debian {args.made_in}")
    print(f"     {verdicts[-1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
