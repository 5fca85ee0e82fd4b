"""What the tests of the commands from a terminal share (run_sh_test.py,
test_sh_test.py): a run of a command of scripts/ on a pseudo-terminal of
python3-pexpect's, in a copy of the tree, and what tells which processes
it started.

What a run started is told two ways. The test process is a child
subreaper (machinery.reaper's), so that any process a run leaves behind,
however it was started (a daemon, a group or session of its own), becomes
a child of the test once its own parents have ended: nothing is left when
the test has no child but its own helpers. And a mark, MARK=<id> in the
environment the run gets, which every process started from it inherits
unless it clears its environment, tells which processes run now, to wait
for a stage.

The install runs against fakes of apt-get and sudo on PATH and a status
file of dpkg's that setup reads in place of the machine's
(setup.STATUS_VARIABLE): the machine has the packages, and a real install
is not the test's to make.
"""
import os
import shutil
import signal
import textwrap
import time

import pexpect

from machinery import reaper, setup

MARK = "TERMINAL_TEST_MARK"
# A process that is ending is gone within this; one that stays is a leak.
SETTLE = 3


def become_subreaper():
    assert reaper.become(), "this kernel makes no child subreaper, which tells what a run leaves behind"


def commands(pids):
    """pid -> command line of those of PIDS that still run."""
    found = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                found[pid] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone meanwhile
    return found


def descendants(exclude=()):
    """The live processes below this one, but those of EXCLUDE and theirs:
    pid -> command line."""
    return commands(reaper.descendants(exclude))


def describe(processes):
    """Each process, with its state and where it waits, for a run that hangs."""
    said = []
    for pid, command in sorted(processes.items()):
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0].decode()
            with open(f"/proc/{pid}/wchan") as f:
                where = f.read().strip()
        except OSError:
            state, where = "?", "?"
        said.append(f"{pid} [{state} {where}] {command[:160]}")
    return "; ".join(said)


def reap_orphans(keep):
    """Waits for the children that have ended but KEEP, whose owners wait
    for them: the orphans that this subreaper took in."""
    while True:
        try:
            info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return
        if info is None or info.si_pid in keep:
            return
        try:
            os.waitpid(info.si_pid, 0)
        except ChildProcessError:
            return


def default_signals():
    # As a terminal's shell starts a command: the signals at their defaults
    # (Python ignores SIGPIPE, and a caller may ignore SIGINT).
    for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)


