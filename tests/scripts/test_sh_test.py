"""scripts/test.sh as a user runs it, from a terminal: Ctrl-C at each stage
(the install, a configure, a build, a prefix's first boot, each kind of
test, a chroot being made) must end it with 130 and leave no process that
it started, and nothing after the stage may start; a test whose
environment this machine cannot give is a skip that names its reason; its
refusals say the cause and the fix.

test.sh runs in a copy of the tree (a git clone's top, as in-debian.sh
takes a source), with builds and prefixes of its own, each case with a
selection of tests (-R, -L) that reaches its stage, on a pseudo-terminal
of python3-pexpect's: Ctrl-C is the byte the terminal sends, which the line
discipline turns into SIGINT to its foreground process group. What it
started is told two ways. This test process is a child subreaper (Linux's
PR_SET_CHILD_SUBREAPER), so that any process a run leaves behind, however
it was started (a daemon, a group or session of its own), becomes a child
of this one once its own parents have ended: nothing is left when this
process has no child. And a mark, MARK=<id> in the environment the run
gets, which every process started from it inherits unless it clears its
environment, tells which processes run now, to wait for a stage.

The install runs against fakes of apt-get on PATH and a status file of
dpkg's that setup reads in their place (setup.STATUS_VARIABLE): this
machine has the packages, and a real install is not the test's to make.
"""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import textwrap
import time

import pexpect
import pytest

from machinery import setup, steps, suite

MARK = "TERMINAL_TEST_MARK"
PR_SET_CHILD_SUBREAPER = 36
# A process that is ending is gone within this; one that stays is a leak.
SETTLE = 3
# How long a run may take to exit after Ctrl-C: only a bound on a hang.
EXIT_WAIT = 90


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


def descendants():
    """The live processes below this one: pid -> command line."""
    table = process_table()
    children = {}
    for pid, (parent, _) in table.items():
        children.setdefault(parent, []).append(pid)
    found, queue = {}, [os.getpid()]
    while queue:
        for child in children.get(queue.pop(), []):
            found[child] = table[child][1]
            queue.append(child)
    return found


