"""Fresh Debian chroots: a command run as root in a chroot that mmdebstrap
makes for one run alone, from Debian's packages of one of the project's
distributions, as on a newcomer's machine of that distribution.

    python3 -m machinery.chroot ARGS...                  bash scripts/in-debian.sh ARGS...
    python3 -m machinery.chroot test-in-debian ARGS...   bash scripts/test-in-debian.sh ARGS...

run() is the same run in-process (the release check's rebuild): its
status is the command's, 130 after Ctrl-C; it raises Refused for a wrong
argument (the CLI's 2) and Cannot for a chroot that cannot be had here
(125). user_namespace_refusal() says why a plain user here cannot make
the user namespaces that a plain user's chroot needs.

How a run goes. mmdebstrap, in its unshare mode and null format (the
chroot lives only as long as its hooks), runs in mount and pid namespaces
of the run (unshare --pid --fork --kill-child, with a user namespace that
maps the subordinate ids for a plain user), started with a parent-death
signal (steps.start): however this process ends, the namespace's first
process dies, the kernel ends everything in it, and its mounts go with it.
The package cache comes in as hard links (LINK_HOOK) and goes back with
mmdebstrap's sync-out, only the packages it lacks, under the cache's lock
(fd 244, shared, then exclusive). A file:// archive is bound read-only at
its own path by mmdebstrap's file-mirror-automount hooks, after the
source's copy is moved to /src (an archive under /src lands in the copy). The command runs from a
customize hook, after the automount's setup and before its customize
(which unmounts): a shell string (COMMAND_HOOK) that makes a mount
namespace of the command's own, where the chroot, rebound, becomes / by
pivot_root (not chroot(2): the kernel refuses a chrooted process a user
namespace, which a plain user's chroot inside needs; nor mmdebstrap's
chrooted hooks, which unmount /sys and could not bind /output), with
/dev/shm and /output there alone. The hook reports on fd 245 ("customize",
"made", "status N") and waits on fd 246 for this process to say the
chroot is made; the command gets this process's streams as fds 241-243.
The numbers are high because mmdebstrap's own pipes take 3 to 9 and its
hooks' dash reads one digit; the hook is bash for the same reason.
"""
import fcntl
import os
import pwd
import re
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

from machinery import environment as machinery_environment
from machinery import facts, setup, steps

NAME = "in-debian.sh"
USAGE = ("usage: bash scripts/in-debian.sh [--include NAME[=VERSION]]... [--mirror URL] [--security-mirror URL] "
         "[--source DIR] [--output DIR] [--] DISTRIBUTION COMMAND [ARG...]")
HELP = f"""{USAGE}
       bash scripts/in-debian.sh --releases     the distributions, a codename a line
       bash scripts/in-debian.sh --help         this text

Runs COMMAND as root in a fresh chroot of Debian DISTRIBUTION (one of
project.json's distributions), made by mmdebstrap for this run alone. The
chroot holds minbase, the packages of project.json's role "chroot" and each
--include (one package a time, pinned to a version with =), from
DISTRIBUTION, DISTRIBUTION-updates and DISTRIBUTION-security of the archive
that this machine's apt sources name (--mirror and --security-mirror name
others: http, https, or file:// for a local archive, which is bound into
the chroot read-only and taken unsigned). COMMAND runs in /src (the
--source tree as its clone has it, with its uncommitted changes) or /, with
--output DIR bound read-write at /output, the environment of a root login
(and CI when set), and this command's standard streams. The chroot is the /
of COMMAND's own mount namespace, so a plain user in it can make user
namespaces where the machine allows them (not in a container or chroot that
refuses them).

Nothing stays mounted or running however the run ends. The downloaded
packages are kept in ${{XDG_CACHE_HOME:-~/.cache}}/velbrin/debian/DISTRIBUTION/archives
for the next runs; the chroot itself is made anew each run. Lines on stderr
say when making the chroot starts and ends, when COMMAND ends, and when the
chroot is removed, and come at least every 10 s meanwhile. As a plain user it needs user namespaces and subordinate
ids; mmdebstrap (and uidmap) are installed when missing.

Exits with COMMAND's status; 130 after Ctrl-C, 143 after a TERM; 2 for a
wrong argument; 125 when the chroot cannot be had here, after one line that
starts "in-debian.sh: " and says what is missing and what mends it (the
tools' own output in a log that it names). docs/fresh-roots.md says more."""
TEST_USAGE = "usage: bash scripts/test-in-debian.sh [--output-junit FILE] DISTRIBUTION"
TEST_HELP = f"""{TEST_USAGE}

Runs the README's test command, bash scripts/test.sh, in a fresh chroot of
Debian DISTRIBUTION (one of project.json's distributions: {{}}), as a
newcomer's machine of that distribution has it: Debian's packages only,
none of the project's installed, no locale set; the tests that make
chroots of their own (labels roots and cross_release) are left out
(VELBRIN_CROSS_RELEASE_TESTS=OFF). --output-junit: CTest's JUnit report of
the run, written to FILE here. Exits with the test command's status, 130
after Ctrl-C, 2 for a wrong argument, or 125 when no chroot can be had (one
line says why). docs/fresh-roots.md says more."""

