"""A local Debian archive, a folder with dists/ and pool/, made of the .deb
files of a package cache, as a user makes one to check a release after
Debian's archive moved on: the versions that a release zip's
Velbrin.buildinfo records and no other of those packages, and the newest
of each other package, indexed by apt-ftparchive (apt-utils).

    /usr/bin/python3 local_archive.py --debs DIR --zip ZIP --release CODENAME --out DIR [--leave-out NAME]

--leave-out leaves one recorded package's .deb out. Exits 0, or 1 with a
line saying what is missing (a recorded version that the cache lacks).
"""
import argparse
import fcntl
import os
import shutil
import subprocess
import sys
import zipfile

from debian import debfile, deb822
from debian.debian_support import Version


def recorded_versions(zip_path):
    """{name: version} of the zip's Installed-Build-Depends."""
    with zipfile.ZipFile(zip_path) as z:
        record = deb822.Deb822(z.read("Velbrin.buildinfo").decode("utf-8"))
    versions = {}
    for relation in deb822.PkgRelation.parse_relations(record["Installed-Build-Depends"]):
        for alternative in relation:
            versions[alternative["name"]] = alternative["version"][1]
    return versions


def packages_of(folder):
    """(name, version, architecture, path) of each .deb in FOLDER."""
    for entry in sorted(os.listdir(folder)):
        if entry.endswith(".deb"):
            path = os.path.join(folder, entry)
            control = debfile.DebFile(path).debcontrol()
            yield control["Package"], control["Version"], control["Architecture"], path


def choose(debs, recorded, leave_out):
    """The .deb paths of the archive: each recorded package at its recorded
    version, each other at its newest."""
    chosen, missing = {}, dict(recorded)
    for name, version, _, path in debs:
        if name == leave_out:
            continue
        if name in recorded:
            if version == recorded[name]:
                chosen[name] = (version, path)
                missing.pop(name, None)
        elif name not in chosen or Version(version) > Version(chosen[name][0]):
            chosen[name] = (version, path)
    missing.pop(leave_out, None)
    return [path for _, path in chosen.values()], missing


def make(debs_folder, zip_path, release, out, leave_out=None):
    recorded = recorded_versions(zip_path)
    if leave_out and leave_out not in recorded:
        raise SystemExit(f"{leave_out} is not a package that {zip_path} records")
    # Read under the cache's lock, shared, as in-debian.sh's runs read it:
    # a run that keeps its packages there holds it exclusively.
    with open(os.path.join(os.path.dirname(debs_folder), "lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        debs = list(packages_of(debs_folder))
    architectures = sorted({architecture for _, _, architecture, _ in debs} - {"all"})
    paths, missing = choose(debs, recorded, leave_out)
    if missing:
        print(f"the cache {debs_folder} lacks recorded versions: "
              + ", ".join(f"{name} {version}" for name, version in sorted(missing.items())))
        return 1
    shutil.rmtree(out, ignore_errors=True)
    pool = os.path.join(out, "pool", "main")
    os.makedirs(pool)
    for path in paths:
        target = os.path.join(pool, os.path.basename(path))
        try:
            os.link(path, target)
        except OSError:
            shutil.copyfile(path, target)
    suite = os.path.join("dists", release)
    for architecture in architectures:
        folder = os.path.join(out, suite, "main", f"binary-{architecture}")
        os.makedirs(folder)
        with open(os.path.join(folder, "Packages"), "wb") as f:
            subprocess.run(["apt-ftparchive", "--arch", architecture, "packages", "pool"], cwd=out, stdout=f,
                           check=True)
    release_text = subprocess.run(
        ["apt-ftparchive", "-o", f"APT::FTPArchive::Release::Codename={release}",
         "-o", f"APT::FTPArchive::Release::Suite={release}", "-o", "APT::FTPArchive::Release::Components=main",
         "-o", f"APT::FTPArchive::Release::Architectures={' '.join(architectures)}", "release", suite],
        cwd=out, capture_output=True, check=True).stdout
    with open(os.path.join(out, suite, "Release"), "wb") as f:
        f.write(release_text)
    # Whoever makes the chroot (a user namespace's ids, apt's _apt) reads it.
    for directory, folders, files in os.walk(out):
        for name in folders + files:
            os.chmod(os.path.join(directory, name), 0o755 if name in folders else 0o644)
    os.chmod(out, 0o755)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--debs", required=True, help="the package cache's folder of .deb files")
    parser.add_argument("--zip", required=True, help="the release zip whose recorded versions it serves")
    parser.add_argument("--release", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--leave-out", help="a recorded package whose .deb the archive lacks")
    args = parser.parse_args()
    return make(args.debs, args.zip, args.release, os.path.abspath(args.out), args.leave_out)


if __name__ == "__main__":
    sys.exit(main())