def reap_orphans(keep):
    """Waits for the children that have ended but KEEP, whose owner waits
    for it: the orphans that this subreaper took in."""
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
    """One run of test.sh on a pseudo-terminal of its own, in FOLDER."""

    count = 0

    def __init__(self, folder, arguments, env_changes=None):
        Run.count += 1
        self.mark = f"{os.getpid()}-{Run.count}"
        self.output = ""
        self.interrupted_at = None
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("WINE", "VELBRIN_")) and k not in ("DISPLAY", "APT_CONFIG")}
        env[MARK] = self.mark
        env.update(env_changes or {})
        self.child = pexpect.spawn("bash", ["scripts/test.sh", *arguments], cwd=folder, env=env, encoding="utf-8",
                                   codec_errors="replace", preexec_fn=default_signals, dimensions=(50, 200))
        self.status = None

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
        reap_orphans({self.child.pid})

    def until(self, condition, what, timeout=1200):
        deadline = time.monotonic() + timeout
        while not condition(self):
            if self.status is not None:
                raise AssertionError(f"it ended ({self.status}) before {what}")
            assert time.monotonic() < deadline, f"no {what} in {timeout} s"
            self.pump(0.02)

    def interrupt(self):
        self.child.sendcontrol("c")
        self.interrupted_at = time.monotonic()

    def finish(self, timeout):
        """Waits for the exit; the time since Ctrl-C."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            assert time.monotonic() < deadline, f"still running {timeout} s later: {describe(descendants())}"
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
        """Nothing below this process: whatever the run started has ended,
        wherever it went."""
        deadline = time.monotonic() + SETTLE
        while True:
            reap_orphans({self.child.pid})
            left = descendants()
            if not left:
                return
            assert time.monotonic() < deadline, "left running: " + describe(left)
            time.sleep(0.05)

    def end(self):
        """After a failure: nothing of this run stays."""
        if self.status is None:
            try:
                self.interrupt()
                self.finish(60)
            except (AssertionError, OSError):
                pass
        self.child.close(force=True)
        for _ in range(3):
            for pid in descendants():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.2)
            reap_orphans(set())


def describe(processes):
    return "; ".join(f"{pid} {command[:160]}" for pid, command in sorted(processes.items()))


def case(folder, arguments, act=None, expect=130, env=None, said=(), absent=(), may_miss=False):
    """Runs test.sh, acts on it (waits for a stage and sends Ctrl-C, or
    nothing), and checks its exit status, that nothing is left, and its
    output. With may_miss, a run that ended well before its stage came
    returns None, and counts for nothing."""
    run = Run(folder, arguments, env)
    try:
        if act:
            try:
                act(run)
            except AssertionError:
                if may_miss and run.status == 0:
                    return None
                raise
        took = run.finish(EXIT_WAIT if expect == 130 else 3600)
        assert run.status == expect, f"exit {run.status}, not {expect}; its output:\n{run.output[-4000:]}"
        run.check_nothing_left()
        for words in said:
            assert words in run.output, f"no {words!r} in its output:\n{run.output[-4000:]}"
        for words in absent:
            assert words not in run.output, f"{words!r} in its output:\n{run.output[-4000:]}"
        after = f", {took:.2f} s after Ctrl-C" if expect == 130 else ""
        steps.note(f"scripts_test_sh: {' '.join(arguments) or 'test.sh'}: exit {run.status}{after}, nothing left")
        return run
    finally:
        run.end()


def ctrl_c_at(what, condition, wait_after=0.0):
    """An act: Ctrl-C once CONDITION(run) holds, WAIT_AFTER s later."""
    def act(run):
        run.until(condition, what)
        run.pump(wait_after)
        run.interrupt()
    return act


@pytest.fixture(scope="module")
def copy(top, tmp_path_factory):
    """The tree copied without its builds, its git folder and caches, made a
    clone's top."""
    folder = str(tmp_path_factory.mktemp("test-sh") / "source")
    shutil.copytree(top, folder, symlinks=True,
                    ignore=lambda where, names: [n for n in names if n in (".git", "__pycache__")
                                                 or (n == "build" and os.path.samefile(where, top))])
    subprocess.run(["git", "init", "-q"], cwd=folder, check=True)
    subprocess.run(["git", "add", "-A"], cwd=folder, check=True)
    subprocess.run(["git", "-c", "user.name=Test", "-c", "user.email=test@example.org", "commit", "-qm", "copy"],
                   cwd=folder, check=True)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)  # builds and prefixes: over 1 GB


