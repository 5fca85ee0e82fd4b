"""How the release code runs other programs and says what it is doing.

Each program runs in a process group of its own, which an interruption of
the caller ends (SIGINT, then SIGKILL after 10 s) before the caller's
folders go, and which dies with the caller however the caller ends
(setpriv's parent-death signal). A long step says when it starts and when it
ends, with its time, on stderr; the answer of a command goes to stdout."""
import os
import signal
import subprocess
import sys
import time

# What the lines on stderr start with: the user's command.
NAME = "verify-release.sh"


class Interrupted(BaseException):
    """A signal that ends the program: its exit status is 128 + the signal."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


def on_signal(number, _):
    raise Interrupted(128 + number)


def catch_signals():
    """TERM and HUP end the program as Interrupted, which its main turns
    into the signal's exit status once its folders are gone."""
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)


def say(text):
    print(f"{NAME}: {text}", file=sys.stderr, flush=True)


class Step:
    """with Step("building ..."): a line when it starts, and one when it ends
    with its time ("done" or "stopped")."""

    def __init__(self, what):
        self.what = what

    def __enter__(self):
        self.started = time.monotonic()
        say(f"{self.what}...")
        return self

    def __exit__(self, kind, *_):
        seconds = time.monotonic() - self.started
        say(f"{self.what}: {'done' if kind is None else 'stopped'} in {seconds:.0f} s")
        return False


def stop(process):
    for sent in (signal.SIGINT, signal.SIGKILL):
        try:
            os.killpg(process.pid, sent)
        except ProcessLookupError:
            return
        try:
            process.wait(timeout=10)
            break
        except subprocess.TimeoutExpired:
            continue
    # What the group started while the signal went out (a compiler that
    # make was starting) outlives its parents: it goes too.
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def child_environment(env=None):
    """The environment of a child: the caller's (or ENV), without a
    PYTHONPATH, so that no run of Python below takes this package for its
    own: each names its own."""
    env = dict(os.environ if env is None else env)
    env.pop("PYTHONPATH", None)
    return env


def start(command, cwd=None, env=None, stdout=None, stderr=None, python_path=None):
    """COMMAND started in a process group of its own that dies with us;
    PYTHON_PATH, when given, is its PYTHONPATH."""
    environment = child_environment(env)
    if python_path:
        environment["PYTHONPATH"] = python_path
    return subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", *command], cwd=cwd, stdin=subprocess.DEVNULL,
                            env=environment, stdout=stdout, stderr=stderr, process_group=0)


def wait(process):
    """PROCESS's exit status; an interruption stops it first."""
    try:
        return process.wait()
    except BaseException:
        stop(process)
        raise


def capture(command, cwd=None):
    """(exit status, stdout, stderr) of COMMAND, as text."""
    process = start(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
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