# What a chroot's apt takes as one package: a Debian package name, then
# optionally "=" and a version of Debian's syntax ([epoch:]upstream[-revision]):
# nothing that apt or mmdebstrap could take as an option, a pattern, a path
# or a second package. Each pattern matches in one pass, without backtracking.
PACKAGE_NAME = re.compile(r"[a-z0-9][a-z0-9+.-]+")
UPSTREAM = re.compile(r"[0-9][A-Za-z0-9.+~-]*")
# An archive: one word that mmdebstrap and apt take as a URI; a local one is
# an absolute path with no escapes to decode.
ARCHIVE = re.compile(r"https?://[A-Za-z0-9._~:/?#@!$&()*+,;=%-]+|file:///[A-Za-z0-9._~/+,=@-]*")
LONGEST = 4096

# Where a Debian chroot has a link (merged /usr, /var/run) or a mount of
# mmdebstrap's: a local archive bound there would land elsewhere.
OWN_FOLDERS = ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/proc", "/sys", "/dev", "/run",
               "/var/run", "/var/lock")
AUTOMOUNT = "/usr/share/mmdebstrap/hooks/file-mirror-automount"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# The switches that keep user namespaces from a plain user: (file under
# /proc/sys, the value that turns them on, whether a value keeps them off).
USERNS_SWITCHES = (("kernel/unprivileged_userns_clone", "1", lambda value: value == 0),
                   ("user/max_user_namespaces", "10000", lambda value: value == 0),
                   ("kernel/apparmor_restrict_unprivileged_userns", "0", lambda value: value != 0))
PLAIN_USERNS = ("--user", "--map-auto", "--map-root-user")
# A chroot of the release build's packages takes about 2 GiB while it lives.
LEAST_FREE_MIB = 1024

# The hook that runs the command (bash, in the mount namespace that
# unshare makes for it): reports "customize", rebinds the chroot onto
# itself so that it can become / by pivot_root, mounts /dev/shm and
# /output there, pivots and detaches the outer /, reports "made", waits for
# the go, runs the command (the folder, the environment, then the command,
# NUL-separated in RUN/command) with the run's streams and no other fd of
# the run's or mmdebstrap's (its hook socket), reports its status.
COMMAND_HOOK = r"""set -e
echo customize >&245
mount --rbind "$1" "$1"
cd -- "$1"
mkdir -p dev/shm
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs dev/shm
if [ -n "$VELBRIN_CHROOT_OUTPUT" ]; then mkdir -p output; mount --bind "$VELBRIN_CHROOT_OUTPUT" output; fi
mapfile -d "" -t words <"$VELBRIN_CHROOT_RUN/command"
pivot_root . .
umount --lazy .
cd /
set +e
echo made >&245
read -r _ <&246
trap : INT
env -i -C "${words[@]}" <&241 >&242 2>&243 240<&- 241<&- 242>&- 243>&- 244>&- 245>&- 246<&- \
    {MMDEBSTRAP_HOOKSOCK}<&-
echo "status $?" >&245"""
# The cache's packages into the chroot: hard links (the cache and the run's
# folder share a disk), which apt and dpkg only read or replace, where
# mmdebstrap's sync-in would copy the whole cache into each chroot; copies
# where links cannot be made. Not the cache's own files (lock, partial/):
# another run's apt holds those.
LINK_HOOK = ('find archives -maxdepth 1 -name "*.deb" -exec cp -al -t "$1/var/cache/apt/archives" -- {} + 2>/dev/null'
             ' || find archives -maxdepth 1 -name "*.deb" -exec cp -a --remove-destination'
             ' -t "$1/var/cache/apt/archives" -- {} +')
# Before sync-out: the packages that the cache has already (by name, which
# is NAME_VERSION_ARCH) need not go back.
PRUNE_HOOK = ('for f in "$1"/var/cache/apt/archives/*.deb; do '
              '[ ! -e "archives/${f##*/}" ] || rm -f -- "$f"; done')


class Cannot(Exception):
    """No chroot here: what is missing, and what mends it."""


class Refused(Exception):
    """A wrong argument, said in one line."""


def say(text):
    """A line of the job's (steps.NAME, in-debian.sh for the commands)."""
    steps.say(text)


def seconds(since):
    return f"{time.monotonic() - since:.0f} s"


# What the caller hands over, checked before anything runs.

def check_include(package):
    name, equals, version = package.partition("=")
    epoch, colon, upstream = version.rpartition(":") if equals else ("", "", "")
    if (len(package) > LONGEST or not PACKAGE_NAME.fullmatch(name)
            or (equals and not UPSTREAM.fullmatch(upstream))
            or (colon and not epoch.isdigit()) or (epoch and not epoch.isascii())):
        raise Refused(f"--include takes a Debian package name, optionally =VERSION; not: {package}")


def check_archive(option, url):
    if len(url) > LONGEST or not ARCHIVE.fullmatch(url):
        raise Refused(f"{option} takes an archive's http, https or file:/// URL; not: {url}")


