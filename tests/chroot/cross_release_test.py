"""The newcomer's proof: release zips made where a releaser makes them, and
the README's check, bash scripts/verify-release.sh ZIP, run where a newcomer
runs it: a fresh Debian chroot with git alone (in-debian.sh's default), a
clone of the source there, nothing else installed, so that the check
installs what it needs itself.

tests/chroot/CMakeLists.txt owns the table (which cases exist, from
project.json's distributions) and registers each as a CTest test
package_cross_release_KEY that runs test_zip or test_check here with the
case's --kind, --made and --checked:

  zip_A            (test_zip) the fixture of distribution A: a zip made in a
                   fresh chroot of A that holds only the release build's
                   packages (bash scripts/release.sh), then a changed
                   copy (one byte of the program's code flipped, SHA256SUMS
                   remade), and local archives of the chroot's package cache
  zip_A_without_usrmerge
                   (test_zip) the zip of A made in a fresh chroot of A whose
                   usrmerge is removed first, usr-is-merged in its place (as
                   on this machine), so that its record lacks usrmerge's
                   closure, which the chroots that check it have
  A_to_B           genuine: the zip of A checked in a fresh chroot of B, or
                   on this machine for B "here": MATCH naming Debian A; and
                   A_without_usrmerge_to_A, that zip in a fresh chroot of A
  changed_A_to_B   the changed copy: NO MATCH naming Velbrin.exe (for each
                   B, A the distribution before it in the list, read round)
  sudo_A_to_B, no_sudo_A_to_B, home_unwritable_A_to_B
                   the check as a plain user of a fresh chroot of B (A as
                   for changed_): with sudo (NOPASSWD) MATCH; without sudo
                   CANNOT CHECK naming python3 and the command that
                   installs it, which root runs as printed, then again
                   CANNOT CHECK naming the other packages and the command
                   that installs them; with HOME unwritable and no
                   XDG_CACHE_HOME, CANNOT CHECK naming XDG_CACHE_HOME
  A_local_archive  checked in a fresh chroot of A made from a local archive
                   of the fixture's package cache (the recorded versions and
                   nothing newer), the check given that archive: MATCH; and
                   A_local_archive_short, the archive without one recorded
                   package: CANNOT CHECK naming it

The package cache (XDG_CACHE_HOME) is the family's, FAMILY/cache, shared
by the tests so that reruns download little, except where the cache is the
case: the local archive's checks have theirs, the plain user's are the
user's. Only exit statuses, the verdict's first words and the facts it
names are asserted. A case skips (77) when this machine cannot give it:
its apt sources give no archive to make chroots from, or a plain user
cannot make the user namespaces that the sudo case needs.
"""
import calendar
import hashlib
import os
import shutil
import subprocess
import time
import zipfile

import pytest

import local_archive
from chroots import (IN_DEBIAN, TOP, fixture_archive, note, skip_without_archive, skip_without_chroots,
                     skip_without_nested_user_namespaces)
from machinery import facts

USER = "tester"
UNMERGED = "_without_usrmerge"


def distribution_of(made):
    """The Debian distribution a fixture's zip is made in."""
    return made.removesuffix(UNMERGED)


def run(command, log, **kwargs):
    """COMMAND's exit status and stdout lines; its stderr to LOG."""
    with open(log, "wb") as errors:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors, **kwargs)
    return done.returncode, done.stdout.decode("utf-8", "replace").splitlines()


def tail(path, size=3000):
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - size))
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def release_build():
    return facts.presets().release


def left_out():
    """The recorded package that the short archive lacks: the release build's own."""
    return facts.packages(release_build().toolchain)[0]


