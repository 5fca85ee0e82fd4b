"""scripts/run.sh as a user runs it, from a terminal. Ctrl-C at each stage
(the build, the prefix's boot, the dialog open) must end it with 130 and
leave no process that it started; left alone, it must show the dialog: on a
virtual display, saved to build/screenshot.png, or on the user's display
until it is closed. Its refusals say the cause and the fix: a display that
cannot be opened, a second run in one tree, an option it does not take.

    /usr/bin/python3 run_sh_test.py <source dir> <work dir> <release build's folder>

The release build's folder, from the top of the tree, is the one of
CMakePresets.json, which CMake gives: run.sh builds it.

run.sh runs in a copy of the source tree under <work dir>, so its build and
its prefix are the test's own and start from nothing; "the user's display"
is an Xvfb of the test's own. terminal.py says how Ctrl-C is sent and how
what run.sh started is told. The driver, of the source tree's release build
(run.sh builds only what it runs), tells whether the dialog is up.

Prints one line per case, with the time from Ctrl-C to the exit, and exits
non-zero when any case fails.
"""
import os
import shutil
import signal
import subprocess
import sys

from terminal import Failed, Run, Trials, argv_running, become_subreaper, copy_tree, ctrl_c_at, fake_install, \
    running, said, unpacking


def in_session(copy, *command):
    """A command in run.sh's Wine session; "run" fails before it is up."""
    return subprocess.run(["bash", os.path.join(copy, "scripts/wine-session.sh"), "run",
                           os.path.join(copy, "build/run-session"), *command],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60).returncode


def window_shown(copy, driver, title):
    """Whether a window with that caption is visible, as the driver sees it
    in run.sh's session: its exit code, where xwininfo's wording could change."""
    return in_session(copy, "wine", driver, "visible", title) == 0


def main():
    source, work, release_folder = sys.argv[1:4]
    driver = os.path.join(os.path.abspath(source), release_folder, "tests/e2e/velbrin_e2e.exe")
    if not os.path.isfile(driver):
        print(f"FAIL: no {driver}: build the release build's preset first")
        return 1
    become_subreaper()
    copy = os.path.join(work, "source")
    shutil.rmtree(work, ignore_errors=True)
    copy_tree(source, copy)

    # The user's display: Xvfb picks a free number and writes it to the fd.
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        display = ":" + f.readline().strip()
    Run.helpers.add(xvfb.pid)

    def display_alive():
        if xvfb.poll() is not None:
            raise Failed("the user's display is gone")
    trials = Trials(copy, ["bash", "scripts/run.sh"], check_after=display_alive)

    def stop(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)

    screenshot = os.path.join(copy, "build/screenshot.png")
    show_log = os.path.join(copy, "build/run-session/show.log")

    def compiling(run):
        """The compiler at a source of the copy, told by its command line:
        make's wording ("Building CXX object") could change."""
        return running(run, "cc1plus", copy + os.sep)

    def first_boot_started(run):
        marker = os.path.join(copy, "build/wine-prefix/.velbrin-first-boot")
        return os.path.exists(marker) and running(run, "wineboot")

    def dialog_listed(run):
        """The dialog up and its list read: the show's line, written after
        this run emptied its log, and the program running."""
        try:
            with open(show_log, errors="replace") as f:
                listed = "shown: [" in f.read()
        except OSError:
            return False
        return listed and argv_running(run, lambda argv: argv[0].lower().endswith("velbrin.exe"))

    # What the dialog lists is the machine's: Wine maps the serial ports
    # that exist (none in a fresh root).
    def screenshot_saved(run):
        said("whose first boot did not finish", 'a click on "Tous COM" listed ', screenshot)(run)
        with open(screenshot, "rb") as f:
            if f.read(8) != b"\x89PNG\r\n\x1a\n":
                raise Failed(f"{screenshot} is no PNG")

    try:
        # The install, over fakes of apt (terminal.py): a Ctrl-C while
        # packages are set up stops it once apt has ended the package at
        # hand, and nothing after it starts.
        fakes = os.path.join(work, "fakes")
        trials.case("no display, Ctrl-C at the install", ctrl_c_at("unpacking", unpacking(fakes)),
                    env=fake_install(fakes), check=said("interrupted", absent=("building",)))
        # The build from nothing, the first boot of a new prefix, then the
        # whole run, which makes again the prefix whose boot was cut short.
        trials.case("no display, Ctrl-C at the build", ctrl_c_at("build", compiling))
        # A second into the boot, so that the prefix is half made.
        trials.case("no display, Ctrl-C at the prefix's first boot",
                    ctrl_c_at("first boot", first_boot_started, 1.0))
        trials.case("no display, left alone", lambda run: None, expect=0, check=screenshot_saved)
        trials.case("no display, Ctrl-C with the dialog open",
                    ctrl_c_at("dialog", dialog_listed,
                              marked=("Xvfb", "wineserver", "services.exe", "Velbrin.exe", "hold")))

        # On the user's display, the prefix there already.
        trials.case("display, Ctrl-C at the prefix's boot", ctrl_c_at("boot", lambda run: running(run, "wineboot")),
                    display=display)
        trials.case("display, Ctrl-C with the dialog open",
                    ctrl_c_at("dialog", lambda run: window_shown(copy, driver, "Velbrin"),
                              marked=("wineserver", "services.exe", "Velbrin.exe", "hold")),
                    display=display, check=said("run.sh ends when it is closed"))

        def close_dialog(run):
            run.until(lambda: window_shown(copy, driver, "Velbrin"), "dialog")
            # As its close box does: taskkill without /f posts WM_CLOSE.
            in_session(copy, "wine", "taskkill", "/im", "Velbrin.exe")
        trials.case("display, the dialog closed", close_dialog, expect=0, display=display)

        # Two runs in one tree: the second says so, and the first goes on.
        def second_run(run):
            run.until(lambda: window_shown(copy, driver, "Velbrin"), "dialog")
            Run.helpers.add(run.pid)  # the first run's processes are not the second's
            try:
                trials.case("display, a second run.sh in the tree meanwhile", lambda second: None, expect=1,
                            display=display, check=said("another run.sh holds this tree's Wine session"))
            finally:
                Run.helpers.discard(run.pid)
            if not window_shown(copy, driver, "Velbrin"):
                trials.fail("display: the second run.sh closed the first one's dialog")
            run.interrupt()
        trials.case("display, the first of two runs", second_run, display=display)

        # What it refuses, in one line each, before it builds or starts anything.
        trials.case("a display that cannot be opened", lambda run: None, expect=1, display=":999",
                    check=said("cannot open the display that DISPLAY names, :999", "unset DISPLAY"))
        trials.case("--help", lambda run: None, expect=0, argv=["bash", "scripts/run.sh", "--help"],
                    check=said("usage: bash scripts/run.sh"))
        trials.case("an option it does not take", lambda run: None, expect=2,
                    argv=["bash", "scripts/run.sh", "--frobnicate"], check=said("run.sh --help"))
    finally:
        xvfb.terminate()
        xvfb.wait()
    if trials.failures:
        print(f"{trials.failures} case(s) failed")
        return 1
    print("run.sh: every case passed")
    shutil.rmtree(work, ignore_errors=True)  # a prefix and a build: 600 MB
    return 0


if __name__ == "__main__":
    sys.exit(main())
