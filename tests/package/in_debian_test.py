"""scripts/in-debian.sh on its own: what a run does (streams, status, the
lines that time its long steps, TERM, Ctrl-C and KILL), a local archive, a
plain user inside a root, and each way the root cannot be had: exit 125
after one line "in-debian.sh: ..." that names the fix, and no other tool's
line on stderr.

    /usr/bin/python3 in_debian_test.py CASE --source DIR --work DIR --cache DIR --release R --releases R...
        [--archive DIR]
    /usr/bin/python3 in_debian_test.py list      the cases, one a line

The cases (CASES): run, signals, cache, archive, pin, local_archive,
local_archive_faults, plain_user. --archive is a local archive of Debian
R (the cross-release fixture's); --cache the package cache that the cases
share where it is not the case. Only exit statuses and the facts that the
lines name are asserted. Exits 0, 1 with a FAIL line, or 77 (a skip) when
this machine's apt sources give no archive to make roots from.
"""
import argparse
import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from cross_release_test import Failure, Skip, machine_lacks, outcome  # noqa: E402

ARGS = None


def check(holds, what, detail=""):
    if not holds:
        raise Failure(what + (f":\n{detail}" if detail else ""))
    print(f"ok   {what}")


class Run:
    """One in-debian.sh run with the tests' package cache (--cache as
    XDG_CACHE_HOME), or the one given: its status, stdout and stderr lines."""

    def __init__(self, name, arguments, env=None, stdin=b"", cache=None):
        self.cache = cache or ARGS.cache
        self.env = dict(os.environ, XDG_CACHE_HOME=self.cache)
        self.env.update(env or {})
        for key, value in list(self.env.items()):
            if value is None:
                del self.env[key]
        self.command = ["bash", os.path.join(ARGS.source, "scripts", "in-debian.sh"), *arguments]
        self.name, self.stdin = name, stdin

    def __call__(self, timeout=1200):
        done = subprocess.run(self.command, input=self.stdin, capture_output=True, env=self.env, timeout=timeout)
        self.status = done.returncode
        self.out = done.stdout.decode("utf-8", "replace")
        self.err = done.stderr.decode("utf-8", "replace").splitlines()
        return self

    def said(self):
        return f"exit {self.status}; stdout:\n{self.out[-2000:]}\nstderr:\n" + "\n".join(self.err[-30:])

    def cannot(self, *facts):
        """Exit 125, every stderr line in-debian.sh's own, the last naming FACTS."""
        last = self.err[-1] if self.err else ""
        check(self.status == 125 and all(line.startswith("in-debian.sh: ") for line in self.err)
              and all(fact in last for fact in facts),
              f"{self.name}: exit 125, in-debian.sh's lines alone, the last naming {', '.join(facts)}", self.said())


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def seeded(cache):
    """CACHE, a package cache with the packages of the shared one, copied
    under its lock as a run reads it."""
    shared = os.path.join(ARGS.cache, "velbrin", "debian", ARGS.release)
    if os.path.isdir(os.path.join(shared, "archives")):
        with open(os.path.join(shared, "lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_SH)
            shutil.copytree(os.path.join(shared, "archives"),
                            os.path.join(cache, "velbrin", "debian", ARGS.release, "archives"))
    return cache


def timed_lines(err):
    """The in-debian.sh lines that give a time, "N s)" or "N s;" in them."""
    return [line for line in err if line.startswith("in-debian.sh: ") and re.search(r"\b\d+ s[;)]", line)]


# The cases.

def case_run():
    """The command's stdin, stdout, stderr, environment, folder and status;
    the lines when making the root starts and ends, and when it ends."""
    script = 'read -r line; echo "got $line"; echo "to stderr" >&2; echo "$HOME $USER $PWD ${CI-unset}"; exit 3'
    run = Run("a command", ["--", ARGS.release, "bash", "-c", script], stdin=b"hello\n", env={"CI": "yes"})()
    check(run.status == 3 and run.out == "got hello\n/root root / yes\n",
          "the command's exit status, stdin, stdout, a root login's environment and CI", run.said())
    check("to stderr" in run.err, "the command's stderr on in-debian.sh's stderr", run.said())
    # In order: making starts, the root is made (its time), the command's
    # line, the command ends (its status and time), the root is removed.
    command = run.err.index("to stderr") if "to stderr" in run.err else 0
    before = [line for line in run.err[:command] if line.startswith("in-debian.sh: ")]
    after = timed_lines(run.err[command:])
    check(len(before) >= 2 and not timed_lines(before[:1]) and timed_lines(before[-1:]) and len(after) == 2
          and "exit 3" in after[0],
          "a line when making the root starts, and lines with the time taken when the root is made, when the "
          "command ends (with its status) and when the root is removed", "\n".join(run.err))


def case_signals():
    """TERM: 143 at once, the run's folder gone. Ctrl-C: the command's to
    handle, then 130. KILL of the script: its folder gone soon after."""
    # A cache of its own: its runs' folders are the case.
    cache = seeded(os.path.join(ARGS.work, "cache"))
    runs = os.path.join(cache, "velbrin", "debian", "runs")
    script = 'trap "exit 7" INT; echo started >&2; sleep 600 & wait'

    def started(process):
        """Reads stderr until the command starts; the lines so far."""
        lines = []
        for raw in process.stderr:
            lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
            if lines[-1] == "started":
                return lines
        return lines

    results = {}

    def one(how):
        process = subprocess.Popen(["bash", os.path.join(ARGS.source, "scripts", "in-debian.sh"), "--",
                                    ARGS.release, "bash", "-c", script],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   env=dict(os.environ, XDG_CACHE_HOME=cache), start_new_session=True,
                                   preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        lines = started(process)
        began = time.monotonic()
        if how == "INT":
            os.killpg(process.pid, signal.SIGINT)
        else:
            process.send_signal(getattr(signal, "SIG" + how))
        try:
            status = process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            status = None
        results[how] = (status, time.monotonic() - began, lines)

    threads = [threading.Thread(target=one, args=(how,)) for how in ("TERM", "INT", "KILL")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for how, want in (("TERM", 143), ("INT", 130), ("KILL", -signal.SIGKILL)):
        status, _, lines = results[how]
        check(status == want, f"{how}: exit {want}", f"exit {status}\n" + "\n".join(lines))
    deadline = time.monotonic() + 60
    while os.listdir(runs) and time.monotonic() < deadline:
        time.sleep(1)
    check(not os.listdir(runs), "no run's folder left after TERM, Ctrl-C and KILL", " ".join(os.listdir(runs)))


def case_cache():
    """A cache that cannot be written: HOME's, then XDG_CACHE_HOME's; a full
    disk."""
    blocker = os.path.join(ARGS.work, "a-file")
    with open(blocker, "w"):
        pass
    below = os.path.join(blocker, "below")
    Run("HOME unwritable, no XDG_CACHE_HOME", ["--", ARGS.release, "true"],
        env={"HOME": below, "XDG_CACHE_HOME": None})().cannot("XDG_CACHE_HOME")
    Run("XDG_CACHE_HOME unwritable", ["--", ARGS.release, "true"], cache=below)().cannot("XDG_CACHE_HOME")
    # A full disk: a small tmpfs as the cache, in mount and user namespaces
    # of the test's own.
    small = fresh(os.path.join(ARGS.work, "small"))
    run = Run("a full disk", ["--", ARGS.release, "true"], cache=small)
    run.command = ["unshare", "--user", "--map-root-user", "--mount", "--", "sh", "-c",
                   'mount -t tmpfs -o size=16m tmpfs "$XDG_CACHE_HOME" && exec "$@"', "full", *run.command]
    run().cannot("MiB", "XDG_CACHE_HOME")


def case_archive():
    """An archive that does not answer: the kept log named, and the option."""
    url = f"http://127.0.0.1:{closed_port()}/debian"
    run = Run("an archive that cannot be reached", ["--mirror", url, "--security-mirror", url, "--", ARGS.release,
                                                    "true"])()
    run.cannot(url, "--mirror")
    logs = re.findall(r"(/\S+\.log)\b", run.err[-1]) if run.err else []
    check(logs and os.path.isfile(logs[0]), "the log it names is kept", run.said())


def case_pin():
    """A pinned version that the archive does not serve."""
    Run("an unserved pinned version", ["--include", "git=1:0.0.1-1", "--", ARGS.release, "true"])().cannot(
        "git=1:0.0.1-1", "--mirror")


def case_local_archive():
    """A root made from a local archive alone: unsigned, said so; its apt
    installs from it; the archive bound read-only; and a plain user's root
    inside, from the same archive."""
    url = "file://" + ARGS.archive
    before = sorted(os.listdir(ARGS.archive))
    script = ('set -e; grep -qxF "deb [trusted=yes] $1 $2 main" /etc/apt/sources.list; apt-get install --yes make'
              ' >/dev/null; make --version >/dev/null; ! touch "${1#file://}/written" 2>/dev/null; echo fine')
    run = Run("a local archive", ["--mirror", url, "--security-mirror", url, "--", ARGS.release,
                                  "bash", "-c", script, "local", url, ARGS.release])()
    check(run.status == 0 and run.out == "fine\n",
          "a root from a local archive alone, whose apt takes it unsigned and installs from it, bound read-only",
          run.said())
    check(any(line.startswith("in-debian.sh: ") and url in line and "trusted=yes" in line for line in run.err),
          "a line says that the local archive is taken unsigned", run.said())
    check(sorted(os.listdir(ARGS.archive)) == before, "the archive unchanged")
    # A plain user in that root makes a root of the same archive, at the
    # same path there, in its user namespace.
    inner = "apt-get install --yes make >/dev/null && make --version >/dev/null && echo fine"
    script = (f"set -e; useradd --create-home tester; mkdir /tmp/cache; chown tester: /tmp/cache; exec runuser -u"
              f" tester -- env XDG_CACHE_HOME=/tmp/cache bash /src/scripts/in-debian.sh --mirror {url}"
              f" --security-mirror {url} -- {ARGS.release} bash -c '{inner}'")
    run = Run("a plain user's root from a local archive", [
        "--include", "mmdebstrap", "--include", "uidmap", "--mirror", url, "--security-mirror", url,
        "--source", ARGS.source, "--", ARGS.release, "bash", "-c", script])()
    check(run.status == 0 and run.out == "fine\n",
          "a plain user in it makes a root of the same local archive, whose apt installs from it", run.said())


def case_local_archive_faults():
    """Local archives that no root can come from: 125 before any root."""
    faults = fresh(os.path.join(ARGS.work, "faults"))
    bare = fresh(os.path.join(faults, "no-dists"))
    unnamed = os.path.join(faults, "unnamed")
    os.makedirs(os.path.join(unnamed, "dists", ARGS.release))
    with open(os.path.join(unnamed, "dists", ARGS.release, "Release"), "w") as f:
        f.write("Origin: a test\nLabel: a test\n")
    link = os.path.join(faults, "link")
    os.symlink(unnamed, link)
    for name, url, facts in (
            ("no such folder", "file://" + os.path.join(faults, "none"), ["no folder"]),
            ("no dists/ of the release", "file://" + bare, [f"dists/{ARGS.release}", "apt-ftparchive"]),
            ("a Release that names no suite", "file://" + unnamed, [f"Codename={ARGS.release}", "apt-ftparchive"]),
            ("named through a link", "file://" + link, ["file://" + unnamed]),
            ("where a root has its own files", "file:///run", ["/srv"])):
        Run(name, ["--mirror", url, "--security-mirror", url, "--", ARGS.release, "true"])().cannot(url, *facts)
    # Not a URL that apt reads one way only: a usage error.
    run = Run("an escape in a local archive's URL", ["--mirror", "file:///srv/a%20b", "--", ARGS.release, "true"])()
    check(run.status == 2, "an escape in a local archive's URL: exit 2", run.said())


def case_plain_user():
    """In a root, a plain user with subordinate ids makes user namespaces and
    roots of its own (nested); without ids, chrooted, or without uidmap (and
    no sudo), one line names the fix."""
    out = fresh(os.path.join(ARGS.work, "out"))
    seeded(os.path.join(out, "cache"))
    inner = "unshare --user --map-root-user true && echo nested"
    script = f'''set -e
useradd --create-home tester
grep -q '^tester:' /etc/subuid || echo tester:100000:65536 >>/etc/subuid
grep -q '^tester:' /etc/subgid || echo tester:100000:65536 >>/etc/subgid
mkdir -p /output/cache && chown -R tester: /output/cache
in_debian="env XDG_CACHE_HOME=/output/cache bash /src/scripts/in-debian.sh --"
s=0; runuser -u tester -- unshare --user --map-root-user true || s=$?; echo "userns $s"
s=0; runuser -u tester -- $in_debian {ARGS.release} bash -c '{inner}' 2>/output/nested.err || s=$?; echo "nested $s"
cp /etc/subuid /etc/subuid.kept; grep -v '^tester:' /etc/subuid.kept >/etc/subuid || true
s=0; runuser -u tester -- $in_debian {ARGS.release} true 2>/output/no-ids.err || s=$?; echo "no-ids $s"
cp /etc/subuid.kept /etc/subuid
mkdir /mnt/again && mount --rbind / /mnt/again
s=0; chroot /mnt/again runuser -u tester -- $in_debian {ARGS.release} true 2>/output/chroot.err || s=$?; echo "chroot $s"
apt-get purge --yes uidmap >/dev/null 2>&1
s=0; runuser -u tester -- $in_debian {ARGS.release} true 2>/output/no-uidmap.err || s=$?; echo "no-uidmap $s"
'''
    includes = ["--include", "mmdebstrap", "--include", "uidmap"]
    run = Run("a plain user in a root", [*includes, "--source", ARGS.source, "--output", out, "--", ARGS.release,
                                         "bash", "-c", script])()
    said = dict(line.split(" ", 1) for line in run.out.splitlines() if " " in line)

    def err(name):
        with open(os.path.join(out, name), errors="replace") as f:
            return f.read().splitlines()

    check(run.status == 0 and said.get("userns") == "0", "a plain user in a root makes a user namespace", run.said())
    check(said.get("nested") == "0" and "nested" in run.out.splitlines(),
          "and a root of its own, in which it makes a user namespace again",
          run.said() + "\n" + "\n".join(err("nested.err")))
    for name, facts in (("no-ids", ["usermod --add-subuids", "tester"]), ("chroot", ["run it as root"]),
                        ("no-uidmap", ["apt-get install uidmap"])):
        lines = err(name + ".err")
        check(said.get(name) == "125" and lines and all(line.startswith("in-debian.sh: ") for line in lines)
              and all(fact in lines[-1] for fact in facts),
              f"{name}: exit 125 after one line naming {', '.join(facts)}", run.said() + "\n" + "\n".join(lines))


CASES = {name[5:]: function for name, function in globals().items() if name.startswith("case_")}
# The cases that make no root from this machine's apt sources.
NO_SOURCES = {"cache", "archive", "local_archive", "local_archive_faults"}


def main():
    global ARGS
    if sys.argv[1:] == ["list"]:
        print("\n".join(CASES))
        return 0
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--release", required=True)
    parser.add_argument("--releases", nargs="+", required=True)
    parser.add_argument("--cache", required=True, help="the package cache that the tests share")
    parser.add_argument("--archive")
    ARGS = parser.parse_args()
    ARGS.source, ARGS.work, ARGS.cache = (os.path.abspath(path) for path in (ARGS.source, ARGS.work, ARGS.cache))
    if ARGS.archive:
        ARGS.archive = os.path.abspath(ARGS.archive)
    if not shutil.which("mmdebstrap"):
        print("FAIL mmdebstrap is not installed, and the roots need it (scripts/test.sh installs it)")
        return 1
    return outcome(run_case)


def run_case():
    if ARGS.case not in NO_SOURCES:
        lacks = machine_lacks(ARGS.releases)
        if lacks:
            raise Skip(lacks)
    if ARGS.case == "local_archive" and not os.path.isdir(os.path.join(ARGS.archive, "dists")):
        note = os.path.join(os.path.dirname(ARGS.archive), "skipped")
        if not os.path.isfile(note):
            raise Failure(f"the fixture made no local archive at {ARGS.archive}")
        with open(note) as f:
            raise Skip(f.read().strip())
    fresh(ARGS.work)
    CASES[ARGS.case]()


if __name__ == "__main__":
    sys.exit(main())
