"""The newcomer's proof: release zips made where a releaser makes them, and
the README's check, bash scripts/verify-release.sh ZIP, run where a newcomer
runs it: a fresh Debian root with git alone (in-debian.sh's default), a
clone of the source there, nothing else installed, so that the check
installs what it needs itself.

    /usr/bin/python3 cross_release_test.py list --releases R... [--here R]
    /usr/bin/python3 cross_release_test.py run NAME --source DIR --family DIR --preset P --zip-name Z
        --releases R... [--here R]

`list` prints the tests, one a line: NAME, the fixture it sets up or "-",
the fixture it needs or "-". `run` runs one. The table (tests()):

  zip_A            the fixture of release A: a zip made in a fresh root of A
                   that holds only the release build's packages (bash
                   scripts/release.sh), then a changed copy (one byte
                   of the program's code flipped, SHA256SUMS remade), and
                   local archives of the root's package cache
  zip_A_without_usrmerge
                   the zip of A made in a fresh root of A whose usrmerge
                   is removed first, usr-is-merged in its place (as on this
                   machine), so that its record lacks usrmerge's closure,
                   which the roots that check it have
  A_to_B           the genuine zip of A checked in a fresh root of B, or on
                   this machine for B "here": MATCH naming Debian A; and
                   A_without_usrmerge_to_A, that zip in a fresh root of A
  changed_A_to_B   the changed copy: NO MATCH naming Velbrin.exe (for each
                   B, A the release before it in the list, read round)
  sudo_A_to_B, no_sudo_A_to_B, home_unwritable_A_to_B
                   the check as a plain user of a fresh root of B (A as
                   for changed_): with sudo (NOPASSWD) MATCH; without sudo
                   CANNOT CHECK naming python3 and the command that
                   installs it, which root runs as printed, then again
                   CANNOT CHECK naming the other packages and the command
                   that installs them; with HOME unwritable and no
                   XDG_CACHE_HOME, CANNOT CHECK naming XDG_CACHE_HOME
  A_local_archive  checked in a fresh root of A made from a local archive of
                   the fixture's package cache (the recorded versions and
                   nothing newer), the check given that archive: MATCH; and
                   A_local_archive_short, the archive without one recorded
                   package: CANNOT CHECK naming it

The package caches (XDG_CACHE_HOME) are the family's own, FAMILY/cache,
shared by the tests so that reruns download little, except where the cache
is the case: the local archive's checks have theirs, the plain user's are
the user's. Only exit statuses, the verdict's first words and the facts it
names are asserted. Exits 0, 1 with a FAIL line, or 77 (a skip) when this
machine cannot give the case: its apt sources give no archive to make roots
from.
"""
import argparse
import calendar
import hashlib
import os
import shutil
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, TOP)
import local_archive  # noqa: E402

SKIP = 77
USER = "tester"


class Failure(Exception):
    pass


class Skip(Exception):
    pass


UNMERGED = "_without_usrmerge"


def release_of(made):
    """The Debian release a fixture's zip is made in."""
    return made.removesuffix(UNMERGED)


def tests(releases, here):
    """{key: (kind, made in, checked in)}; a key is the test's name after
    package_cross_release_."""
    table = {f"zip_{a}": ("zip", a, None) for a in releases}
    for a in releases:
        for b in releases:
            table[f"{a}_to_{b}"] = ("genuine", a, b)
        if here:
            table[f"{a}_to_here"] = ("genuine", a, "here")
    unmerged = releases[0] + UNMERGED
    table[f"zip_{unmerged}"] = ("zip", unmerged, None)
    table[f"{unmerged}_to_{releases[0]}"] = ("genuine", unmerged, releases[0])
    # Once for each checked release B, of the zip made in the release before
    # it (the list read round).
    for i, b in enumerate(releases):
        for kind in ("changed", "sudo", "no_sudo", "home_unwritable"):
            table[f"{kind}_{releases[i - 1]}_to_{b}"] = (kind, releases[i - 1], b)
    for a in releases:
        for kind in ("local_archive", "local_archive_short"):
            table[f"{a}_{kind}"] = (kind, a, a)
    return table


def machine_lacks(releases):
    """Why this machine's apt sources give no archive of a listed release and
    its -security suite, which roots are made from; None when they do."""
    said = subprocess.run(["apt-get", "indextargets", "--format", "$(CODENAME) $(RELEASE)", "Target-Of: deb"],
                          capture_output=True, text=True)
    suites = set(said.stdout.split()) if said.returncode == 0 else set()
    for release in releases:
        if release in suites and release + "-security" in suites:
            return None
    return (f"this machine's apt sources name no archive of Debian {' '.join(releases)} with its -security suite, "
            "which the roots are made from")


def note(text):
    """A progress line, where test.sh shows it as it comes (docs/tests.md):
    the file VELBRIN_PROGRESS names, else stderr."""
    path = os.environ.get("VELBRIN_PROGRESS")
    if path:
        with open(path, "a") as f:
            f.write(text + "\n")
    else:
        print(text, file=sys.stderr, flush=True)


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


