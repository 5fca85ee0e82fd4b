"""scripts/run.sh as a user runs it, from a terminal. Ctrl-C at each stage
(the build, the prefix's boot, the dialog open) must end it with 130 and
leave no process that it started; left alone, it must show the dialog: on a
virtual display, saved to build/screenshot.png, or on the user's display
until it is closed.

    /usr/bin/python3 run_sh_test.py <source dir> <work dir> <release build's folder>

The release build's folder, from the top of the tree, is the one of
CMakePresets.json, which CMake gives: run.sh builds it.

run.sh runs in a copy of the source tree under <work dir>, so its build and
its prefix are the test's own and start from nothing; "the user's display"
is an Xvfb of the test's own. Ctrl-C is the byte the terminal sends, written
to the pseudo-terminal that run.sh has as its terminal: the line discipline
then sends SIGINT to its foreground process group. What run.sh started is
told by a mark of the test's own, RUN_SH_TEST_MARK=<id> in the environment
the test gives run.sh, which every process started from it inherits, Wine's
and the display's included; run.sh and its session know nothing of it, so
it sees what they leave however they end it. The driver, of the source
tree's release build (run.sh builds only what it runs), tells whether the
dialog is up.

Prints one line per case, with the time from Ctrl-C to the exit, and exits
non-zero when any case fails.
"""
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import time

MARK = "RUN_SH_TEST_MARK"
# Generous: a run that does not end on Ctrl-C never ends. The figure that
# matters is printed; a bound here would only make the test flaky.
EXIT_WAIT = 20
# A process that is ending is gone within this; one that stays is a leak.
SETTLE = 2


class Failed(Exception):
    pass


def processes_marked(value):
    """The live processes whose environment holds MARK=value: pid -> command."""
    found = {}
    needle = f"{MARK}={value}".encode()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if needle not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{name}/stat", "rb") as f:
                if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue  # ended, only not yet reaped
            with open(f"/proc/{name}/cmdline", "rb") as f:
                found[int(name)] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (OSError, IndexError):
            continue
    return found


class Run:
    """One run of run.sh on a pseudo-terminal of its own."""

    count = 0

    def __init__(self, copy, display):
        Run.count += 1
        self.mark = f"{os.getpid()}-{Run.count}"
        self.output = ""
        self.status = None
        env = {k: v for k, v in os.environ.items() if not k.startswith("WINE") and k != "DISPLAY"}
        env[MARK] = self.mark
        if display:
            env["DISPLAY"] = display
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            # As a terminal's shell starts a command: the signals at their
            # defaults (Python ignores SIGPIPE, and a caller may ignore SIGINT).
            for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE, signal.SIGTERM, signal.SIGHUP):
                signal.signal(sig, signal.SIG_DFL)
            os.chdir(copy)
            os.execvpe("bash", ["bash", "scripts/run.sh"], env)

    def pump(self, timeout):
        """Reads what run.sh wrote, for up to timeout s; notes its exit."""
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

    def until(self, condition, what, timeout=300):
        deadline = time.monotonic() + timeout
        while not condition():
            if self.status is not None:
                raise Failed(f"run.sh ended ({self.status}) before {what}")
            if time.monotonic() > deadline:
                raise Failed(f"no {what} in {timeout} s")
            self.pump(0.02)

    def finish(self, timeout):
        """Waits for the exit; the time it took."""
        start = time.monotonic()
        while self.status is None:
            if time.monotonic() - start > timeout:
                raise Failed(f"run.sh still runs {timeout} s later")
            self.pump(0.02)
        took = time.monotonic() - start
        # The last output; a process left behind may hold the terminal open.
        end = time.monotonic() + 1
        while self.fd is not None and time.monotonic() < end:
            self.pump(0.05)
        return took

    def interrupt(self):
        os.write(self.fd, b"\x03")

    def check_nothing_left(self):
        deadline = time.monotonic() + SETTLE
        while True:
            left = processes_marked(self.mark)
            if not left:
                return
            if time.monotonic() > deadline:
                raise Failed("left running: " + "; ".join(f"{pid} {cmd}" for pid, cmd in sorted(left.items())))
            time.sleep(0.05)

    def end(self):
        """After a failure or an interruption: nothing of this run stays.
        Ctrl-C first, as the run's own terminal has no other way in."""
        if self.status is None:
            try:
                self.interrupt()
                self.finish(3)
            except (Failed, OSError):
                pass
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass
        for pid in processes_marked(self.mark):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def wine_process(run, name):
    return any(name in cmd.lower() for cmd in processes_marked(run.mark).values())


def check_marked(run, names):
    """That the mark reaches these processes, so that "nothing left" means
    something."""
    commands = " ".join(processes_marked(run.mark).values()).lower()
    missing = [name for name in names if name.lower() not in commands]
    if missing:
        raise Failed(f"no process of {', '.join(missing)} carries the mark")


