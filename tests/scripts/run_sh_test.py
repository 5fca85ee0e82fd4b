"""scripts/run.sh as a user runs it, from a terminal. Ctrl-C at each stage
(the install, the build, the prefix's boot, the dialog open) must end it
with 130 and leave no process that it started; left alone, it must show the
dialog: on a virtual display, saved to build/screenshot.png, or on the
user's display until it is closed. Its refusals say the cause and the fix,
in one line: a display that cannot be opened, a second run in one tree, an
option it does not take.

run.sh runs in a copy of the tree, so that its build and its prefix are the
test's own and start from nothing, on a pseudo-terminal of python3-pexpect's:
Ctrl-C is the byte the terminal sends, which the line discipline turns into
SIGINT to its foreground process group. "The user's display" is an Xvfb of
the test's own. What a run started is told two ways. This test process is a
child subreaper (Linux's PR_SET_CHILD_SUBREAPER), so that any process a run
leaves behind, however it was started (a daemon, a group or session of its
own), becomes a child of this one once its own parents have ended: nothing
is left when this process has no child but its own display. And a mark,
MARK=<id> in the environment the run gets, which every process started from
it inherits unless it clears its environment, tells which processes run
now, to wait for a stage. The harness's driver, of the tree's own harness
build (run.sh builds only the session's program), tells whether the dialog
is up on a display.

The install runs against a fake apt-get on PATH and a status file of dpkg's
that setup reads in place of the machine's (setup.STATUS_VARIABLE): this
machine has the packages, and a real install is not the test's to make.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import textwrap
import time

import pexpect
import pytest

from machinery import facts, run as run_command, setup, steps

MARK = "TERMINAL_TEST_MARK"
PR_SET_CHILD_SUBREAPER = 36
# A process that is ending is gone within this; one that stays is a leak.
SETTLE = 3
# How long a run may take to exit after Ctrl-C, and one left alone: only
# bounds on a hang.
EXIT_WAIT = 90
RUN_WAIT = 1800


@pytest.fixture(scope="module", autouse=True)
def subreaper():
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
    """The live processes below this one, but those of EXCLUDE and theirs:
    pid -> command line."""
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
    """One run of run.sh on a pseudo-terminal of its own, in FOLDER."""

    count = 0
    helpers = set()  # pids of this test's own (a display, a first run): not the run's

    def __init__(self, folder, arguments=(), env_changes=None, display=None):
        Run.count += 1
        self.mark = f"{os.getpid()}-{Run.count}"
        self.output = ""
        self.interrupted_at = None
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("WINE", "VELBRIN_")) and k not in ("DISPLAY", "APT_CONFIG")}
        env[MARK] = self.mark
        if display:
            env["DISPLAY"] = display
        env.update(env_changes or {})
        self.child = pexpect.spawn("bash", ["scripts/run.sh", *arguments], cwd=folder, env=env, encoding="utf-8",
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

    def until(self, condition, what, timeout=600):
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

    def marked(self):
        """The live processes whose environment holds the run's mark."""
        found, needle = {}, f"{MARK}={self.mark}".encode()
        for pid, (_, command) in process_table().items():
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


class Place:
    """What the cases share: the copy of the tree, the user's display, the
    harness's driver, the fakes of the install."""

    def __init__(self, copy, display, driver, fakes):
        self.copy, self.display, self.driver, self.fakes = copy, display, driver, fakes

    def in_session(self, *command):
        """A command in run.sh's Wine session, from the copy's top; "run"
        fails before the session is up."""
        return subprocess.run(["bash", os.path.join(self.copy, "scripts/wine-session.sh"), "run",
                               os.path.join(self.copy, "build/run-session"), *command], cwd=self.copy,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60).returncode

    def window_shown(self, title="Velbrin"):
        """Whether a window with that caption is visible, as the driver sees
        it in run.sh's session: its exit code, where xwininfo's wording
        could change."""
        return self.in_session("wine", self.driver, "visible", title) == 0


def case(place, name, act=None, expect=130, display=None, env=None, arguments=(), said=(), absent=(), lines=None):
    """Runs run.sh, acts on it (ACT(run): waits for a stage and sends
    Ctrl-C, or does what the case does), and checks its exit status, that
    nothing is left, that the user's display is up still, and its output:
    the words SAID in it, ABSENT not, LINES lines when given."""
    run = Run(place.copy, arguments, env, display)
    try:
        if act:
            act(place, run)
        took = run.finish(EXIT_WAIT if expect == 130 else RUN_WAIT)
        assert run.status == expect, f"exit {run.status}, not {expect}; its output:\n{run.output[-4000:]}"
        run.check_nothing_left()
        assert place.display.poll() is None, "the user's display is gone"
        for words in said:
            assert words in run.output, f"no {words!r} in its output:\n{run.output[-4000:]}"
        for words in absent:
            assert words not in run.output, f"{words!r} in its output:\n{run.output[-4000:]}"
        if lines is not None:
            got = [line for line in run.output.splitlines() if line.strip()]
            assert len(got) == lines, f"{len(got)} lines, not {lines}:\n{run.output}"
        after = f", {took:.2f} s after Ctrl-C" if expect == 130 else ""
        steps.note(f"scripts_run: {name}: exit {run.status}{after}, nothing left")
        return run
    finally:
        run.end()


