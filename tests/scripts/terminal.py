"""What the test of run.sh uses (test.sh's test drives it through
python3-pexpect instead): a command run as a user runs it, from a
pseudo-terminal, Ctrl-C as the terminal sends it, and the check that
nothing it started is left.

Ctrl-C is the byte the terminal sends, written to the pseudo-terminal that
the command has as its terminal: the line discipline then sends SIGINT to
its foreground process group. What it started is told two ways. This test
process is a child subreaper (Linux's PR_SET_CHILD_SUBREAPER), so that any
process the command leaves behind, however it was started (a daemon, a
group or session of its own, in a PID namespace), becomes a child of this
one once its own parents have ended: nothing is left when this process has
no child but its own helpers. And a mark, <MARK>=<id> in the environment the
command gets, which every process started from it inherits, unless it
clears its environment, tells which processes run now, to wait for a stage.
"""
import ctypes
import os
import pty
import select
import shutil
import signal
import textwrap
import time

MARK = "TERMINAL_TEST_MARK"
# A process that is ending is gone within this; one that stays is a leak.
SETTLE = 3
PR_SET_CHILD_SUBREAPER = 36


class Failed(Exception):
    pass


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def process_table():
    """pid -> (parent pid, command line) of every live process."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            if fields[0] == b"Z":
                continue  # ended, only not yet reaped
            with open(f"/proc/{name}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (OSError, IndexError):
            continue
        found[int(name)] = (int(fields[1]), command)
    return found


def descendants(exclude=()):
    """The live processes below this one, but those of the pids excluded
    and theirs: pid -> command line."""
    table = process_table()
    children = {}
    for pid, (parent, _) in table.items():
        children.setdefault(parent, []).append(pid)
    found, queue = {}, [os.getpid()]
    while queue:
        for child in children.get(queue.pop(), []):
            if child not in exclude:
                found[child] = table[child][1]
                queue.append(child)
    return found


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


def processes_marked(value):
    """The live processes whose environment holds MARK=value: pid -> command."""
    found = {}
    needle = f"{MARK}={value}".encode()
    for pid, (_, command) in process_table().items():
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    found[pid] = command
        except OSError:
            continue
    return found


def reap_orphans(keep):
    """Waits for the children that have ended, but those in keep, whose
    owners wait for them: orphans that this subreaper took in."""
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


def copy_tree(source, copy):
    """The source tree without its builds, its git folder and caches."""
    top = os.path.abspath(source)
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(source, copy, symlinks=True,
                    ignore=lambda folder, names: [n for n in names if n in ("build", ".git", "__pycache__")
                                                  and (n != "build" or os.path.abspath(folder) == top)])


class Run:
    """One run of a command on a pseudo-terminal of its own, in folder."""

    count = 0
    helpers = set()  # pids of this test's own helpers (a display): not the run's

    def __init__(self, folder, argv, env_changes=None, display=None):
        Run.count += 1
        self.mark = f"{os.getpid()}-{Run.count}"
        self.output = ""
        self.status = None
        self.started = time.monotonic()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("WINE", "VELBRIN_")) and k not in ("DISPLAY", "APT_CONFIG")}
        env[MARK] = self.mark
        if display:
            env["DISPLAY"] = display
        env.update(env_changes or {})
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            # As a terminal's shell starts a command: the signals at their
            # defaults (Python ignores SIGPIPE, and a caller may ignore SIGINT).
            for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE, signal.SIGTERM, signal.SIGHUP):
                signal.signal(sig, signal.SIG_DFL)
            os.chdir(folder)
            os.execvpe(argv[0], argv, env)

    def pump(self, timeout):
        """Reads what the command wrote, for up to timeout s; notes its exit."""
        if self.fd is not None:
            ready, _, _ = select.select([self.fd], [], [], timeout)
            if ready:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:  # EIO: the terminal has no more writers
                    data = b""
                if data:
                    self.output += data.decode(errors="replace")
                else:
                    os.close(self.fd)
                    self.fd = None
        else:
            time.sleep(timeout)
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                if self.status < 0:
                    self.status = f"killed by signal {-self.status}"
        reap_orphans({self.pid, *Run.helpers})

    def until(self, condition, what, timeout=600):
        deadline = time.monotonic() + timeout
        while not condition():
            if self.status is not None:
                raise Failed(f"it ended ({self.status}) before {what}")
            if time.monotonic() > deadline:
                raise Failed(f"no {what} in {timeout} s")
            self.pump(0.02)

    def finish(self, timeout):
        """Waits for the exit; the time it took."""
        start = time.monotonic()
        while self.status is None:
            if time.monotonic() - start > timeout:
                raise Failed(f"still running {timeout} s later: {describe(descendants(exclude=Run.helpers))}")
            self.pump(0.02)
        took = time.monotonic() - start
        # The last output; a process left behind may hold the terminal open.
        end = time.monotonic() + 1
        while self.fd is not None and time.monotonic() < end:
            self.pump(0.05)
        return took

    def interrupt(self):
        os.write(self.fd, b"\x03")

    def marked(self):
        return processes_marked(self.mark)

    def check_nothing_left(self):
        """Nothing below this process but its helpers: whatever the run
        started has ended, wherever it went."""
        deadline = time.monotonic() + SETTLE
        while True:
            reap_orphans({self.pid, *Run.helpers})
            left = descendants(exclude=Run.helpers)
            if not left:
                return
            if time.monotonic() > deadline:
                raise Failed("left running: " + "; ".join(f"{pid} {cmd}" for pid, cmd in sorted(left.items())))
            time.sleep(0.05)

    def end(self):
        """After a failure: nothing of this run stays. Ctrl-C first, as the
        run's own terminal has no other way in."""
        if self.status is None:
            try:
                self.interrupt()
                self.finish(60)
            except (Failed, OSError):
                pass
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass
        for _ in range(3):
            left = descendants(exclude=Run.helpers)
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.2)
            reap_orphans({self.pid, *Run.helpers})
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def check_marked(run, names):
    """That the mark reaches these processes, so that a stage is what it
    says."""
    commands = " ".join(run.marked().values()).lower()
    missing = [name for name in names if name.lower() not in commands]
    if missing:
        raise Failed(f"no process of {', '.join(missing)} carries the mark")


