"""What the tests of fresh chroots share: the progress lines, the reasons
this place may lack for a case (a skip, 77), folders that a file:// URL can
name, a package cache seeded from the shared one, the fixtures' paths.

A test reads the project's facts from machinery (facts, chroot), never a
copy of them.
"""
import fcntl
import hashlib
import os
import shutil
import sys
import tempfile

import pytest

from machinery import chroot, facts

TOP = facts.TOP
IN_DEBIAN = ["bash", os.path.join(TOP, "scripts", "in-debian.sh")]


def note(text):
    """A progress line, where test.sh shows it as it comes (docs/tests.md):
    the file VELBRIN_PROGRESS names, else stderr."""
    path = os.environ.get("VELBRIN_PROGRESS")
    if path:
        with open(path, "a") as f:
            f.write(text + "\n")
    else:
        print(text, file=sys.stderr, flush=True)


def oldest():
    return facts.codenames()[0]


# Why this place cannot give a case: a skip with the reason.

def skip_without_archive():
    mirror, security = chroot.apt_archives()
    if not (mirror and security):
        pytest.skip(f"this machine's apt sources name no archive of Debian {' '.join(facts.codenames())} with its "
                    "-security suite, which the chroots are made from")


def skip_without_chroots():
    """The tests that make chroots run as this user: a plain user's need user
    namespaces and subordinate ids."""
    if os.getuid() == 0:
        return
    refusal = chroot.user_namespace_refusal()
    if refusal:
        pytest.skip(f"a plain user's chroots need user namespaces, and {refusal}: run the tests as root")
    user = chroot.Cache(oldest()).user
    free = chroot.subordinate_ids(user, os.getuid())
    if free:
        pytest.skip(f"{user} has no subordinate ids, which a plain user's chroots need: sudo usermod --add-subuids "
                    f"{free[0]}-{free[1]} --add-subgids {free[0]}-{free[1]} {user}")


def skip_without_nested_user_namespaces():
    """The tests with a plain user in a chroot who makes user namespaces
    and chroots of its own."""
    refusal = chroot.user_namespace_refusal()
    if refusal:
        pytest.skip(f"a plain user in a chroot makes user namespaces in this test, and {refusal}")
    if os.getuid() != 0:
        pytest.skip("a plain user in a chroot makes chroots of its own in this test, and a chroot made by a plain "
                    "user holds only that user's 65536 subordinate ids, too few for another range inside: run the "
                    "tests as root")


# Folders.

def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def nameable(path):
    """Whether file://PATH is a local archive's URL that in-debian.sh takes."""
    try:
        chroot.check_archive("--mirror", "file://" + path)
        return True
    except chroot.Refused:
        return False


def archive_home(folder):
    """Where the tests keep the local archives of FOLDER (a fixture's): in
    it, or where in-debian.sh can name it when FOLDER's own path cannot be
    (a space, a letter outside ASCII), a folder of its own under the
    system's temporary folders, the same for the same FOLDER."""
    if nameable(folder):
        return folder
    tag = hashlib.sha256(os.fsencode(folder)).hexdigest()[:16]
    for base in ("/var/tmp", tempfile.gettempdir()):
        home = os.path.join(base, f"velbrin-archives-{os.getuid()}-{tag}")
        if nameable(home) and os.access(base, os.W_OK):
            os.makedirs(home, exist_ok=True)
            return home
    pytest.fail(f"no folder for a local archive of {folder} that a file:// URL can name: /var/tmp and the "
                "temporary folder cannot be written, or their paths hold a space or a letter outside ASCII")


def seeded(shared, cache, codename):
    """CACHE, a package cache holding the packages of the SHARED one, copied
    under its lock as a run reads it."""
    folder = os.path.join(shared, "velbrin", "debian", codename)
    if os.path.isdir(os.path.join(folder, "archives")):
        with open(os.path.join(folder, "lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_SH)
            shutil.copytree(os.path.join(folder, "archives"),
                            os.path.join(cache, "velbrin", "debian", codename, "archives"),
                            copy_function=link_or_copy, dirs_exist_ok=True)
    return cache


def link_or_copy(origin, copy):
    """A hard link where the folders share a disk, else a copy."""
    try:
        os.link(origin, copy)
    except OSError:
        shutil.copy2(origin, copy)


def fixture_archive(family, made, short=False):
    """The local archive that the cross-release fixture of MADE makes of its
    chroot's package cache (short: without one recorded package)."""
    return os.path.join(archive_home(os.path.join(os.path.abspath(family), f"zip-{made}")),
                        "archive-short" if short else "archive")
