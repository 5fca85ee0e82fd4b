"""How a job runs other programs and says what it is doing.

Each program runs in a process group of its own (group=True, the default),
so that a Ctrl-C from the terminal reaches the job alone, which then stops
the program under way in its own way (stop: SIGINT to its group, then
SIGKILL after a grace, or no KILL at all for apt, which must not be cut
halfway). Each program dies with the job however the job ends: its
parent-death signal is SIGKILL, set in the child with prctl before it runs
(a set-user-ID program such as sudo drops it; the job's reaper ends what
outlives it). A program started with group=False shares the job's group and
terminal, for one that must read the terminal (sudo's password).

catch_signals() makes INT, TERM and HUP raise Interrupted with the exit
status 128 + N; a second signal while the job stops does not raise again:
it makes stop() end the program at once where a grace was left.

The job's own lines: say(text) on stderr, after the job's name (NAME);
note(text), a progress line, at the end of the file that $VELBRIN_PROGRESS
names (where test.sh shows it as it comes: under CTest a test's stderr is
shown once the test has ended), else on stderr. A Step says when it starts
and when it ends, with its time, and while it runs a line at least every
QUIET s when nothing else was said: what it is doing, its progress when it
has some (Step.progress), and the time so far.
"""
import ctypes
import os
import signal
import subprocess
import sys
import threading
import time

# What the lines on stderr start with: the user's command. Each job's main
# sets it.
NAME = "verify-release.sh"
# The longest silence during a step, in seconds: the ticker looks twice a
# second, so that no gap passes 10 s.
QUIET = 9.5
# How long a program has after SIGINT before SIGKILL, unless told.
STOP_GRACE = 10.0
PR_SET_PDEATHSIG = 1
# The signals that end a job.
ENDING = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}

_libc = ctypes.CDLL(None, use_errno=True)
_prctl = _libc.prctl
_prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
_last_line = time.monotonic()
_steps = []  # the steps under way, innermost last
_output_lock = threading.RLock()
_interrupted = None  # the exit status of the first interruption
_hurry = False  # a second signal came: no more grace


class Interrupted(BaseException):
    """A signal that ends the program: its exit status is 128 + the signal."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


def on_signal(number, _):
    global _interrupted, _hurry
    if _interrupted is not None:
        _hurry = True
        return
    _interrupted = 128 + number
    raise Interrupted(128 + number)


def catch_signals():
    """INT, TERM and HUP end the program as Interrupted, which its main turns
    into the signal's exit status once what it started has stopped."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)


def interrupted():
    """The exit status of the interruption that came, or None."""
    return _interrupted


def hurried():
    """Whether a second signal came: what is left ends without grace."""
    return _hurry


def heard():
    """A line reached the user now (a tool's output that the job passes on):
    the steps' ticker waits QUIET s more."""
    global _last_line
    _last_line = time.monotonic()


def _write(text, progress):
    path = os.environ.get("VELBRIN_PROGRESS") if progress else None
    with _output_lock:
        if path:
            try:
                with open(path, "a", encoding="utf-8") as f:
                    f.write(text + "\n")
                heard()
                return
            except OSError:
                pass  # the file gone or unwritable: the line still goes out
        try:
            print(text, file=sys.stderr, flush=True)
        except OSError:
            pass  # a terminal that hung up: the job ends as it would, its status kept
        heard()


def say(text):
    _write(f"{NAME}: {text}", progress=False)


def note(text):
    """A progress line: to $VELBRIN_PROGRESS when set, else to stderr."""
    _write(text, progress=True)


def duration(seconds):
    seconds = int(seconds + 0.5)
    return f"{seconds} s" if seconds < 60 else f"{seconds // 60} min {seconds % 60} s"


class Step:
    """with Step("building ..."): a line when it starts, one when it ends
    with its time ("done" or "stopped"), and while it runs a line when
    QUIET s passed without one. tell is how its lines go out (say, or
    note for a test's steps); progress, when the step's code sets it, is
    shown in those lines ("37%")."""

    def __init__(self, what, tell=None):
        self.what = what
        self.tell = tell or say
        self.progress = None
        self.failed = False  # set by the step's code: its end line says "failed"

    def __enter__(self):
        self.started = time.monotonic()
        self.tell(f"{self.what}...")
        self._done = threading.Event()
        _steps.append(self)
        self._ticker = threading.Thread(target=self._tick, daemon=True)
        self._ticker.start()
        return self

    def _tick(self):
        while not self._done.wait(0.5):
            if _steps and _steps[-1] is self and time.monotonic() - _last_line >= QUIET:
                shown = f"{self.progress}, " if self.progress else ""
                self.tell(f"{self.what}: {shown}{duration(time.monotonic() - self.started)} so far")

    def __exit__(self, kind, *_):
        self._done.set()
        self._ticker.join()
        _steps.remove(self)
        seconds = time.monotonic() - self.started
        outcome = "stopped" if kind is not None else "failed" if self.failed else "done"
        self.tell(f"{self.what}: {outcome} in {seconds:.0f} s")
        return False