def ctrl_c_at(what, condition, wait_after=0.0, marked=()):
    """An act: Ctrl-C once CONDITION(place, run) holds, WAIT_AFTER s later,
    the mark having reached the processes MARKED, so that the stage is what
    it says."""
    def act(place, run):
        run.until(lambda r: condition(place, r), what)
        commands = " ".join(run.marked().values()).lower()
        missing = [name for name in marked if name.lower() not in commands]
        assert not missing, f"no process of {', '.join(missing)} carries the mark"
        run.pump(wait_after)
        run.interrupt()
    return act


@pytest.fixture(scope="module")
def place(top, tmp_path_factory):
    work = tmp_path_factory.mktemp("run-sh")
    copy = str(work / "source")
    # The tree without its builds, its git folder and caches.
    shutil.copytree(top, copy, symlinks=True,
                    ignore=lambda where, names: [n for n in names if n in (".git", "__pycache__")
                                                 or (n == "build" and os.path.samefile(where, top))])
    driver = os.path.join(facts.presets().harness_folder, "tests", "e2e", "velbrin_e2e.exe")
    assert os.path.isfile(driver), f"no {driver}: build the harness preset first"
    # The harness's driver in the copy's tree, where the session's drive
    # gives it a short Windows path.
    os.makedirs(os.path.join(copy, "build", "driver"))
    driver = shutil.copy(driver, os.path.join(copy, "build", "driver"))
    # The user's display: Xvfb picks a free number and writes it to the fd.
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    Run.helpers.add(xvfb.pid)
    xvfb.display = ":" + number
    try:
        yield Place(copy, xvfb, driver, fakes(str(work / "fakes")))
    finally:
        xvfb.terminate()
        xvfb.wait()
        Run.helpers.discard(xvfb.pid)
    shutil.rmtree(work, ignore_errors=True)  # a prefix and a build: 600 MB


# The fake apt-get, as setup runs it: a marker file in $FAKE_DIR when it
# sets packages up, a second a package, and told to stop (SIGINT) it ends
# the package at hand first, as apt does between two calls of dpkg.
FAKE_APT = r'''
    #!/bin/bash
    case " $* " in
        *" update "* | *" --download-only "*) exit 0 ;;
    esac
    stop=
    trap 'stop=1' INT
    : >"$FAKE_DIR/unpacking"
    for i in $(seq 60); do
        echo "Unpacking package $i"
        echo "pmstatus:make:$((i * 100 / 60)).0000:Unpacking make" >&2
        sleep 1 & wait $! || wait $!
        [ -z "$stop" ] || { echo "stopped after the package at hand"; exit 100; }
    done
'''
# For a run that is not root: the fakes stand for root's, and the password
# is taken.
FAKE_SUDO = r'''
    #!/bin/bash
    [ "$1" != -v ] || exit 0
    while [ "$1" != -- ]; do shift; done
    shift
    exec "$@"
'''


def fakes(folder):
    """The fakes in FOLDER, and the environment of a run that uses them:
    make is the one package of run.sh's missing."""
    os.makedirs(folder)
    for name, text in (("apt-get", FAKE_APT), ("sudo", FAKE_SUDO)):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text).lstrip())
        os.chmod(path, 0o755)
    paragraphs = []
    for package in run_command.needed():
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


def unpacking(place, run):
    """The fake apt-get sets packages up now."""
    return os.path.exists(os.path.join(place.fakes["FAKE_DIR"], "unpacking"))


def compiling(place, run):
    """The compiler at a source of the copy, told by its command line:
    make's wording ("Building CXX object") could change."""
    return run.running("cc1plus", place.copy + os.sep)


def first_boot_started(place, run):
    marker = os.path.join(place.copy, "build/wine-prefix/.velbrin-first-boot")
    return os.path.exists(marker) and run.running("wineboot")


def dialog_listed(place, run):
    """The dialog up and its list read: the show's line, in the log that
    this run made anew, and the program running."""
    try:
        with open(os.path.join(place.copy, "build/run-session/show.log"), errors="replace") as f:
            listed = "shown: [" in f.read()
    except OSError:
        return False
    return listed and run.argv_running(lambda argv: argv[0].lower().endswith("velbrin.exe"))