class Run:
    """One run of SCRIPT (scripts/run.sh, scripts/test.sh) on a
    pseudo-terminal of its own, in FOLDER; STAGE_WAIT bounds the wait for a
    stage of it."""

    count = 0
    helpers = set()  # pids of the test's own (a display, a first run): not the run's

    def __init__(self, script, folder, arguments=(), env_changes=None, display=None, stage_wait=600):
        Run.count += 1
        self.mark = f"{os.getpid()}-{Run.count}"
        self.output = ""
        self.interrupted_at = None
        self.stage_wait = stage_wait
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("WINE", "VELBRIN_")) and k not in ("DISPLAY", "APT_CONFIG")}
        env[MARK] = self.mark
        if display:
            env["DISPLAY"] = display
        env.update(env_changes or {})
        self.child = pexpect.spawn("bash", [script, *arguments], cwd=folder, env=env, encoding="utf-8",
                                   codec_errors="replace", preexec_fn=default_signals, dimensions=(50, 200))
        self.pid = self.child.pid
        self.status = None

    def keep(self):
        return {self.pid, *Run.helpers}

    def pump(self, timeout):
        """Reads what the run wrote, for up to TIMEOUT s; notes its exit."""
        try:
            self.output += self.child.read_nonblocking(65536, timeout).replace("\r\n", "\n")
        except pexpect.TIMEOUT:
            pass
        except pexpect.EOF:
            time.sleep(timeout)
        if self.status is None and not self.child.isalive():
            self.status = self.child.exitstatus if self.child.signalstatus is None else \
                f"killed by signal {self.child.signalstatus}"
        reap_orphans(self.keep())

    def until(self, condition, what, timeout=None):
        timeout = timeout or self.stage_wait
        deadline = time.monotonic() + timeout
        while not condition(self):
            if self.status is not None:
                raise AssertionError(f"it ended ({self.status}) before {what}; its output:\n{self.output[-4000:]}")
            assert time.monotonic() < deadline, f"no {what} in {timeout} s; its output:\n{self.output[-4000:]}"
            self.pump(0.02)

    def interrupt(self):
        self.child.sendcontrol("c")
        self.interrupted_at = time.monotonic()

    def finish(self, timeout):
        """Waits for the exit; the time since Ctrl-C."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            assert time.monotonic() < deadline, \
                f"still running {timeout} s later: {describe(descendants(exclude=Run.helpers))}"
            self.pump(0.05)
        took = time.monotonic() - (self.interrupted_at or time.monotonic())
        # The last output; a process left behind may hold the terminal open.
        end = time.monotonic() + 1
        while time.monotonic() < end and not self.child.eof():
            self.pump(0.05)
        return took

    def ended(self, expect, timeout, said=(), absent=()):
        """Waits for the exit, within TIMEOUT s, and checks it: the status
        EXPECT, nothing left, the words SAID in its output and ABSENT not.
        The time since Ctrl-C."""
        took = self.finish(timeout)
        assert self.status == expect, f"exit {self.status}, not {expect}; its output:\n{self.output[-4000:]}"
        self.check_nothing_left()
        for words in said:
            assert words in self.output, f"no {words!r} in its output:\n{self.output[-4000:]}"
        for words in absent:
            assert words not in self.output, f"{words!r} in its output:\n{self.output[-4000:]}"
        return took

    def marked(self):
        """The live processes whose environment holds the run's mark."""
        found, needle = {}, f"{MARK}={self.mark}".encode()
        for pid, command in commands(reaper.parents()).items():
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if needle in f.read().split(b"\0"):
                        found[pid] = command
            except OSError:
                continue
        return found

    def running(self, *words):
        """Whether one of the run's processes has all WORDS in its command line."""
        return any(all(word in command for word in words) for command in self.marked().values())

    def argv_running(self, predicate):
        """Whether one of the run's processes has an argv that PREDICATE takes."""
        for pid in self.marked():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
            except OSError:
                continue
            if argv and predicate(argv):
                return True
        return False

    def check_nothing_left(self):
        """Nothing below this process but its helpers: whatever the run
        started has ended, wherever it went."""
        deadline = time.monotonic() + SETTLE
        while True:
            reap_orphans(self.keep())
            left = descendants(exclude=Run.helpers)
            if not left:
                return
            assert time.monotonic() < deadline, "left running: " + describe(left)
            time.sleep(0.05)

    def end(self):
        """After a failure: nothing of this run stays. Ctrl-C first, as the
        run's own terminal has no other way in."""
        if self.status is None:
            try:
                self.interrupt()
                self.finish(60)
            except (AssertionError, OSError):
                pass
        self.child.close(force=True)
        for _ in range(3):
            for pid in descendants(exclude=Run.helpers):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.2)
            reap_orphans(Run.helpers)


def copy_tree(top, folder):
    """The tree at TOP copied to FOLDER without its builds, its git folder
    and caches."""
    shutil.copytree(top, folder, symlinks=True,
                    ignore=lambda where, names: [n for n in names if n in (".git", "__pycache__")
                                                 or (n == "build" and os.path.samefile(where, top))])


# For a run that is not root: the fakes stand for root's, and the password
# is taken.
FAKE_SUDO = r'''
    #!/bin/bash
    [ "$1" != -v ] || exit 0
    while [ "$1" != -- ]; do shift; done
    shift
    exec "$@"
'''


def fakes(folder, apt_get, packages):
    """The fake apt-get (its script APT_GET) and sudo in FOLDER, and a
    status file that has every one of PACKAGES but make; the machine's
    architectures beside it, i386 among them. The environment of a run
    that uses them."""
    os.makedirs(folder, exist_ok=True)
    for name, text in (("apt-get", apt_get), ("sudo", FAKE_SUDO)):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text).lstrip())
        os.chmod(path, 0o755)
    paragraphs = []
    for package in packages:
        name, _, architecture = package.partition(":")
        if name != "make":
            paragraphs.append(f"Package: {name}\nStatus: install ok installed\n"
                              f"Architecture: {architecture or 'amd64'}\n")
    with open(os.path.join(folder, "status"), "w") as f:
        f.write("\n".join(paragraphs))
    with open(os.path.join(folder, "arch"), "w") as f:
        f.write("amd64\ni386\n")
    return {"PATH": f"{folder}:{os.environ['PATH']}", "FAKE_DIR": folder,
            setup.STATUS_VARIABLE: os.path.join(folder, "status")}