def packages(source, *roles):
    return subprocess.run(["bash", os.path.join(source, "scripts", "deps.sh"), "packages", *roles],
                          capture_output=True, text=True, check=True).stdout.split()


def left_out(source):
    """The recorded package that the short archive lacks: the release build's own."""
    return packages(source, "gcc")[0]


class Family:
    """The folders the tests share: FAMILY/cache, FAMILY/zip-A/ of each fixture."""

    def __init__(self, args):
        self.args, self.source, self.root = args, os.path.abspath(args.source), os.path.abspath(args.family)
        self.cache = os.path.join(self.root, "cache")
        self.in_debian = ["bash", os.path.join(self.source, "scripts", "in-debian.sh")]

    def zip_folder(self, made):
        return os.path.join(self.root, f"zip-{made}")

    def zip(self, made, changed=False):
        return os.path.join(self.zip_folder(made), "changed.zip" if changed else self.args.zip_name)

    def archive(self, made, short=False):
        return os.path.join(self.zip_folder(made), "archive-short" if short else "archive")

    def env(self, cache=None):
        return dict(os.environ, XDG_CACHE_HOME=cache or self.cache)


# The fixtures.

def make_zip(family, made, work):
    """The zip of MADE, made in a fresh root of its release; the changed copy;
    the local archives of the root's package cache. Without usrmerge (MADE
    ends in UNMERGED), apt first removes usrmerge, and usr-is-merged, the
    other alternative of init-system-helpers, stands in for it."""
    args, log, release = family.args, os.path.join(work, "in-debian.err"), release_of(made)
    unmerged = made != release
    # What a check's roots take besides, downloaded and not installed, so
    # that a local archive of this cache serves a whole check.
    script = ('set -e; bash scripts/release.sh >/output/make.log 2>&1;'
              ' cp -- "build/$2" /output/; mapfile -t more < <(bash scripts/deps.sh packages check rebuild);'
              ' apt-get install --yes --download-only -- "${more[@]}" >>/output/make.log 2>&1')
    if unmerged:
        script = script.replace("set -e;", "set -e; apt-get remove --yes usrmerge >/output/make.log 2>&1;", 1)
    includes = [a for package in packages(family.source, "windows", args.build) for a in ("--include", package)]
    status, _ = run([*family.in_debian, *includes, "--source", family.source, "--output", work, "--", release,
                     "bash", "-c", script, "make", args.preset, args.zip_name], log, env=family.env())
    if status != 0 or not os.path.isfile(family.zip(made)):
        raise Failure(f"no zip made in a fresh root of Debian {release} (exit {status}):\n{tail(log)}"
                      f"{tail(os.path.join(work, 'make.log'))}")
    recorded = local_archive.recorded_versions(family.zip(made))
    if unmerged and ("usrmerge" in recorded or "usr-is-merged" not in recorded):
        raise Failure("the zip made without usrmerge records usrmerge, or no usr-is-merged")
    print(f"ok   a zip made in a fresh root of Debian {release}{' without usrmerge' if unmerged else ''}, "
          "as a releaser there makes it")
    if unmerged:
        return
    make_changed(family.zip(made), family.zip(made, changed=True))
    debs = os.path.join(family.cache, "velbrin", "debian", made, "archives")
    for short in (False, True):
        if local_archive.make(debs, family.zip(made), made, family.archive(made, short),
                              left_out(family.source) if short else None) != 0:
            raise Failure(f"no local archive of Debian {made} from {debs}")
    print(f"ok   local archives of its package cache, one without {left_out(family.source)}")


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
    print("ok   its changed copy: one byte of the program's code flipped, SHA256SUMS remade")


# The checks.

def user_script(kind):
    """As root in the root: a plain user, tester, with a clone of the source
    of its own in ~/src (from /src) and the zip as ~/zip; for "sudo" and
    "home_unwritable", sudo without a password. The check's command follows."""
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
    """The check of the zip made in MADE, run in a fresh root of CHECKED (or
    here): its exit status and stdout lines."""
    log = os.path.join(work, "check.err")
    zip_path = family.zip(made, changed=kind == "changed")
    if not os.path.isfile(zip_path):
        note = os.path.join(family.zip_folder(made), "skipped")
        if os.path.isfile(note):
            raise Skip(open(note).read().strip())
        raise Failure(f"the fixture made no {zip_path}")
    inside = "/output/" + os.path.relpath(zip_path, family.root)
    if checked == "here":
        return run(["bash", os.path.join(family.source, "scripts", "verify-release.sh"), zip_path], log,
                   env=family.env())
    if kind in ("genuine", "changed"):
        return run([*family.in_debian, "--source", family.source, "--output", family.root, "--", checked,
                    "env", "XDG_CACHE_HOME=/output/cache", "bash", "scripts/verify-release.sh", inside], log,
                   env=family.env())
    if kind.startswith("local_archive"):
        url = "file://" + family.archive(made, short=kind.endswith("short"))
        mirrors = ["--mirror", url, "--security-mirror", url]
        cache = os.path.join(work, "cache")
        return run([*family.in_debian, *mirrors, "--source", family.source, "--output", family.root, "--", checked,
                    "env", f"XDG_CACHE_HOME=/output/{os.path.relpath(cache, family.root)}",
                    "bash", "scripts/verify-release.sh", *mirrors, inside], log, env=family.env(cache))
    seed = f"/output/cache/velbrin/debian/{made}"
    includes = ["--include", "sudo"] if kind != "no_sudo" else []
    return run([*family.in_debian, *includes, "--source", family.source, "--output", family.root, "--", checked,
                "bash", "-c", user_script(kind), "check", inside, seed], log, env=family.env())


