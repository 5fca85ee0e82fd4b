"""How the release code runs other programs: each in a process group of its
own, which an interruption ends before the caller's folders go."""
import os
import signal
import subprocess


class Interrupted(BaseException):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def on_signal(number, _):
    raise Interrupted(128 + number)


# Child processes run in a group of their own, which an interruption ends
# before the check's folder goes.
def stop(process):
    for sent in (signal.SIGINT, signal.SIGKILL):
        try:
            os.killpg(process.pid, sent)
        except ProcessLookupError:
            return
        try:
            process.wait(timeout=10)
            return
        except subprocess.TimeoutExpired:
            continue


def run(command, cwd=None, log=None, env=None):
    """(exit status, output) of COMMAND, its output into LOG when given."""
    process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, env=env,
                               stdout=log if log else subprocess.PIPE,
                               stderr=subprocess.STDOUT if log else subprocess.PIPE, process_group=0)
    try:
        out, err = process.communicate()
    except BaseException:
        stop(process)
        raise
    if log:
        return process.returncode, ""
    return process.returncode, (out or b"").decode("utf-8", "replace") + (err or b"").decode("utf-8", "replace")




def catch_signals():
    """TERM and HUP end the program as Interrupted, which its main turns
    into the signal's exit status once its folders are gone."""
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