class Trials:
    """The cases of a table, each a run, counted."""

    def __init__(self, folder, argv, check_after=lambda: None):
        self.folder = folder
        self.argv = argv
        self.check_after = check_after
        self.failures = 0

    def case(self, name, act, expect=130, display=None, env=None, argv=None, exit_wait=90, check=None,
             may_miss=False):
        """Runs the command, acts on it (act(run): waits for a stage and
        sends Ctrl-C, or nothing), and checks its exit status, that nothing
        is left and check(run) when given. With may_miss, a run that ended
        well before its stage came returns "missed", and counts for nothing."""
        run = Run(self.folder, argv or self.argv, env, display)
        try:
            try:
                act(run)
            except Failed:
                if may_miss and run.status == 0:
                    print(f"missed: {name}: it ended before the stage; once more", flush=True)
                    return "missed"
                raise
            took = run.finish(exit_wait if expect == 130 else 1800)
            if run.status != expect:
                raise Failed(f"exit {run.status}, not {expect}")
            run.check_nothing_left()
            self.check_after()
            if check:
                check(run)
            after = f"exit {run.status} {took:.2f} s after Ctrl-C" if expect == 130 else f"exit {run.status}"
            ended = " (subreaper.py ended what it left)" if "that the command left" in run.output else ""
            print(f"ok: {name}: {after}, nothing left{ended}", flush=True)
            return run
        except Failed as failure:
            self.failures += 1
            print(f"FAIL: {name}: {failure}\n--- its output:\n{run.output[-4000:]}\n---", flush=True)
            return None
        finally:
            run.end()

    def fail(self, text):
        self.failures += 1
        print(f"FAIL: {text}", flush=True)


def ctrl_c_at(what, condition, wait_after=0.0, marked=()):
    """An act: Ctrl-C once condition(run) holds (and, after wait_after s)."""
    def act(run):
        run.until(lambda: condition(run), what)
        check_marked(run, marked)
        run.pump(wait_after)
        run.interrupt()
    return act


def running(run, *words):
    """Whether one of the run's processes has all the words in its command
    line."""
    return any(all(word in cmd for word in words) for cmd in run.marked().values())


def argv_running(run, predicate):
    """Whether one of the run's processes has an argv that predicate takes."""
    for pid in run.marked():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
        except OSError:
            continue
        if argv and predicate(argv):
            return True
    return False


def said(*lines, absent=()):
    def check(run):
        for line in lines:
            if line not in run.output:
                raise Failed(f"no \"{line}\" in its output")
        for line in absent:
            if line in run.output:
                raise Failed(f"\"{line}\" in its output")
    return check


# The fakes: dpkg-query says that the packages of $FAKE_MISSING are not
# installed; apt-get takes a while for each of them, as apt does, and told
# to stop (SIGINT) ends the package at hand first; with $FAKE_APT_FAIL it
# fails as an archive that cannot be reached does.
FAKES = {
    "dpkg-query": r'''
        #!/bin/bash
        package=${!#}
        [[ " $FAKE_MISSING " != *" $package "* ]] || exit 1
        echo installed
    ''',
    "apt-get": r'''
        #!/bin/bash
        stop=
        trap 'stop=1' INT
        case " $* " in
            *" update "*) echo "Hit:1 fake"; exit 0 ;;
            *" --download-only "*) echo "Get:1 fake"; exit 0 ;;
        esac
        [ -z "$FAKE_APT_FAIL" ] || { echo "E: Unable to fetch some archives"; exit 100; }
        : >"$FAKE_DIR/unpacking"
        for i in $(seq 60); do
            echo "Unpacking $FAKE_MISSING ($i)"
            sleep 1 & wait $! || wait $!
            [ -z "$stop" ] || { echo "stopped after the package at hand"; exit 100; }
        done
    ''',
    # For a run that is not root: the fakes stand for root's.
    "sudo": r'''
        #!/bin/bash
        exec "$@"
    ''',
}


def write_fakes(folder):
    os.makedirs(folder, exist_ok=True)
    for name, text in FAKES.items():
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text).lstrip())
        os.chmod(path, 0o755)


def fake_install(folder, missing="make"):
    """The fakes in folder, and the environment of a run that uses them:
    package MISSING is not installed."""
    write_fakes(folder)
    return {"PATH": f"{folder}:{os.environ['PATH']}", "FAKE_DIR": folder, "FAKE_MISSING": missing}


def unpacking(folder):
    """Whether the fake apt-get of folder sets up packages now."""
    marker = os.path.join(folder, "unpacking")

    def condition(run):
        return os.path.exists(marker)
    try:
        os.remove(marker)
    except FileNotFoundError:
        pass
    return condition
