"""scripts/in-debian.sh on its own, as a user runs it: what a run does
(streams, status, the lines that time its long steps, TERM, Ctrl-C and
KILL), a local archive, a plain user inside a chroot, and each way the
chroot cannot be had: exit 125 after one line "in-debian.sh: ..." that
names the fix, and no other tool's line on stderr. Only exit statuses and
the facts that the lines name are asserted.

Each test_ function is a CTest test, package_in_debian_NAME
(tests/chroot/CMakeLists.txt reads their names from this file). The chroots
are of the oldest distribution; the local archive is the cross-release
fixture's (--family). A test skips (77) when this place cannot give its
case: no archive in this machine's apt sources, or no user namespaces for
a plain user.
"""
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from chroots import (IN_DEBIAN, TOP, fixture_archive, fresh, oldest, seeded, skip_without_archive,
                     skip_without_chroots, skip_without_nested_user_namespaces)


class Run:
    """One in-debian.sh run with the tests' package cache (as XDG_CACHE_HOME)
    or the one given: its status, stdout and stderr lines."""

    def __init__(self, name, arguments, cache, env=None, stdin=b""):
        self.env = dict(os.environ, XDG_CACHE_HOME=cache)
        self.env.update(env or {})
        for key, value in list(self.env.items()):
            if value is None:
                del self.env[key]
        self.command = [*IN_DEBIAN, *arguments]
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
        assert (self.status == 125 and all(line.startswith("in-debian.sh: ") for line in self.err)
                and all(fact in last for fact in facts)), \
            f"{self.name}: exit 125, in-debian.sh's lines alone, the last naming {', '.join(facts)}\n{self.said()}"


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed_lines(err):
    """The in-debian.sh lines that give a time, "N s)" or "N s;" in them."""
    return [line for line in err if line.startswith("in-debian.sh: ") and re.search(r"\b\d+ s[;)]", line)]


def test_run(cache):
    """The command's stdin, stdout, stderr, environment, folder and status;
    the lines when making the chroot starts and ends, and when it ends."""
    skip_without_archive()
    skip_without_chroots()
    script = 'read -r line; echo "got $line"; echo "to stderr" >&2; echo "$HOME $USER $PWD ${CI-unset}"; exit 3'
    run = Run("a command", ["--", oldest(), "bash", "-c", script], cache, stdin=b"hello\n", env={"CI": "yes"})()
    assert run.status == 3 and run.out == "got hello\n/root root / yes\n", \
        f"the command's exit status, stdin, stdout, a root login's environment and CI\n{run.said()}"
    assert "to stderr" in run.err, f"the command's stderr on in-debian.sh's stderr\n{run.said()}"
    # In order: making starts, the chroot is made (its time), the command's
    # line, the command ends (its status and time), the chroot is removed.
    command = run.err.index("to stderr")
    before = [line for line in run.err[:command] if line.startswith("in-debian.sh: ")]
    after = timed_lines(run.err[command:])
    assert (len(before) >= 2 and not timed_lines(before[:1]) and timed_lines(before[-1:]) and len(after) == 2
            and "exit 3" in after[0]), (
        "a line when making the chroot starts, and lines with the time taken when the chroot is made, when the "
        "command ends (with its status) and when the chroot is removed\n" + "\n".join(run.err))


