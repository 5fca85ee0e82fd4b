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
the test's own, one of the test's helpers (terminals.Run.helpers): what a
run leaves is told as terminals.py says, the install runs against its
fakes. The harness's driver, of the tree's own harness build (run.sh builds
only the session's program), tells whether the dialog is up on a display.
"""
import os
import shutil
import subprocess

import pytest

from machinery import facts, run as run_command, steps
from terminals import Run, become_subreaper, copy_tree, fakes

# How long a run may take to exit after Ctrl-C, and one left alone, and to
# reach a stage: only bounds on a hang.
EXIT_WAIT = 90
RUN_WAIT = 1800
STAGE_WAIT = 600


@pytest.fixture(scope="module", autouse=True)
def subreaper():
    become_subreaper()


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
    run = Run("scripts/run.sh", place.copy, arguments, env, display, stage_wait=STAGE_WAIT)
    try:
        if act:
            act(place, run)
        took = run.ended(expect, EXIT_WAIT if expect == 130 else RUN_WAIT, said, absent)
        assert place.display.poll() is None, "the user's display is gone"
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
    copy_tree(top, copy)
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
        yield Place(copy, xvfb, driver, fakes(str(work / "fakes"), FAKE_APT, run_command.needed()))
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