def _child_setup(parent, mask):
    """In the child, before it runs the program: SIGKILL when the job dies
    (and the job may have died already, before the prctl), and the job's
    signal MASK from before the start."""
    def setup():
        if _prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0 or os.getppid() != parent:
            os._exit(127)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    return setup


def child_environment(env=None):
    """The environment of a child: the caller's (or ENV), without a
    PYTHONPATH, so that no run of Python below takes this package for its
    own: each names its own."""
    env = dict(os.environ if env is None else env)
    env.pop("PYTHONPATH", None)
    return env


def start(command, cwd=None, env=None, stdout=None, stderr=None, python_path=None, group=True, pass_fds=(),
          stdin=subprocess.DEVNULL):
    """COMMAND started, in a process group of its own unless group is
    False, dying with the job; PYTHON_PATH, when given, is its PYTHONPATH.
    The parent-death signal comes from the thread that starts it: start
    from the main thread, or one that outlives the program."""
    environment = child_environment(env)
    if python_path:
        environment["PYTHONPATH"] = python_path
    # The ending signals wait while the child is made: a handler run then
    # would run in an at-fork callback, which prints what it raises and goes on.
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
    try:
        process = subprocess.Popen(list(command), cwd=cwd, stdin=stdin, env=environment, stdout=stdout,
                                   stderr=stderr, process_group=0 if group else None, pass_fds=pass_fds,
                                   preexec_fn=_child_setup(os.getpid(), mask))
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        raise
    process.own_group = group
    try:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    except BaseException:  # the signal that waited: what was started goes too
        stop(process)
        raise
    return process


def _signal(process, number):
    try:
        if getattr(process, "own_group", False):
            os.killpg(process.pid, number)
        else:
            process.send_signal(number)
    except (ProcessLookupError, PermissionError):
        pass


def stop(process, grace=STOP_GRACE, what=None, waiting=None):
    """Stops PROCESS: SIGINT (to its group), then SIGKILL after GRACE s, or
    never when GRACE is None (apt, which ends what dpkg does first). A
    line says what it waits for (WHAT, or the whole text WAITING) when that
    takes more than a second."""
    if process.poll() is not None:
        return
    _signal(process, signal.SIGINT)
    started = time.monotonic()
    said = False
    while True:
        try:
            process.wait(timeout=0.2)
            break
        except subprocess.TimeoutExpired:
            pass
        waited = time.monotonic() - started
        if not said and waited > 1:
            limit = "" if grace is None else f"up to {grace:.0f} s "
            say("interrupted: " + (waiting or f"waiting {limit}for {what or os.path.basename(str(process.args[0]))} "
                                              "to stop"))
            said = True
        if grace is not None and (waited > grace or _hurry):
            _signal(process, signal.SIGKILL)
            process.wait()
            break
    # What its group started while the signal went out (a compiler that
    # make was starting) outlives the program: it goes too.
    if getattr(process, "own_group", False):
        _signal(process, signal.SIGKILL)


def wait(process, grace=STOP_GRACE, what=None, waiting=None):
    """PROCESS's exit status; an interruption stops it first."""
    try:
        return process.wait()
    except BaseException:
        stop(process, grace, what, waiting)
        raise


def capture(command, cwd=None, env=None):
    """(exit status, stdout, stderr) of COMMAND, as text."""
    process = start(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = process.communicate()
    except BaseException:
        stop(process)
        raise
    return process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def run(command, cwd=None, log=None, env=None):
    """(exit status, output) of COMMAND, its output into LOG when given."""
    process = start(command, cwd=cwd, env=env, stdout=log if log else subprocess.PIPE,
                    stderr=subprocess.STDOUT if log else subprocess.PIPE)
    try:
        out, err = process.communicate()
    except BaseException:
        stop(process)
        raise
    if log:
        return process.returncode, ""
    return process.returncode, (out or b"").decode("utf-8", "replace") + (err or b"").decode("utf-8", "replace")