def screenshot_saved(place, run):
    """What the dialog lists is the machine's: Wine maps the serial ports
    that exist (none in a fresh chroot)."""
    screenshot = os.path.join(place.copy, "build/screenshot.png")
    for words in ("whose first boot did not finish", 'a click on "Tous COM" listed ', screenshot):
        assert words in run.output, f"no {words!r} in its output:\n{run.output[-4000:]}"
    with open(screenshot, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n", f"{screenshot} is no PNG"


def close_dialog(place, run):
    run.until(lambda r: place.window_shown(), "dialog")
    # As its close box does: taskkill without /f posts WM_CLOSE.
    place.in_session("wine", "taskkill", "/im", "Velbrin.exe")


def leave_alone(place, run):
    pass


# The cases of one run each, in this order: the install, then the build
# from nothing, the first boot of a new prefix, then the whole run, which
# makes again the prefix whose boot was cut short; then on the user's
# display, the prefix there already. Each: its act, its exit status, whether
# it runs on the user's display, whether over the fakes, and what it says.
ALONE = dict(expect=0)
CASES = [
    # A Ctrl-C while packages are set up stops the install once apt has
    # ended the package at hand, and nothing after it starts.
    ("no display, Ctrl-C at the install", ctrl_c_at("unpacking", unpacking), dict(fakes=True, said=("interrupted",),
                                                                                   absent=("building",))),
    ("no display, Ctrl-C at the build", ctrl_c_at("build", compiling), {}),
    # A second into the boot, so that the prefix is half made.
    ("no display, Ctrl-C at the prefix's first boot", ctrl_c_at("first boot", first_boot_started, 1.0), {}),
    ("no display, left alone", leave_alone, dict(ALONE, check=screenshot_saved)),
    ("no display, Ctrl-C with the dialog open",
     ctrl_c_at("dialog", dialog_listed, marked=("Xvfb", "wineserver", "services.exe", "Velbrin.exe", "hold")), {}),
    ("display, Ctrl-C at the prefix's boot", ctrl_c_at("boot", lambda place, run: run.running("wineboot")),
     dict(display=True)),
    ("display, Ctrl-C with the dialog open",
     ctrl_c_at("dialog", lambda place, run: place.window_shown(),
               marked=("wineserver", "services.exe", "Velbrin.exe", "hold")),
     dict(display=True, said=("run.sh ends when it is closed",))),
    ("display, the dialog closed", close_dialog, dict(ALONE, display=True)),
]


@pytest.mark.parametrize("name, act, how", CASES, ids=[c[0] for c in CASES])
def test_run(place, name, act, how):
    if how.get("fakes"):
        marker = os.path.join(place.fakes["FAKE_DIR"], "unpacking")
        if os.path.exists(marker):
            os.remove(marker)
    run = case(place, name, act, expect=how.get("expect", 130), display=place.display.display if how.get("display")
               else None, env=place.fakes if how.get("fakes") else None, said=how.get("said", ()),
               absent=how.get("absent", ()))
    if how.get("check"):
        how["check"](place, run)
    if how.get("fakes"):
        with open(os.path.join(place.copy, "build", "apt-install.log"), errors="replace") as f:
            assert "stopped after the package at hand" in f.read()


def test_two_runs_in_one_tree(place):
    """The second says so in one line, and the first goes on."""
    display = place.display.display

    def second_run(place, first):
        first.until(lambda r: place.window_shown(), "dialog")
        Run.helpers.add(first.pid)  # the first run's processes are not the second's
        try:
            case(place, "display, a second run.sh in the tree meanwhile", expect=1, display=display, lines=1,
                 said=("another run.sh holds this tree's Wine session",))
        finally:
            Run.helpers.discard(first.pid)
        assert place.window_shown(), "the second run.sh closed the first one's dialog"
        first.interrupt()
    case(place, "display, the first of two runs", second_run, display=display)


# What it refuses, in one line each, before it builds or starts anything;
# and its usage.
COMMAND_LINES = [
    ("a display that cannot be opened", (), ":999", 1, ("cannot open the display that DISPLAY names, :999",
                                                        "unset DISPLAY"), 1),
    ("--help", ("--help",), None, 0, ("usage: bash scripts/run.sh",), None),
    ("an option it does not take", ("--frobnicate",), None, 2, ("run.sh --help",), 1),
]


@pytest.mark.parametrize("name, arguments, display, expect, said, lines", COMMAND_LINES,
                         ids=[c[0] for c in COMMAND_LINES])
def test_command_line(place, name, arguments, display, expect, said, lines):
    case(place, name, expect=expect, display=display, arguments=arguments, said=said, lines=lines,
         absent=("building",))