def check_arguments(codename, command, includes, mirror, security_mirror, source, output):
    for package in includes:
        check_include(package)
    for option, url in (("--mirror", mirror), ("--security-mirror", security_mirror)):
        if url is not None:
            check_archive(option, url)
    folders = {}
    for option, folder in (("--source", source), ("--output", output)):
        if folder is not None:
            if not os.path.isdir(folder):
                raise Refused(f"{option} takes a folder; not: {folder}")
            folders[option] = os.path.realpath(folder) if option == "--source" else os.path.abspath(folder)
    if codename not in facts.codenames():
        raise Refused(f"the distribution is one of project.json's ({' '.join(facts.codenames())}); not: {codename}")
    if not command or any("\0" in word for word in command):
        raise Refused("a distribution and a command are needed")
    return folders.get("--source"), folders.get("--output")


# This machine: the cache, the tools, the ids, the archive.

class Cache:
    """${XDG_CACHE_HOME:-~/.cache}/velbrin/debian: runs/ (each run's folder),
    runs.lock, and for each distribution archives/ (the packages), lock and
    failed.log."""

    def __init__(self, codename):
        self.user = pwd.getpwuid(os.getuid()).pw_name if _has_user() else str(os.getuid())
        given = os.environ.get("XDG_CACHE_HOME")
        home = os.environ.get("HOME") or (pwd.getpwuid(os.getuid()).pw_dir if _has_user() else "/")
        self.top = os.path.join(given or os.path.join(home.rstrip("/") or "/", ".cache"), "velbrin", "debian")
        self.fix = (f"set XDG_CACHE_HOME to {'another' if given else 'a'} folder that {self.user} can write")
        self.runs = os.path.join(self.top, "runs")
        self.distribution = os.path.join(self.top, codename)
        self.archives = os.path.join(self.distribution, "archives")
        self.lock = os.path.join(self.distribution, "lock")
        self.failed_log = os.path.join(self.distribution, "failed.log")
        try:
            for folder in (self.runs, self.archives):
                os.makedirs(folder, exist_ok=True)
                if not os.access(folder, os.W_OK):
                    raise PermissionError(folder)
            for lock in (os.path.join(self.top, "runs.lock"), self.lock):
                open(lock, "a").close()
        except OSError:
            raise Cannot(f"the package cache {self.top} cannot be written by {self.user}: {self.fix}") from None
        try:
            found = os.statvfs(self.top)
        except OSError:
            return
        free = found.f_bavail * found.f_frsize >> 20
        if free < LEAST_FREE_MIB:
            raise Cannot(f"only {free} MiB are free under {self.top}, and a chroot takes up to 2 GiB: free space "
                         "there, or set XDG_CACHE_HOME to a folder on a disk with room")


def _has_user():
    try:
        pwd.getpwuid(os.getuid())
        return True
    except KeyError:
        return False


def _quiet(command):
    """Whether COMMAND, a probe, exits 0; its output is no one's."""
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def _userns_switch():
    """The sysctl setting that turns user namespaces on for plain users,
    where one keeps them off; None where none does."""
    for name, on, keeps_off in USERNS_SWITCHES:
        try:
            with open(os.path.join("/proc/sys", name)) as f:
                value = int(f.read().strip())
        except (OSError, ValueError):
            continue
        if keeps_off(value):
            return f"{name.replace('/', '.')}={on}"
    return None


def user_namespace_refusal():
    """Why a plain user here cannot make a user namespace (the sysctl
    setting that turns them on, or a container or chroot that refuses
    them); None where one can. Root asks as nobody."""
    probe = ["unshare", "--user", "true"]
    if os.geteuid() == 0:
        probe = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", *probe]
    if _quiet(probe):
        return None
    switch = _userns_switch()
    if switch:
        return f"user namespaces are off for plain users here: sudo sysctl -w {switch} turns them on"
    return "this is a container or chroot that refuses user namespaces"


def subordinate_ids(user, uid):
    """Whether /etc/subuid and /etc/subgid give USER a range; else the first
    free range, as (first, last)."""
    has, first = True, 100000
    for path in ("/etc/subuid", "/etc/subgid"):
        mine = False
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read(1 << 20).splitlines()
        except OSError:
            lines = []
        for line in lines:
            name, _, rest = line.partition(":")
            start, _, count = rest.partition(":")
            mine = mine or name in (user, str(uid))
            if start.isdigit() and count.isdigit():
                first = max(first, int(start) + int(count))
        has = has and mine
    return None if has else (first, first + 65535)