def test_signals(cache, tmp_path):
    """TERM: 143 at once, the run's folder gone. Ctrl-C: the command's to
    handle, then 130. KILL of in-debian.sh: its folder gone soon after."""
    skip_without_archive()
    skip_without_chroots()
    # A cache of its own: its runs' folders are the case.
    own = seeded(cache, str(tmp_path / "cache"), oldest())
    runs = os.path.join(own, "velbrin", "debian", "runs")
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
        process = subprocess.Popen([*IN_DEBIAN, "--", oldest(), "bash", "-c", script],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   env=dict(os.environ, XDG_CACHE_HOME=own), start_new_session=True,
                                   preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        lines = started(process)
        if how == "INT":
            os.killpg(process.pid, signal.SIGINT)
        else:
            process.send_signal(getattr(signal, "SIG" + how))
        try:
            status = process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            status = None
        results[how] = (status, lines)

    threads = [threading.Thread(target=one, args=(how,)) for how in ("TERM", "INT", "KILL")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for how, want in (("TERM", 143), ("INT", 130), ("KILL", -signal.SIGKILL)):
        status, lines = results[how]
        assert status == want, f"{how}: exit {want}\nexit {status}\n" + "\n".join(lines)
    deadline = time.monotonic() + 60
    while os.listdir(runs) and time.monotonic() < deadline:
        time.sleep(1)
    assert not os.listdir(runs), "no run's folder left after TERM, Ctrl-C and KILL: " + " ".join(os.listdir(runs))


@pytest.mark.parametrize("case", ["HOME unwritable, no XDG_CACHE_HOME", "XDG_CACHE_HOME unwritable", "a full disk"])
def test_cache(cache, tmp_path, case):
    """A cache that cannot be written: HOME's, then XDG_CACHE_HOME's; a full
    disk. No chroot is made: each is refused first."""
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    below = str(blocker / "below")
    if case == "HOME unwritable, no XDG_CACHE_HOME":
        Run(case, ["--", oldest(), "true"], cache, env={"HOME": below, "XDG_CACHE_HOME": None})().cannot(
            "XDG_CACHE_HOME")
    elif case == "XDG_CACHE_HOME unwritable":
        Run(case, ["--", oldest(), "true"], below)().cannot("XDG_CACHE_HOME")
    else:
        # A small tmpfs as the cache, in a mount namespace of the test's own
        # (and a user namespace, for a plain user).
        unshare = ["unshare", "--mount"]
        if os.getuid() != 0:
            from machinery import chroot
            refusal = chroot.user_namespace_refusal()
            if refusal:
                pytest.skip(f"a full disk is a small tmpfs in a user namespace of the test's, and {refusal}")
            unshare = ["unshare", "--user", "--map-root-user", "--mount"]
        small = fresh(str(tmp_path / "small"))
        run = Run(case, ["--", oldest(), "true"], small)
        run.command = [*unshare, "--", "sh", "-c", 'mount -t tmpfs -o size=16m tmpfs "$XDG_CACHE_HOME" && exec "$@"',
                       "full", *run.command]
        run().cannot("MiB", "XDG_CACHE_HOME")


def test_archive(cache):
    """An archive that does not answer: the kept log named, and the option."""
    skip_without_chroots()
    url = f"http://127.0.0.1:{closed_port()}/debian"
    run = Run("an archive that cannot be reached", ["--mirror", url, "--security-mirror", url, "--", oldest(),
                                                    "true"], cache)()
    run.cannot(url, "--mirror")
    # The run's log, kept in the cache (whose path may hold spaces).
    kept = os.path.join(cache, "velbrin", "debian", oldest(), "failed.log")
    assert kept in run.err[-1] and os.path.isfile(kept), f"the log it names is kept\n{run.said()}"


def test_pin(cache):
    """A pinned version that the archive does not serve."""
    skip_without_archive()
    skip_without_chroots()
    Run("an unserved pinned version", ["--include", "git=1:0.0.1-1", "--", oldest(), "true"], cache)().cannot(
        "git=1:0.0.1-1", "--mirror")


def local_archive(options):
    """The cross-release fixture's local archive of the oldest distribution,
    or a skip with the fixture's reason."""
    archive = fixture_archive(options.family, oldest())
    if not os.path.isdir(os.path.join(archive, "dists")):
        note = os.path.join(options.family, f"zip-{oldest()}", "skipped")
        assert os.path.isfile(note), f"the fixture made no local archive at {archive}"
        with open(note) as f:
            pytest.skip(f.read().strip())
    return archive


def test_local_archive(cache, options):
    """A chroot made from a local archive alone: unsigned, said so; its apt
    installs from it; the archive bound read-only."""
    skip_without_chroots()
    archive = local_archive(options)
    url = "file://" + archive
    before = sorted(os.listdir(archive))
    script = ('set -e; grep -qxF "deb [trusted=yes] $1 $2 main" /etc/apt/sources.list; apt-get install --yes make'
              ' >/dev/null; make --version >/dev/null; ! touch "${1#file://}/written" 2>/dev/null; echo fine')
    run = Run("a local archive", ["--mirror", url, "--security-mirror", url, "--source", TOP, "--", oldest(),
                                  "bash", "-c", script, "local", url, oldest()], cache)()
    assert run.status == 0 and run.out == "fine\n", (
        "a chroot from a local archive alone, whose apt takes it unsigned and installs from it, bound read-only\n"
        + run.said())
    assert any(line.startswith("in-debian.sh: ") and url in line and "trusted=yes" in line for line in run.err), \
        f"a line says that the local archive is taken unsigned\n{run.said()}"
    assert sorted(os.listdir(archive)) == before, "the archive unchanged"


def test_local_archive_plain_user(cache, options):
    """A plain user in a chroot made from a local archive makes a chroot of
    the same archive, at the same path there, in its user namespace."""
    skip_without_chroots()
    skip_without_nested_user_namespaces()
    url = "file://" + local_archive(options)
    inner = "apt-get install --yes make >/dev/null && make --version >/dev/null && echo fine"
    script = (f"set -e; useradd --create-home tester; mkdir /tmp/cache; chown tester: /tmp/cache; exec runuser -u"
              f" tester -- env XDG_CACHE_HOME=/tmp/cache bash /src/scripts/in-debian.sh --mirror {url}"
              f" --security-mirror {url} -- {oldest()} bash -c '{inner}'")
    run = Run("a plain user's chroot from a local archive", [
        "--include", "python3", "--include", "mmdebstrap", "--include", "uidmap", "--mirror", url,
        "--security-mirror", url, "--source", TOP, "--", oldest(), "bash", "-c", script], cache)()
    assert run.status == 0 and run.out == "fine\n", \
        f"a plain user in it makes a chroot of the same local archive, whose apt installs from it\n{run.said()}"


def test_local_archive_faults(cache, nameable_tmp):
    """Local archives that no chroot can come from: 125 before any chroot."""
    skip_without_chroots()
    faults = fresh(os.path.join(nameable_tmp, "faults"))
    bare = fresh(os.path.join(faults, "no-dists"))
    unnamed = os.path.join(faults, "unnamed")
    os.makedirs(os.path.join(unnamed, "dists", oldest()))
    with open(os.path.join(unnamed, "dists", oldest(), "Release"), "w") as f:
        f.write("Origin: a test\nLabel: a test\n")
    link = os.path.join(faults, "link")
    os.symlink(unnamed, link)
    for name, url, facts in (
            ("no such folder", "file://" + os.path.join(faults, "none"), ["no folder"]),
            ("no dists/ of the distribution", "file://" + bare, [f"dists/{oldest()}", "apt-ftparchive"]),
            ("a Release that names no suite", "file://" + unnamed, [f"Codename={oldest()}", "apt-ftparchive"]),
            ("named through a link", "file://" + link, ["file://" + unnamed]),
            ("where a chroot has its own files", "file:///run", ["/srv"])):
        Run(name, ["--mirror", url, "--security-mirror", url, "--", oldest(), "true"], cache)().cannot(url, *facts)
    # Where the run puts the --output folder: the bind would land in it.
    url = "file:///output/archive"
    Run("under /output, with --output", ["--mirror", url, "--security-mirror", url, "--output", faults, "--",
                                         oldest(), "true"], cache)().cannot(url, "/output")
    # Not a URL that apt reads one way only: a usage error.
    run = Run("an escape in a local archive's URL", ["--mirror", "file:///srv/a%20b", "--", oldest(), "true"],
              cache)()
    assert run.status == 2, f"an escape in a local archive's URL: exit 2\n{run.said()}"


def test_plain_user(cache, tmp_path):
    """In a chroot, a plain user with subordinate ids makes user namespaces
    and chroots of its own (nested); without ids, chrooted, or without
    uidmap (and no sudo), one line names the fix."""
    skip_without_archive()
    skip_without_chroots()
    skip_without_nested_user_namespaces()
    out = fresh(str(tmp_path / "out"))
    seeded(cache, os.path.join(out, "cache"), oldest())
    inner = "unshare --user --map-root-user true && echo nested"
    script = f'''set -e
useradd --create-home tester
grep -q '^tester:' /etc/subuid || echo tester:100000:65536 >>/etc/subuid
grep -q '^tester:' /etc/subgid || echo tester:100000:65536 >>/etc/subgid
mkdir -p /output/cache && chown -R tester: /output/cache
in_debian="env XDG_CACHE_HOME=/output/cache bash /src/scripts/in-debian.sh --"
s=0; runuser -u tester -- unshare --user --map-root-user true || s=$?; echo "userns $s"
s=0; runuser -u tester -- $in_debian {oldest()} bash -c '{inner}' 2>/output/nested.err || s=$?; echo "nested $s"
cp /etc/subuid /etc/subuid.kept; grep -v '^tester:' /etc/subuid.kept >/etc/subuid || true
s=0; runuser -u tester -- $in_debian {oldest()} true 2>/output/no-ids.err || s=$?; echo "no-ids $s"
cp /etc/subuid.kept /etc/subuid
mkdir /mnt/again && mount --rbind / /mnt/again
s=0; chroot /mnt/again runuser -u tester -- $in_debian {oldest()} true 2>/output/chroot.err || s=$?; echo "chroot $s"
apt-get purge --yes uidmap >/dev/null 2>&1
s=0; runuser -u tester -- $in_debian {oldest()} true 2>/output/no-uidmap.err || s=$?; echo "no-uidmap $s"
'''
    includes = ["--include", "python3", "--include", "mmdebstrap", "--include", "uidmap"]
    run = Run("a plain user in a chroot", [*includes, "--source", TOP, "--output", out, "--", oldest(),
                                           "bash", "-c", script], cache)()
    said = dict(line.split(" ", 1) for line in run.out.splitlines() if " " in line)

    def err(name):
        with open(os.path.join(out, name), errors="replace") as f:
            return f.read().splitlines()

    assert run.status == 0 and said.get("userns") == "0", f"a plain user in a chroot makes a user namespace\n" \
        f"{run.said()}"
    assert said.get("nested") == "0" and "nested" in run.out.splitlines(), \
        "and a chroot of its own, in which it makes a user namespace again\n" + run.said() + "\n" + \
        "\n".join(err("nested.err"))
    for name, facts in (("no-ids", ["usermod --add-subuids", "tester"]), ("chroot", ["run it as root"]),
                        ("no-uidmap", ["apt-get install uidmap"])):
        lines = err(name + ".err")
        assert (said.get(name) == "125" and lines and all(line.startswith("in-debian.sh: ") for line in lines)
                and all(fact in lines[-1] for fact in facts)), \
            f"{name}: exit 125 after one line naming {', '.join(facts)}\n{run.said()}\n" + "\n".join(lines)


def test_refused_user_namespaces(cache, tmp_path):
    """Where user namespaces are refused, as in a container or under
    chroot(2), the tests that need them skip, each with that reason, and
    none fails: the chroot tests of a plain user, and a cross-release check
    as a user with sudo, run in a chroot(2) of a fresh chroot."""
    skip_without_archive()
    skip_without_chroots()
    out = fresh(str(tmp_path / "out"))
    reason = "this is a container or chroot that refuses user namespaces"
    pytest_here = "env -C /src PYTHONPATH=/src /usr/bin/python3 -P -s -m pytest -q -p no:cacheprovider"
    runs = {
        "in-debian": "tests/chroot/in_debian_test.py -k plain_user --family /tmp/family",
        "cross-release": (f"tests/chroot/cross_release_test.py::test_check --kind sudo --made {oldest()} "
                          f"--checked {oldest()} --family /tmp/family"),
    }
    script = "set -e; mkdir /mnt/jail; mount --rbind / /mnt/jail\n" + "".join(
        f's=0; chroot /mnt/jail {pytest_here} --basetemp=/tmp/{name} {selection} >/output/{name}.out 2>&1 || s=$?; '
        f'echo "{name} $s"\n' for name, selection in runs.items())
    includes = [a for package in ("python3", "python3-pytest", "python3-debian", "mmdebstrap", "apt-utils")
                for a in ("--include", package)]
    run = Run("the tests that need user namespaces, under chroot(2)", [
        *includes, "--source", TOP, "--output", out, "--", oldest(), "bash", "-c", script], cache)()
    said = dict(line.split(" ", 1) for line in run.out.splitlines() if " " in line)
    for name in runs:
        with open(os.path.join(out, name + ".out"), errors="replace") as f:
            lines = f.read().splitlines()
        assert said.get(name) == "77" and lines and lines[-1].startswith("SKIP ") and reason in lines[-1], \
            f"{name}: every test skipped (77), the last line naming why\n{run.said()}\n" + "\n".join(lines[-20:])


def test_api(cache, tmp_path, monkeypatch):
    """chroot.run, as the release check calls it in-process: Refused for a
    wrong argument, Cannot with the line's text for a chroot that cannot be
    had, else the command's status, its output where the caller says."""
    from machinery import chroot
    monkeypatch.setenv("XDG_CACHE_HOME", cache)
    for wrong in ({"codename": "sid"}, {"includes": ["a;b"]}, {"mirror": "ftp://example.org/debian"},
                  {"source": str(tmp_path / "none")}):
        arguments = {"codename": oldest(), "command": ["true"], **wrong}
        with pytest.raises(chroot.Refused):
            chroot.run(**arguments)
    skip_without_chroots()
    with pytest.raises(chroot.Cannot, match="/srv"):
        chroot.run(oldest(), ["true"], mirror="file:///run", security_mirror="file:///run")
    skip_without_archive()
    out = tmp_path / "out"
    with open(out, "wb") as f:
        status = chroot.run(oldest(), ["sh", "-c", "echo inside; exit 5"], stdin=subprocess.DEVNULL, stdout=f)
    assert status == 5 and out.read_text() == "inside\n", f"exit {status}, stdout {out.read_text()!r}"