class Family:
    """The folders the tests share: FAMILY/cache, FAMILY/zip-A/ of each
    fixture (its local archives where a file:// URL can name them), and
    FAMILY/NAME of each check."""

    def __init__(self, options):
        self.folder = os.path.abspath(options.family)
        self.cache = os.path.join(self.folder, "cache")

    def zip_folder(self, made):
        return os.path.join(self.folder, f"zip-{made}")

    def zip(self, made, changed=False):
        return os.path.join(self.zip_folder(made), "changed.zip" if changed else facts.zip_name())

    def archive(self, made, short=False):
        return fixture_archive(self.folder, made, short)

    def env(self, cache=None):
        return dict(os.environ, XDG_CACHE_HOME=cache or self.cache)


def prepare(options, name):
    """The case's folder, made anew, and its Family; or a skip."""
    family = Family(options)
    # in-debian.sh would install them, and two of these tests at once would
    # then race for apt's lock.
    for tool, need in (("mmdebstrap", "the chroots"), ("apt-ftparchive", "the local archives")):
        assert shutil.which(tool), (f"{tool} is not installed, and {need} need it: "
                                    f"{facts.install_line([facts.package_of(tool)])} (scripts/test.sh installs it "
                                    "with the test packages)")
    work = os.path.join(family.folder, name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.makedirs(family.cache, exist_ok=True)
    return family, work


def timed(what, step):
    started = time.monotonic()
    note(f"{what}...")
    step()
    note(f"{what}: done in {time.monotonic() - started:.0f} s")


# The fixtures.

def test_zip(options):
    """The zip of --made, made in a fresh chroot of its distribution; the
    changed copy; the local archives of the chroot's package cache. Without
    usrmerge (--made ends in _without_usrmerge), apt first removes
    usrmerge, and usr-is-merged, the other alternative of
    init-system-helpers, stands in for it."""
    made = options.made
    family, work = prepare(options, f"zip-{made}")
    for skip in (skip_without_archive, skip_without_chroots):
        try:
            skip()
        except pytest.skip.Exception as e:
            # What the cases of this fixture then say.
            with open(os.path.join(work, "skipped"), "w") as f:
                f.write(str(e.msg) + "\n")
            raise
    timed(f"zip_{made}: making a zip in a fresh Debian {distribution_of(made)} chroot",
          lambda: make_zip(family, made, work))


def make_zip(family, made, work):
    log, distribution = os.path.join(work, "in-debian.err"), distribution_of(made)
    unmerged = made != distribution
    build = release_build()
    # What a check's chroots take besides, downloaded and not installed, so
    # that a local archive of this cache serves a whole check.
    more = facts.packages("check", "rebuild")
    script = ('set -e; zip=$1; shift; bash scripts/release.sh >/output/make.log 2>&1; cp -- "build/$zip" /output/;'
              ' apt-get install --yes --download-only -- "$@" >>/output/make.log 2>&1')
    if unmerged:
        script = script.replace("set -e;", "set -e; apt-get remove --yes usrmerge >/output/make.log 2>&1;", 1)
    includes = [a for package in facts.packages("windows", build.toolchain) for a in ("--include", package)]
    status, _ = run([*IN_DEBIAN, *includes, "--source", TOP, "--output", work, "--", distribution,
                     "bash", "-c", script, "make", facts.zip_name(), *more], log, env=family.env())
    assert status == 0 and os.path.isfile(family.zip(made)), (
        f"no zip made in a fresh chroot of Debian {distribution} (exit {status}):\n{tail(log)}"
        f"{tail(os.path.join(work, 'make.log'))}")
    recorded = local_archive.recorded_versions(family.zip(made))
    assert not unmerged or ("usrmerge" not in recorded and "usr-is-merged" in recorded), \
        "the zip made without usrmerge records usrmerge, or no usr-is-merged"
    if unmerged:
        return
    make_changed(family.zip(made), family.zip(made, changed=True))
    debs = os.path.join(family.cache, "velbrin", "debian", made, "archives")
    for short in (False, True):
        assert local_archive.make(debs, family.zip(made), made, family.archive(made, short),
                                  left_out() if short else None) == 0, f"no local archive of Debian {made} from {debs}"


def make_changed(zip_path, changed_path):
    """ZIP with one byte of Velbrin.exe's code flipped and SHA256SUMS
    remade, in the release zip's form, dated as ZIP is."""
    import pefile
    from machinery import zipform
    with zipfile.ZipFile(zip_path) as z:
        files = {name: z.read(name) for name in z.namelist()}
        seconds = calendar.timegm(z.infolist()[0].date_time + (0, 0, 0))
    exe = bytearray(files["Velbrin.exe"])
    text = next(s for s in pefile.PE(data=bytes(exe)).sections if s.Name.rstrip(b"\0") == b".text")
    exe[text.PointerToRawData + text.Misc_VirtualSize // 2] ^= 0xFF
    old, new = (hashlib.sha256(data).hexdigest().encode() for data in (files["Velbrin.exe"], exe))
    files["Velbrin.exe"], files["SHA256SUMS"] = bytes(exe), files["SHA256SUMS"].replace(old, new)
    with open(changed_path, "wb") as f:
        f.write(zipform.zip_bytes(files, seconds))


# The checks.

def user_script(kind):
    """As root in the chroot: a plain user, tester, with a clone of the
    source of its own in ~/src (from /src) and the zip as ~/zip; for "sudo"
    and "home_unwritable", sudo without a password. The check's command
    follows."""
    lines = [f"useradd --create-home --shell /bin/bash {USER}",
             f"grep -q '^{USER}:' /etc/subuid || echo {USER}:100000:65536 >>/etc/subuid",
             f"grep -q '^{USER}:' /etc/subgid || echo {USER}:100000:65536 >>/etc/subgid",
             f"cp -a /src /home/{USER}/src", f'cp -- "$1" /home/{USER}/zip']
    if kind != "no_sudo":
        lines.append(f"echo '{USER} ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/{USER}")
    if kind == "sudo":
        # Its cache seeded from the family's (under its lock, as a run reads
        # it), so that reruns download little.
        seeded = f"/home/{USER}/.cache/velbrin/debian/$(basename \"$2\")"
        lines.append(f'mkdir -p "{seeded}" && flock --shared "$2/lock" cp -a "$2/archives" "{seeded}/"')
    lines.append(f"chown -R {USER}: /home/{USER}")
    home = "HOME=/nonexistent/home" if kind == "home_unwritable" else ""
    as_user = (f"runuser -u {USER} -- env -u XDG_CACHE_HOME {home or f'HOME=/home/{USER}'}"
               f" bash -c 'cd /home/{USER}/src && exec bash scripts/verify-release.sh /home/{USER}/zip'")
    if kind == "no_sudo":
        # Without sudo nothing can install Debian's python3, which runs the
        # check: its CANNOT CHECK names it alone. Its mend, run as printed by
        # root, who answers apt's question yes, and the check again: the next
        # names the rest.
        lines += [f"first=$({as_user} 2>/dev/null) || true", 'mend=${first#*as root, run }',
                  'mend=${mend%, then verify-release.sh again}',
                  '[ "$mend" != "$first" ] && { yes | bash -c "$mend"; } >/dev/null 2>&1 || true']
    lines.append(f"exec {as_user}")
    return "; ".join(["set -e", *lines])


def check(family, kind, made, checked, work):
    """The check of the zip made in MADE, run in a fresh chroot of CHECKED
    (or here): its exit status and stdout lines."""
    log = os.path.join(work, "check.err")
    zip_path = family.zip(made, changed=kind == "changed")
    if not os.path.isfile(zip_path):
        skipped = os.path.join(family.zip_folder(made), "skipped")
        assert os.path.isfile(skipped), f"the fixture made no {zip_path}"
        with open(skipped) as f:
            pytest.skip(f.read().strip())
    inside = "/output/" + os.path.relpath(zip_path, family.folder)
    if checked == "here":
        return run(["bash", os.path.join(TOP, "scripts", "verify-release.sh"), zip_path], log, env=family.env())
    if kind in ("genuine", "changed"):
        return run([*IN_DEBIAN, "--source", TOP, "--output", family.folder, "--", checked,
                    "env", "XDG_CACHE_HOME=/output/cache", "bash", "scripts/verify-release.sh", inside], log,
                   env=family.env())
    if kind.startswith("local_archive"):
        url = "file://" + family.archive(made, short=kind.endswith("short"))
        mirrors = ["--mirror", url, "--security-mirror", url]
        cache = os.path.join(work, "cache")
        return run([*IN_DEBIAN, *mirrors, "--source", TOP, "--output", family.folder, "--", checked,
                    "env", f"XDG_CACHE_HOME=/output/{os.path.relpath(cache, family.folder)}",
                    "bash", "scripts/verify-release.sh", *mirrors, inside], log, env=family.env(cache))
    seed = f"/output/cache/velbrin/debian/{made}"
    includes = ["--include", "sudo"] if kind != "no_sudo" else []
    return run([*IN_DEBIAN, *includes, "--source", TOP, "--output", family.folder, "--", checked,
                "bash", "-c", user_script(kind), "check", inside, seed], log, env=family.env())


# Each kind's verdict: its first words, and the facts it names (of the
# distribution the zip was made in).
VERDICTS = {
    "genuine": ("MATCH: ", lambda made: [f"Debian {made}"]),
    "local_archive": ("MATCH: ", lambda made: [f"Debian {made}"]),
    "sudo": ("MATCH: ", lambda made: [f"Debian {made}"]),
    "changed": ("NO MATCH: ", lambda made: ["Velbrin.exe"]),
    "local_archive_short": ("CANNOT CHECK: ", lambda made: [left_out()]),
    "no_sudo": ("CANNOT CHECK: ", lambda made: ["apt-get update && apt-get install"] + sorted(
        set(facts.packages("check")) - set(facts.packages("chroot")) - {"python3"})),
    "home_unwritable": ("CANNOT CHECK: ", lambda made: ["XDG_CACHE_HOME"]),
}
CODES = {"MATCH: ": 0, "NO MATCH: ": 1, "CANNOT CHECK: ": 2}


def test_check(options):
    """The check of the case --kind: the zip made in --made, checked in
    --checked; its exit status, one stdout line with the verdict's first
    words, and the facts it names."""
    kind, made, checked = options.kind, options.made, options.checked
    assert kind in VERDICTS, f"no such kind of case: {kind} (the kinds: {', '.join(VERDICTS)})"
    name = f"{kind}_{made}_to_{checked}"
    family, work = prepare(options, name)
    skip_without_archive()
    skip_without_chroots()
    if kind == "sudo":
        # The check as tester makes a chroot of its own, in its user namespace.
        skip_without_nested_user_namespaces()
    where = "this machine" if checked == "here" else f"a fresh Debian {checked} chroot"
    outcome = []
    timed(f"{name}: checking the zip in {where}",
          lambda: outcome.extend(check(family, kind, made, checked, work)))
    status, lines = outcome
    first, named_of = VERDICTS[kind]
    named = named_of(distribution_of(made))
    verdict = lines[0] if len(lines) == 1 else ""
    missing = [fact for fact in named if fact not in verdict]
    made_in = f"Debian {distribution_of(made)}" + (" without usrmerge" if made != distribution_of(made) else "")
    checked_in = "this machine" if checked == "here" else f"a fresh chroot of Debian {checked}"
    assert status == CODES[first] and verdict.startswith(first) and not missing, (
        f"verify-release.sh on the {kind} zip made in {made_in}, checked in {checked_in}: exit {status}, want "
        f"{CODES[first]} and one stdout line starting {first!r} naming {', '.join(named)}:\n" + "\n".join(lines)
        + "\n" + tail(os.path.join(work, "check.err")))
    print(f"{kind}: the zip made in {made_in}, checked in {checked_in}: exit {status}\n     {verdict}")