def _tools(plain, user):
    wanted = [facts.package_of("mmdebstrap")] + ([facts.package_of("newuidmap")] if plain else [])
    try:
        setup.need(wanted, "bash scripts/in-debian.sh")
    except setup.CannotInstall as e:
        # One line, the command that mends it at its end.
        raise Cannot(" ".join(part.strip() for part in str(e).splitlines())) from None
    if not plain:
        return
    if not _quiet(["unshare", "--user", "true"]):
        switch = _userns_switch()
        if switch:
            raise Cannot(f"{user} cannot make a user namespace, which a plain user's chroot needs: sudo sysctl -w "
                         f"{switch} (or run it as root)")
        raise Cannot(f"{user} cannot make a user namespace here (a container or chroot that refuses them), and a "
                     "plain user's chroot needs one: run it as root")
    free = subordinate_ids(user, os.getuid())
    if free:
        first, last = free
        raise Cannot(f"{user} has no subordinate ids in /etc/subuid and /etc/subgid, which a plain user's chroot "
                     f"needs: sudo usermod --add-subuids {first}-{last} --add-subgids {first}-{last} {user}")
    if not _quiet(["unshare", *PLAIN_USERNS, "true"]):
        raise Cannot(f"{user}'s subordinate ids of /etc/subuid and /etc/subgid cannot be mapped (newuidmap and "
                     "newgidmap refuse them, or they are outside the ids this system has): sudo apt-get install "
                     f"--reinstall uidmap, and give {user} a range of 65536 ids of its own there")


def apt_archives():
    """(archive, security archive) that this machine's apt sources name for
    the project's distributions: the URI of a distribution's own suite (by
    its Release file's codename, or the suite as written before the lists
    were fetched), and of its -security suite; None where they name none."""
    codenames = facts.codenames()
    try:
        code, out, _ = steps.capture(["apt-get", "indextargets", "--format", "$(REPO_URI) $(CODENAME) $(RELEASE)",
                                      "Target-Of: deb"])
    except OSError:
        code, out = 1, ""
    mirror = security = None
    for line in out.splitlines() if code == 0 else ():
        fields = line.split()
        if len(fields) < 2:
            continue
        name = fields[1] if len(fields) == 2 else (fields[1] or fields[2])
        if security is None and name.endswith("-security") and name.removesuffix("-security") in codenames:
            security = fields[0]
        elif mirror is None and name in codenames:
            mirror = fields[0]
    return mirror, security


def _names_suite(folder, suite):
    """Whether FOLDER's InRelease or Release has a Suite or Codename field of SUITE."""
    for name in ("InRelease", "Release"):
        try:
            with open(os.path.join(folder, name), "rb") as f:
                text = f.read(65536).decode("utf-8", "replace")
        except OSError:
            continue
        if any(line.rstrip("\r") in (f"Suite: {suite}", f"Codename: {suite}") for line in text.split("\n")):
            return True
    return False


def _local_archive(url, source, output):
    """The folder of a file:// archive, checked against what the chroot
    holds: mmdebstrap binds it at its own path there."""
    path = url[len("file://"):]
    while len(path) > 1 and path.endswith("/"):
        path = path[:-1]
    if not os.path.isdir(path):
        raise Cannot(f"the local archive {url} is no folder here: name a folder that holds dists/ and pool/")
    real = os.path.realpath(path)
    if real != path:
        raise Cannot(f"the local archive {url} is named through a link, . or ..: name it as file://{real}")
    mounts = [("/src", "the source's copy")] if source else []
    mounts += [("/output", "the --output folder")] if output else []
    if path == "/" or any(path == own or path.startswith(own + "/") for own in OWN_FOLDERS):
        raise Cannot(f"the local archive {url} lies where a chroot has its own files or mounts: move it to another "
                     "folder (under /srv or your home)")
    for where, what in mounts:
        # Inside /src the bind lands in the run's copy of the source; inside
        # /output it would land in the user's folder.
        if path == where or (where == "/output" and path.startswith(where + "/")):
            raise Cannot(f"the local archive {url} lies where this run puts {what} ({where}): move it to another "
                         "folder (under /srv or your home)")
    return path


def _links_on_the_way(path, run):
    """A local archive under /src is bound into the run's copy of the source:
    the first part of its way that the copy holds as a link or a file."""
    if not path.startswith("/src/"):
        return None
    part = os.path.join(run, "src")
    for name in path[len("/src/"):].split("/"):
        part = os.path.join(part, name)
        if os.path.islink(part) or (os.path.lexists(part) and not os.path.isdir(part)):
            return "/src/" + os.path.relpath(part, os.path.join(run, "src"))
    return None


# The run's folder.

def _remove_command(plain):
    command = ["rm", "-rf", "--one-file-system", "--"]
    return ["unshare", *PLAIN_USERNS, *command] if plain else command


def _remove(path, plain):
    if os.path.lexists(path):
        _quiet([*_remove_command(plain), path])