# The fake apt-get, as setup runs it: each step's status stream on fd 2
# (APT::Status-Fd=2), a marker file in $FAKE_DIR when a step starts. The
# download takes a minute and dies of SIGINT at once, as apt's does; the
# unpacking takes a second a package, and told to stop (SIGINT) it ends the
# package at hand first, as apt does between two calls of dpkg; with
# $FAKE_APT_FAIL it fails as an archive that cannot be reached does.
FAKE_APT = r'''
    #!/bin/bash
    case " $* " in
        *" update "*) echo "Hit:1 fake"; exit 0 ;;
        *" --download-only "*)
            : >"$FAKE_DIR/downloading"
            for i in $(seq "$FAKE_DOWNLOAD"); do
                echo "dlstatus:1:$((i * 100 / FAKE_DOWNLOAD)).0000:Retrieving file 1 of 1" >&2
                sleep 1
            done
            exit 0 ;;
    esac
    [ -z "$FAKE_APT_FAIL" ] || { echo "E: Unable to fetch some archives"; exit 100; }
    stop=
    trap 'stop=1' INT
    : >"$FAKE_DIR/unpacking"
    for i in $(seq "$FAKE_PACKAGES"); do
        echo "Unpacking package $i"
        echo "pmstatus:make:$((i * 100 / FAKE_PACKAGES)).0000:Unpacking make" >&2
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


@pytest.fixture(scope="module")
def fakes(tmp_path_factory):
    """The fakes' folder and the environment of a run that uses them: make
    is the one package missing."""
    folder = tmp_path_factory.mktemp("fakes")
    for name, text in (("apt-get", FAKE_APT), ("sudo", FAKE_SUDO)):
        (folder / name).write_text(textwrap.dedent(text).lstrip())
        (folder / name).chmod(0o755)
    # A status file that has every package test.sh needs but make; the
    # machine's architectures beside it, i386 among them.
    paragraphs = []
    for package in suite.needed():
        name, _, architecture = package.partition(":")
        if name != "make":
            paragraphs.append(f"Package: {name}\nStatus: install ok installed\nArchitecture: {architecture or 'amd64'}\n")
    (folder / "status").write_text("\n".join(paragraphs))
    (folder / "arch").write_text("amd64\ni386\n")
    return str(folder), {"PATH": f"{folder}:{os.environ['PATH']}", "FAKE_DIR": str(folder),
                         setup.STATUS_VARIABLE: str(folder / "status"), "FAKE_DOWNLOAD": "1", "FAKE_PACKAGES": "60"}


def marker(folder, name):
    """A condition: the fake apt-get of FOLDER has begun the step NAME."""
    path = os.path.join(folder, name)
    try:
        os.remove(path)
    except FileNotFoundError:
        pass
    return lambda run: os.path.exists(path)


# The install's cases: a failure names the command to run by hand; a
# Ctrl-C while it downloads stops it at once, and one while packages are set
# up once apt has ended the package at hand; while dpkg works, a progress
# line comes at least every 10 s; nothing after the install starts.
INSTALL = [
    ("apt-get fails", {"FAKE_APT_FAIL": "1"}, None, 1,
     ("unpacking and setting up failed", "as root:\n  apt-get update && apt-get install make"), ("building",)),
    ("Ctrl-C while it downloads", {"FAKE_DOWNLOAD": "60"}, "downloading", 130, ("interrupted",), ("building", "unpacking")),
    ("Ctrl-C while packages are set up", {}, "unpacking", 130, ("interrupted",), ("building",)),
    ("a line every 10 s while dpkg works", {"FAKE_PACKAGES": "25"}, None, 1,
     ("still not installed", "apt-get install make"), ("building",)),
]


@pytest.mark.parametrize("name, changes, stage, expect, said, absent", INSTALL, ids=[c[0] for c in INSTALL])
def test_install(copy, fakes, name, changes, stage, expect, said, absent):
    folder, env = fakes
    act = ctrl_c_at(stage, marker(folder, stage)) if stage else None
    run = case(copy, [], act, expect=expect, env={**env, **changes}, said=said, absent=absent)
    if stage == "unpacking":
        with open(os.path.join(copy, "build", "apt-install.log"), errors="replace") as f:
            assert "stopped after the package at hand" in f.read()
    if name.startswith("a line every"):
        assert re.search(r"unpacking and setting up: \d+%, \d+ s so far", run.output), run.output


def test_install_log_keeps_each_round(copy):
    with open(os.path.join(copy, "build", "apt-install.log"), errors="replace") as f:
        rounds = [line for line in f if line.startswith("=== ")]
    assert len(rounds) == len(INSTALL), "".join(rounds)


def configuring(run):
    return run.argv_running(lambda argv: argv[0].endswith("cmake") and argv[1:2] == ["--preset"])


def process(*words):
    return lambda run: run.running(*words)


def first_boot(copy):
    marker_file = os.path.join(copy, "build/host/wine-prefix-wine32/.velbrin-first-boot")
    return lambda run: os.path.exists(marker_file) and run.running("wineboot")


# A stage: the test.sh arguments that reach it, what tells that it is
# there, how long after that Ctrl-C comes. In this order: the first two
# meet a configure and a build from nothing, and the first boot of a prefix
# comes before the tests that need it.
STAGES = [
    ("a configure", (), lambda copy: configuring, 0.3),
    ("a build", (), lambda copy: process("cc1plus", copy + os.sep), 0.0),
    ("a prefix's first boot", ("-R", "^e2e_wine32_session_start$"), first_boot, 1.0),
    ("the unit tests", ("-L", "unit"), lambda copy: process(os.path.join(copy, "build/host/tests/unit") + os.sep), 0.0),
    ("the image tests", ("-L", "image"), lambda copy: process("check_image.py"), 0.0),
    ("a package test", ("-R", "^package_signing_inputs$"), lambda copy: process("release_test.py::TestSigningInputs"), 1.0),
    ("an e2e test", ("-R", "^e2e_wine32_gcc_capacity$"), lambda copy: process("velbrin_e2e.exe", "capacity"), 1.0),
    ("a soak", ("-R", "^e2e_wine32_gcc_soak$"), lambda copy: process("velbrin_e2e.exe", "soak"), 1.0),
    # system_map.py holds its pseudo-terminals itself.
    ("the serial-port map's test", ("-R", "^e2e_wine32_gcc_system_map$"), lambda copy: process("system_map.py"), 1.0),
    ("a fuzz run", ("-L", "fuzz"), lambda copy: process("_fuzz", "-max_total_time"), 1.0),
    ("a benchmark", ("-R", "^e2e_wine32_bench$"), lambda copy: process("velbrin_e2e.exe", "bench"), 1.0),
    ("the scripts' tests", ("-R", "^scripts_run$"), lambda copy: process("run_sh_test.py"), 5.0),
    ("a chroot being made", ("-R", "^package_cross_release_bookworm_to_trixie$"), lambda copy: process("mmdebstrap"),
     2.0),
]


@pytest.mark.parametrize("name, arguments, condition, wait_after", STAGES, ids=[s[0] for s in STAGES])
def test_ctrl_c_at(copy, name, arguments, condition, wait_after):
    # After a Ctrl-C, nothing of the steps after the stage: no tests after a
    # build, no closing line after tests.
    later = "Test project" if not arguments else "Tests: "
    # The unit tests run for milliseconds each: a Ctrl-C may come after the
    # last one, and the run is then made again.
    for _ in range(5 if name == "the unit tests" else 1):
        run = case(copy, list(arguments), ctrl_c_at(name, condition(copy), wait_after), absent=(later,),
                   may_miss=name == "the unit tests")
        if run is not None:
            return
    pytest.fail(f"{name}: every run ended before the stage came")


def test_chroot_without_a_security_suite(copy, tmp_path):
    """A test whose environment this machine cannot give: apt sources that
    name no -security suite, so that no chroot can be had. They are this
    machine's own, less the -security suites, so that apt's lists name their
    codenames as before."""
    apt = tmp_path / "apt"
    (apt / "parts").mkdir(parents=True)
    targets = subprocess.run(["apt-get", "indextargets", "--format", "$(REPO_URI) $(CODENAME) $(COMPONENT)",
                              "Target-Of: deb"], capture_output=True, text=True, check=True).stdout
    lines = sorted({f"deb {uri} {codename} {component}\n" for uri, codename, component in
                    (line.split() for line in targets.splitlines() if len(line.split()) == 3)
                    if not codename.endswith("-security")})
    (apt / "sources.list").write_text("".join(lines))
    (apt / "apt.conf").write_text(f'Dir::Etc::sourcelist "{apt}/sources.list";\nDir::Etc::sourceparts "{apt}/parts";\n')
    case(copy, ["-L", "cross_release"], expect=0, env={"APT_CONFIG": str(apt / "apt.conf")},
         said=("Skipped:", "-security suite", "Tests: 0 passed, 0 failed, "))


@pytest.mark.parametrize("arguments, expect, said", [
    (["--help"], 0, ("usage: bash scripts/test.sh", "-LE REGEX")),
    (["--frobnicate"], 2, ("test.sh --help",)),
    (["-R"], 2, ("-R needs a value",)),
], ids=["--help", "an option it does not take", "-R without its value"])
def test_command_line(copy, arguments, expect, said):
    case(copy, arguments, expect=expect, said=said)