# Each kind's verdict: its first words, and the facts it names (of the
# family, the release the zip was made in).
VERDICTS = {
    "genuine": ("MATCH: ", lambda family, made: [f"Debian {made}"]),
    "local_archive": ("MATCH: ", lambda family, made: [f"Debian {made}"]),
    "sudo": ("MATCH: ", lambda family, made: [f"Debian {made}"]),
    "changed": ("NO MATCH: ", lambda family, made: ["Velbrin.exe"]),
    "local_archive_short": ("CANNOT CHECK: ", lambda family, made: [left_out(family.source)]),
    "no_sudo": ("CANNOT CHECK: ", lambda family, made: ["apt-get update && apt-get install"] + sorted(
        set(packages(family.source, "check")) - set(packages(family.source, "root")) - {"python3"})),
    "home_unwritable": ("CANNOT CHECK: ", lambda family, made: ["XDG_CACHE_HOME"]),
}
CODES = {"MATCH: ": 0, "NO MATCH: ": 1, "CANNOT CHECK: ": 2}


def expect(family, kind, made, checked, status, lines, work):
    """Whether the verdict is the case's: its exit status, one stdout line
    with its first words, and the facts it names; else Failure."""
    first, facts = VERDICTS[kind]
    named = facts(family, release_of(made))
    verdict = lines[0] if len(lines) == 1 else ""
    missing = [fact for fact in named if fact not in verdict]
    made_in = f"Debian {release_of(made)}" + (" without usrmerge" if made != release_of(made) else "")
    checked_in = "this machine" if checked == "here" else f"a fresh root of Debian {checked}"
    if status != CODES[first] or not verdict.startswith(first) or missing:
        raise Failure(f"verify-release.sh on the {kind} zip made in {made_in}, checked in {checked_in}: exit "
                      f"{status}, want {CODES[first]} and one stdout line starting {first!r} naming "
                      f"{', '.join(named)}:\n" + "\n".join(lines) + "\n" + tail(os.path.join(work, "check.err")))
    print(f"ok   {kind}: the zip made in {made_in}, checked in {checked_in}: exit {status}")
    print(f"     {verdict}")


def run_test(args):
    table = tests(args.releases, args.here)
    if args.name not in table:
        raise Failure(f"no such test: {args.name} (the tests: {' '.join(table)})")
    kind, made, checked = table[args.name]
    family = Family(args)
    # in-debian.sh would install it, and two of these tests at once would
    # then race for apt's lock.
    for tool, need in (("mmdebstrap", "the roots"), ("apt-ftparchive", "the local archives")):
        if not shutil.which(tool):
            from machinery import facts
            raise Failure(f"{tool} is not installed, and {need} need it: {facts.install_line([facts.package_of(tool)])} "
                          "(scripts/test.sh installs it with the test packages)")
    work = family.zip_folder(made) if kind == "zip" else os.path.join(family.root, args.name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.makedirs(family.cache, exist_ok=True)
    lacks = machine_lacks(args.releases)
    if lacks:
        if kind == "zip":
            with open(os.path.join(work, "skipped"), "w") as f:
                f.write(lacks + "\n")
        raise Skip(lacks)
    started = time.monotonic()
    what = f"{args.name}: making a zip in a fresh Debian {release_of(made)} root" if kind == "zip" else \
        f"{args.name}: checking the zip in {'this machine' if checked == 'here' else f'a fresh Debian {checked} root'}"
    note(f"{what}...")
    if kind == "zip":
        make_zip(family, made, work)
    else:
        status, lines = check(family, kind, made, checked, work)
        expect(family, kind, made, checked, status, lines, work)
    note(f"{what}: done in {time.monotonic() - started:.0f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=("list", "run"))
    parser.add_argument("name", nargs="?")
    parser.add_argument("--releases", nargs="+", required=True)
    parser.add_argument("--here", default="", help="this machine's release, when it is one of them")
    for option in ("source", "family", "preset", "build", "zip-name"):
        parser.add_argument("--" + option)
    args = parser.parse_args()
    if args.command == "list":
        for key, (kind, made, _) in tests(args.releases, args.here).items():
            fixture = f"cross_release_zip_{made}"
            print(f"{key} {fixture if kind == 'zip' else '-'} {'-' if kind == 'zip' else fixture}")
        return 0
    return outcome(run_test, args)


def outcome(test, *arguments):
    """TEST's exit status: 0, 1 after a FAIL line, SKIP after a SKIP line."""
    try:
        test(*arguments)
    except Skip as e:
        print(f"SKIP {e}")
        return SKIP
    except Failure as e:
        print(f"FAIL {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