def _make_run(cache, plain):
    """A folder for the run under runs/, locked for as long as any process of
    the run lives (the fd returned); the unlocked ones that runs killed with
    the machine left are removed first, under the folders' own lock."""
    with open(os.path.join(cache.top, "runs.lock"), "a") as runs_lock:
        fcntl.flock(runs_lock, fcntl.LOCK_EX)
        for entry in os.scandir(cache.runs):
            if not entry.name.startswith("run.") or not entry.is_dir(follow_symlinks=False):
                continue
            try:
                old = os.open(entry.path, os.O_RDONLY | os.O_DIRECTORY)
            except OSError:
                continue
            try:
                fcntl.flock(old, fcntl.LOCK_EX | fcntl.LOCK_NB)
                _remove(entry.path, plain)
            except OSError:
                pass
            finally:
                os.close(old)
        try:
            run = tempfile.mkdtemp(prefix="run.", dir=cache.runs)
        except OSError:
            raise Cannot(f"no folder for the run can be made in {cache.runs}: {cache.fix}") from None
        lock = os.open(run, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(lock, fcntl.LOCK_EX)
    return run, lock


def _git_environment():
    """This environment without the variables that point git at another
    repository, index or work tree than the one named (a hook's)."""
    environment = steps.child_environment()
    for name in list(environment):
        if machinery_environment.is_git_variable(name):
            del environment[name]
    return environment


def _copy_source(source, into, log):
    """The source as its clone has it, then its working files over it (those
    that exist: a deleted file is the clone's); a folder that is no clone's
    top is copied as it is."""
    environment = _git_environment()

    def tool(command, answer=False, check=True):
        """COMMAND's stdout when ANSWER; its other output to the log."""
        log.write(("$ " + " ".join(command) + "\n").encode())
        log.flush()
        process = steps.start(command, env=environment, stdout=subprocess.PIPE if answer else log, stderr=log)
        try:
            out, _ = process.communicate()
        except BaseException:
            steps.stop(process)
            raise
        if check and process.returncode != 0:
            raise OSError(f"{command[0]} exited {process.returncode}")
        return os.fsdecode(out) if answer and process.returncode == 0 else None

    # A clone's top only: a plain folder inside some other work tree is copied.
    top = tool(["git", "-C", source, "rev-parse", "--show-toplevel"], answer=True, check=False)
    if top is None or top.rstrip("\n") != source:
        os.makedirs(into)
        tool(["cp", "-a", "--", source + "/.", into + "/"])
        return
    tool(["git", "clone", "--quiet", "--no-hardlinks", "--dissociate", "--", source, into])
    listed = tool(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"], answer=True)
    for name in listed.split("\0"):
        if not name:
            continue
        origin, copy = os.path.join(source, name), os.path.join(into, name)
        if not os.path.lexists(origin):
            continue
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        if os.path.lexists(copy) and (os.path.islink(copy) or not os.path.isdir(copy)):
            os.unlink(copy)
        if os.path.islink(origin):
            os.symlink(os.readlink(origin), copy)
        elif os.path.isdir(origin):
            shutil.copytree(origin, copy, symlinks=True, dirs_exist_ok=True)
        else:
            shutil.copy2(origin, copy)


# The archive asked on its own, when mmdebstrap could not make the chroot.

def _probe(run, log, archives, includes, given_mirror, codename):
    probe = os.path.join(run, "probe")
    for folder in ("lists/partial", "cache/archives/partial", "parts"):
        os.makedirs(os.path.join(probe, folder))
    open(os.path.join(probe, "status"), "w").close()
    sources = os.path.join(probe, "sources.list")
    apt = ["apt-get", "-o", f"Dir::Etc::SourceList={sources}", "-o", f"Dir::Etc::SourceParts={probe}/parts",
           "-o", f"Dir::State::Lists={probe}/lists", "-o", f"Dir::Cache={probe}/cache",
           "-o", f"Dir::State::status={probe}/status", "-o", "Debug::NoLocking=true",
           "-o", "APT::Update::Error-Mode=any", "-o", "Acquire::Retries=0",
           "-o", "Acquire::http::Timeout=30", "-o", "Acquire::https::Timeout=30"]
    if given_mirror:
        apt += ["-o", "Acquire::Check-Valid-Until=false"]

    def apt_get(*words):
        log.write(("$ apt-get " + " ".join(words) + "\n").encode())
        log.flush()
        return steps.run([*apt, *words], log=log)[0]

    for url, lines in archives:
        if not lines:
            continue
        with open(sources, "w") as f:
            f.writelines(line + "\n" for line in lines)
        if apt_get("update") != 0:
            return (f"the archive {url} cannot be reached, or serves no Debian {codename} (apt's output in {{log}}): "
                    "name another with --mirror URL and --security-mirror URL")
    with open(sources, "w") as f:
        f.writelines(line + "\n" for _, lines in archives for line in lines)
    apt_get("update")
    unserved = [p for p in includes if "=" in p and apt_get("download", "--print-uris", "--", p) != 0]
    if unserved:
        return (f"the archive {archives[0][0]} no longer serves {' '.join(unserved)}: a snapshot archive of the time "
                "serves them (name it with --mirror URL and --security-mirror URL), or a local archive of those "
                "packages")
    return (f"mmdebstrap could not make a Debian {codename} chroot, though the archive serves what it asks for: its "
            "output, in {log}, says why")


# A run.

def run(codename, command, includes=(), mirror=None, security_mirror=None, source=None, output=None,
        stdin=0, stdout=1, stderr=2):
    """COMMAND's exit status, run as root in a fresh chroot of CODENAME
    (docs/fresh-roots.md); 130 after Ctrl-C. STDIN, STDOUT and STDERR (fds,
    files or subprocess.DEVNULL) are the command's. Raises Refused or
    Cannot."""
    begun = time.monotonic()
    includes, command = list(includes), list(command)
    source, output = check_arguments(codename, command, includes, mirror, security_mirror, source, output)
    opened = []

    def fd_of(stream):
        # A closed stream, or none, is /dev/null.
        try:
            if stream != subprocess.DEVNULL:
                fd = stream if isinstance(stream, int) else stream.fileno()
                os.fstat(fd)
                return fd
        except (OSError, ValueError, AttributeError):
            pass
        opened.append(os.open(os.devnull, os.O_RDWR))
        return opened[-1]

    try:
        return _run(begun, codename, command, includes, mirror, security_mirror, source, output,
                    [fd_of(s) for s in (stdin, stdout, stderr)])
    except KeyboardInterrupt:
        return 130
    finally:
        for fd in opened:
            os.close(fd)


def _run(begun, codename, command, includes, mirror, security_mirror, source, output, streams):
    cache = Cache(codename)
    plain = os.getuid() != 0
    _tools(plain, cache.user)
    given_mirror = bool(mirror or security_mirror)
    if not mirror or not security_mirror:
        found_mirror, found_security = apt_archives()
        mirror, security_mirror = mirror or found_mirror, security_mirror or found_security
        if not mirror:
            raise Cannot(f"this machine's apt sources name no archive of Debian {' '.join(facts.codenames())}: "
                         "name one with --mirror URL")
        if not security_mirror:
            raise Cannot(f"this machine's apt sources name no security archive of Debian "
                         f"{' '.join(facts.codenames())} (no {codename}-security suite): name one with "
                         "--security-mirror URL")

    # A local archive is the user's own folder: taken as it is, unsigned
    # (apt's trusted=yes), with the suites it has (CODENAME at least for
    # --mirror). http(s) archives are checked against Debian's keyring.
    local = []

    def suite_lines(url, suite, required):
        if not url.startswith("file://"):
            return [f"deb {url} {suite} main"]
        path = _local_archive(url, source, output)
        if path not in local:
            local.append(path)
            say(f"{url} is a local archive: apt in the chroot takes it unsigned ([trusted=yes]), as the folder of "
                "whoever runs this")
        folder = os.path.join(path, "dists", suite)
        if not os.path.isdir(folder):
            if required:
                raise Cannot(f"the local archive {url} holds no Debian {codename} (no dists/{suite}/ in it): index "
                             "its .deb files with apt-ftparchive packages and apt-ftparchive release (apt-utils), or "
                             "name another with --mirror URL")
            return []
        # mmdebstrap picks the essential packages by the suite that the
        # Release file names.
        if not _names_suite(folder, suite):
            raise Cannot(f"the local archive {url} has no dists/{suite}/Release that names the suite {suite}: make "
                         f"it with apt-ftparchive -o APT::FTPArchive::Release::Codename={suite} release "
                         f"dists/{suite} >dists/{suite}/Release (apt-utils)")
        return [f"deb [trusted=yes] file://{path} {suite} main"]

    mirror_lines = suite_lines(mirror, codename, True) + suite_lines(mirror, f"{codename}-updates", False)
    security_lines = suite_lines(security_mirror, f"{codename}-security", False)
    options = []
    # A snapshot archive's lists are past their Valid-Until date for good.
    # The option stays in the chroot for its own apt-get update.
    if given_mirror or steps.capture(["apt-config", "dump", "--format", "%v%n",
                                      "Acquire::Check-Valid-Until"])[1].strip() == "false":
        options.append('--aptopt=Acquire::Check-Valid-Until "false"')
    options += [f"--include={package}" for package in facts.packages("chroot") + includes]

    run, run_lock = _make_run(cache, plain)
    # A SIGKILL of this process leaves the folder to this one process,
    # which removes it once the lock is free, that is when the whole run
    # is gone.
    remover = subprocess.Popen(["flock", "-x", run, *_remove_command(plain), run], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    log_path = os.path.join(run, "run.log")
    log = open(log_path, "ab")
    kept = [cache.failed_log]

    def keep_log():
        log.flush()
        try:
            shutil.copyfile(log_path, cache.failed_log)
        except OSError:
            kept[0] = log_path
        return kept[0]

    try:
        if source:
            try:
                _copy_source(source, os.path.join(run, "src"), log)
            except OSError:
                raise Cannot(f"the source {source} cannot be copied for the chroot (the output in {keep_log()}): "
                             f"free space under {cache.top}, or {cache.fix}") from None
            for path in local:
                link = _links_on_the_way(path, run)
                if link:
                    raise Cannot(f"the local archive file://{path} lies under {link}, which the source's copy at "
                                 "/src holds as a link or a file: move the archive to another folder (under /srv "
                                 "or your home)")
        where = "/src" if source else "/"
        environment = ["HOME=/root", "USER=root", "LOGNAME=root", f"PATH={PATH}",
                       f"TERM={os.environ.get('TERM') or 'dumb'}"]
        if "CI" in os.environ:
            environment.append(f"CI={os.environ['CI']}")
        with open(os.path.join(run, "command"), "wb") as f:
            f.write(b"\0".join(os.fsencode(word) for word in [where, *environment, *command]) + b"\0")
        status = _namespace(begun, codename, cache, run, run_lock, log, plain, options, source, local,
                            mirror, mirror_lines + security_lines, output, streams, keep_log)
        if status is not None:
            return status
        with steps.Step("asking the archive why (apt-get update)", tell=say):
            why = _probe(run, log, [(mirror, mirror_lines), (security_mirror, security_lines)], includes,
                         given_mirror, codename)
        raise Cannot(why.replace("{log}", keep_log()))
    finally:
        log.close()
        _remove(run, plain)
        os.close(run_lock)
        remover.kill()
        remover.wait()


def _namespace(begun, codename, cache, run, run_lock, log, plain, options, source, local, mirror, sources,
               output, streams, keep_log):
    """Makes the chroot and runs the command there: its status, 130 after
    Ctrl-C, or None when mmdebstrap made no chroot."""
    hooks = ['--setup-hook=mkdir -p "$1/var/cache/apt/archives"',
             "--setup-hook=flock --shared 244",
             f"--setup-hook={LINK_HOOK}",
             "--setup-hook=flock --unlock 244"]
    if source:
        # Before the automount's binds, which may land inside it.
        hooks.append('--setup-hook=mv -- "$VELBRIN_CHROOT_RUN/src" "$1/src"')
    hooks.append("--customize-hook=unshare --mount --propagation private -- bash -c "
                 f"{shlex.quote(COMMAND_HOOK)} hook \"$1\"")
    if local:
        hooks.append(f"--hook-dir={AUTOMOUNT}")
    hooks += [f"--customize-hook={PRUNE_HOOK}",
              "--customize-hook=flock --exclusive 244",
              "--customize-hook=sync-out /var/cache/apt/archives archives",
              "--customize-hook=flock --unlock 244"]
    # dpkg without fsync (in the chroot's dpkg too): the chroot is gone
    # after the run, and a crash of the machine leaves nothing to mend.
    # env: a background job starts with SIGINT ignored, which it puts back.
    # The parent-death signal (steps.start): this process's death kills
    # unshare, unshare's kills mmdebstrap, the namespace's first process,
    # and the kernel the rest with it. In this process's group: Ctrl-C at
    # the terminal reaches the command, which may read the terminal.
    namespace = ["env", "--default-signal=INT",
                 "unshare", *(PLAIN_USERNS if plain else ()), "--mount", "--propagation", "private", "--pid",
                 "--fork", "--kill-child", "--",
                 "mmdebstrap", "--mode=unshare", "--variant=minbase", "--format=null", "--skip=essential/unlink",
                 "--skip=cleanup/apt", "--dpkgopt=force-unsafe-io", *options, *hooks, "--", codename, "/dev/null",
                 *sources]
    environment = steps.child_environment()
    environment.update(VELBRIN_CHROOT_RUN=run, VELBRIN_CHROOT_OUTPUT=output or "", TMPDIR=run)
    reports, reported = os.pipe()
    go_read, go = os.pipe()
    cache_lock = os.open(cache.lock, os.O_WRONLY | os.O_APPEND)
    given = {240: run_lock, 241: streams[0], 242: streams[1], 243: streams[2], 244: cache_lock,
             245: reported, 246: go_read}
    for number, fd in given.items():
        os.dup2(fd, number)
    say(f"making a fresh Debian {codename} chroot (mmdebstrap, from {mirror})")
    try:
        process = steps.start(namespace, cwd=cache.distribution, env=environment, stdout=log, stderr=log,
                              group=False, pass_fds=tuple(given))
    finally:
        for number in given:
            os.close(number)
        for fd in (reported, go_read, cache_lock):
            os.close(fd)
    # Ctrl-C reaches the whole foreground group, the command included,
    # which ends in its own way; the run ends when it has, and is then 130.
    # A second Ctrl-C, or a TERM (the caller's Interrupted), ends the
    # namespace at once, and all that runs in it with it. Each report is
    # taken off only once handled, and handling it twice is harmless: an
    # interruption may come anywhere.
    made = hooked = go_sent = interrupted = False
    status = ended = made_status = None
    started = said = begun
    pending = b""

    def handle(line):
        nonlocal hooked, made, started, said, status, ended
        if line == b"customize":
            hooked = True
        elif line == b"made" and not made:
            made = True
            started = said = time.monotonic()
            say(f"the Debian {codename} chroot is made ({seconds(begun)}); running the command")
        elif line.startswith(b"status ") and line[7:].isdigit() and status is None:
            status, ended = int(line[7:]), time.monotonic()
            said = ended
            say(f"the command ended (exit {status}, {seconds(started)}); keeping the packages it downloaded and "
                "removing the chroot")

    try:
        while made_status is None:
            try:
                if made and not go_sent:
                    os.write(go, b"go\n")
                    go_sent = True
                if b"\n" in pending:
                    line, _, rest = pending.partition(b"\n")
                    handle(line)
                    pending = rest
                    continue
                if reports is None:
                    made_status = process.wait()
                    continue
                # While the chroot is made and removed, a line at least
                # every QUIET s; while the command runs, its own lines alone.
                if not select.select([reports], [], [], 0.5)[0]:
                    if steps.hurried():
                        raise steps.Interrupted(130)
                    if (not made or status is not None) and time.monotonic() - said >= steps.QUIET:
                        what = "removing the chroot" if made else f"making a fresh Debian {codename} chroot"
                        say(f"{what}: {steps.duration(time.monotonic() - (ended or begun))} so far")
                        said = time.monotonic()
                    continue
                chunk = os.read(reports, 256)
                if chunk:
                    pending += chunk
                else:
                    os.close(reports)
                    reports = None
            except (KeyboardInterrupt, steps.Interrupted) as e:
                if getattr(e, "code", 130) != 130 or interrupted:
                    raise
                interrupted = True
    except BaseException:
        process.kill()
        process.wait()
        raise
    finally:
        if reports is not None:
            os.close(reports)
        os.close(go)
    if interrupted:
        return 130
    if status is not None:
        if made_status != 0:
            say(f"the command ended (exit {status}), but the packages of this run could not be kept in "
                f"{cache.archives} (mmdebstrap's output in {keep_log()})")
        else:
            say(f"the chroot is removed ({seconds(ended)}; {seconds(begun)} in all)")
        return status
    if hooked and not made:
        raise Cannot("the chroot cannot be made the / of a mount namespace of its own (pivot_root; its output in "
                     f"{keep_log()}): run it where mount namespaces are allowed (as root, or with user namespaces on)")
    if made:
        raise Cannot(f"mmdebstrap ended while the command ran, and said why in {keep_log()}")
    say(f"mmdebstrap could not make the chroot ({seconds(begun)})")
    return None


# The commands.

def _refuse(text, usage):
    say(text)
    print(usage, file=sys.stderr)
    return 2


def in_debian(argv):
    if argv[:1] in (["-h"], ["--help"]):
        print(HELP)
        return 0
    if argv[:1] == ["--releases"]:
        print("\n".join(facts.codenames()))
        return 0
    values = {"--include": [], "--mirror": None, "--security-mirror": None, "--source": None, "--output": None}
    words = list(argv)
    try:
        while words:
            word = words[0]
            if word in values:
                if len(words) < 2:
                    raise Refused(f"{word} needs a value")
                if word == "--include":
                    check_include(words[1])
                    values[word].append(words[1])
                else:
                    values[word] = words[1]
                del words[:2]
            elif word == "--":
                del words[0]
                break
            elif word.startswith("-"):
                raise Refused(f"unknown option {word}")
            else:
                break
        if len(words) < 2:
            raise Refused("a distribution and a command are needed")
        return run(words[0], words[1:], values["--include"], values["--mirror"], values["--security-mirror"],
                   values["--source"], values["--output"])
    except Refused as e:
        return _refuse(str(e), USAGE)


def test_in_debian(argv):
    """bash scripts/test.sh in a fresh chroot, the tree's top as its source."""
    codenames = " ".join(facts.codenames())
    if argv[:1] in (["-h"], ["--help"]):
        print(TEST_HELP.format(codenames))
        return 0
    report = None
    words = list(argv)
    if words[:1] == ["--output-junit"]:
        if len(words) < 2 or not words[1]:
            return _refuse("--output-junit needs a file", TEST_USAGE)
        report = os.path.abspath(words[1])
        try:
            os.makedirs(os.path.dirname(report), exist_ok=True)
        except OSError as e:
            return _refuse(f"--output-junit: no folder {os.path.dirname(report)} ({e.strerror})", TEST_USAGE)
        del words[:2]
    if len(words) != 1 or words[0].startswith("-"):
        return _refuse("one distribution is needed" if not words or not words[0].startswith("-")
                       else f"unknown option {words[0]}", TEST_USAGE)
    if words[0] not in facts.codenames():
        return _refuse(f"the distribution is one of project.json's ({codenames}); not: {words[0]}", TEST_USAGE)
    try:
        return suite(words[0], report)
    except Refused as e:
        return _refuse(str(e), TEST_USAGE)


def suite(codename, report=None, stdout=1, stderr=2):
    """bash scripts/test.sh's exit status in a fresh chroot of CODENAME, the
    tree's top as its source, its JUnit report to REPORT when given. The
    tests that make chroots of their own (cross_release, roots) run once,
    from the machine itself: VELBRIN_CROSS_RELEASE_TESTS=OFF leaves them out
    here. Raises Refused or Cannot."""
    junit, output = [], None
    if report:
        output = os.path.dirname(os.path.abspath(report))
        os.makedirs(output, exist_ok=True)
        junit = ["--output-junit", "/output/" + os.path.basename(report)]
    return run(codename, ["env", "VELBRIN_CROSS_RELEASE_TESTS=OFF", "bash", "scripts/test.sh", *junit],
               source=facts.TOP, output=output, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)


def main(argv):
    global NAME
    steps.catch_signals()
    if argv[:1] == ["test-in-debian"]:
        NAME = "test-in-debian.sh"
    steps.NAME = NAME
    entry = test_in_debian if argv[:1] == ["test-in-debian"] else in_debian
    if entry is test_in_debian:
        argv = argv[1:]
    try:
        return entry(argv)
    except Cannot as e:
        say(str(e))
        return 125
    except facts.FactsError as e:
        say(f"{e}: mend project.json")
        return 125
    except steps.Interrupted as e:
        return e.code
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