def in_session(copy, *command):
    """A command in run.sh's Wine session; "run" fails before it is up."""
    return subprocess.run(["bash", os.path.join(copy, "scripts/wine-session.sh"), "run",
                           os.path.join(copy, "build/run-session"), *command],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60).returncode


def window_shown(copy, driver, title):
    """Whether a window with that caption is visible, as the driver sees it
    in run.sh's session: its exit code, where xwininfo's wording could change."""
    return in_session(copy, "wine", driver, "visible", title) == 0


class Trials:
    def __init__(self, copy, display_alive):
        self.copy = copy
        self.display_alive = display_alive
        self.failures = 0

    def case(self, name, display, act, expect=130):
        run = Run(self.copy, display)
        try:
            act(run)
            took = run.finish(EXIT_WAIT if expect == 130 else 300)
            if run.status != expect:
                raise Failed(f"exit {run.status}, not {expect}")
            run.check_nothing_left()
            if not self.display_alive():
                raise Failed("the user's display is gone")
            after = f"exit {run.status} {took:.2f} s after Ctrl-C" if expect == 130 else f"exit {run.status}"
            print(f"ok: {name}: {after}, nothing left")
            return run
        except Failed as failure:
            self.failures += 1
            print(f"FAIL: {name}: {failure}\n--- run.sh's output:\n{run.output[-4000:]}\n---")
            return None
        finally:
            run.end()

    def compiling(self, run):
        """The compiler at a source of the copy, told by its command line:
        make's wording ("Building CXX object") could change."""
        sources = self.copy + os.sep
        return any("cc1plus" in cmd and sources in cmd for cmd in processes_marked(run.mark).values())

    def first_boot_started(self, run):
        marker = os.path.join(self.copy, "build/wine-prefix/.velbrin-first-boot")
        return os.path.exists(marker) and wine_process(run, "wineboot")


def main():
    source, work, release_folder = sys.argv[1:4]
    driver = os.path.join(os.path.abspath(source), release_folder, "tests/e2e/velbrin_e2e.exe")
    if not os.path.isfile(driver):
        print(f"FAIL: no {driver}: build the release build's preset first")
        return 1
    copy = os.path.join(work, "source")
    shutil.rmtree(work, ignore_errors=True)
    top = os.path.abspath(source)
    shutil.copytree(source, copy, symlinks=True,
                    ignore=lambda folder, names: [n for n in names if n in ("build", ".git", "__pycache__")
                                                  and (n != "build" or os.path.abspath(folder) == top)])

    # The user's display: Xvfb picks a free number and writes it to the fd.
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        display = ":" + f.readline().strip()
    trials = Trials(copy, lambda: xvfb.poll() is None)

    def stop(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)

    def ctrl_c_at(what, condition, wait_after=0.0, marked=()):
        def act(run):
            run.until(lambda: condition(run), what)
            check_marked(run, marked)
            run.pump(wait_after)
            run.interrupt()
        return act

    try:
        # The build from nothing, the first boot of a new prefix, then the
        # whole run, which makes again the prefix whose boot was cut short.
        trials.case("no display, Ctrl-C at the build", None,
                    ctrl_c_at("build", trials.compiling))
        # A second into the boot, so that the prefix is half made.
        trials.case("no display, Ctrl-C at the prefix's first boot", None,
                    ctrl_c_at("first boot", trials.first_boot_started, 1.0))
        run = trials.case("no display, left alone", None, lambda run: None, expect=0)
        if run:
            screenshot = os.path.join(copy, "build/screenshot.png")
            for line in ("whose first boot did not finish", "shown: [", screenshot):
                if line not in run.output:
                    trials.failures += 1
                    print(f"FAIL: no display: no \"{line}\" in the output:\n{run.output[-2000:]}")
            with open(screenshot, "rb") as f:
                if f.read(8) != b"\x89PNG\r\n\x1a\n":
                    trials.failures += 1
                    print(f"FAIL: {screenshot} is no PNG")
        trials.case("no display, Ctrl-C with the dialog open", None,
                    ctrl_c_at("dialog", lambda run: "shown: [" in run.output,
                              marked=("Xvfb", "wineserver", "services.exe", "Velbrin.exe", "hold")))

        # On the user's display, the prefix there already.
        trials.case("display, Ctrl-C at the prefix's boot", display,
                    ctrl_c_at("boot", lambda run: wine_process(run, "wineboot")))
        trials.case("display, Ctrl-C with the dialog open", display,
                    ctrl_c_at("dialog", lambda run: window_shown(copy, driver, "Velbrin"),
                              marked=("wineserver", "services.exe", "Velbrin.exe", "hold")))

        def close_dialog(run):
            run.until(lambda: window_shown(copy, driver, "Velbrin"), "dialog")
            # As its close box does: taskkill without /f posts WM_CLOSE.
            in_session(copy, "wine", "taskkill", "/im", "Velbrin.exe")
        trials.case("display, the dialog closed", display, close_dialog, expect=0)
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
