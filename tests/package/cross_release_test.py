"""A release zip made in a fresh root of one Debian release and checked by
scripts/verify-release.sh from a fresh root of another: its toolchain makes
other bytes, so the check must rebuild in the recorded environment (a root of
the first release, made from inside the second) and say MATCH.

    /usr/bin/python3 cross_release_test.py --source DIR --work DIR MADE_IN CHECKED_FROM

Both roots come from scripts/in-debian.sh, with caches of this test's own
(a root made inside a root must not share the outer one's runs). Overlayfs
cannot be the upper layer of an overlay: when the work folder is on one (a
suite run inside a Debian root), the caches go on a tmpfs mounted in a mount
namespace of this test's own, which needs root.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

BUILD_PACKAGES = "cmake make g++-mingw-w64-i686 binutils-mingw-w64-i686"
CHECK_PACKAGES = "unzip openssl python3 git mmdebstrap"
# The release build's preset and zip, of cmake/windows_builds.txt (main).
PRESET = ZIP = None


def file_system(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--preset", required=True, help="the release build's preset")
    parser.add_argument("--zip-name", required=True, help="the release zip's name")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("made_in")
    parser.add_argument("checked_from")
    args = parser.parse_args()
    global PRESET, ZIP
    PRESET, ZIP = args.preset, args.zip_name
    source, work = os.path.abspath(args.source), os.path.abspath(args.work)
    caches = os.path.join(work, "caches")

    if not args.in_namespace:
        # in-debian.sh would install it, and two of these tests at once
        # would then race for apt's lock.
        if not shutil.which("mmdebstrap"):
            print("FAIL mmdebstrap is not installed, and the roots need it: apt-get install mmdebstrap "
                  "(scripts/test.sh installs it with the release packages)")
            return 1
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(caches)
        if file_system(work) == "overlayfs":
            if os.geteuid() != 0:
                print(f"FAIL {work} is on overlayfs, which cannot hold the roots' overlays, and only root can "
                      "mount a tmpfs for them: run this test as root, or from a build folder on another file system")
                return 1
            print(f"     {work} is on overlayfs: the roots go on a tmpfs in a mount namespace of this test's own")
            return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                   'mount -t tmpfs -o mode=755 tmpfs "$1" && shift && exec "$@"', "sh", caches,
                                   sys.executable, *sys.argv, "--in-namespace"]).returncode

    in_debian = os.path.join(source, "scripts", "in-debian.sh")
    out = os.path.join(caches, "out")
    os.makedirs(out)
    env = dict(os.environ, XDG_CACHE_HOME=os.path.join(caches, "outer"))

    # The zip, made in the first release as a releaser there would.
    made = subprocess.run(
        ["bash", in_debian, "--packages", BUILD_PACKAGES, "--source", source, "--output", out, args.made_in,
         "bash", "-c", f"cmake --preset {PRESET} >/output/make.log 2>&1 && cpack --preset {PRESET} >>/output/make.log 2>&1"
                       f" && cp build/{ZIP} /output/"], env=env, capture_output=True, text=True)
    zip_path = os.path.join(out, ZIP)
    if made.returncode != 0 or not os.path.isfile(zip_path):
        log = open(os.path.join(out, "make.log")).read()[-3000:] if os.path.exists(os.path.join(out, "make.log")) else ""
        print(f"FAIL no zip made in Debian {args.made_in} (exit {made.returncode}):\n{made.stderr[-3000:]}{log}")
        return 1
    print(f"ok   a zip made in a fresh root of Debian {args.made_in}")

    # Checked from the second, with a cache of its own for the root it makes.
    checked = subprocess.run(
        ["bash", in_debian, "--packages", CHECK_PACKAGES, "--source", source, "--output", out, args.checked_from,
         "bash", "-c", f"XDG_CACHE_HOME=/output/inner bash scripts/verify-release.sh /output/{ZIP}"],
        env=env, capture_output=True, text=True)
    lines = checked.stdout.splitlines()
    verdict = lines[-1] if lines else ""
    want = (r"^MATCH: Velbrin\.exe is the " + re.escape(PRESET) + r" build of commit [0-9a-f]{12}.*, byte for byte, built in Debian "
            + re.escape(args.made_in) + r" with the recorded packages \(a root made for it\), .*; unsigned$")
    if checked.returncode != 0 or len(lines) != 1 or not re.search(want, verdict):
        print(f"FAIL verify-release.sh from Debian {args.checked_from}: exit {checked.returncode}, want 0 and "
              f"/{want}/:\n{checked.stdout}{checked.stderr[-3000:]}")
        return 1
    print(f"ok   verify-release.sh from a fresh root of Debian {args.checked_from}: MATCH, rebuilt in "
          f"Debian {args.made_in}")
    print(f"     {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
