"""The job process as the child subreaper of all it starts, and the end of
what a job leaves behind.

become() makes this process Linux's child subreaper (prctl
PR_SET_CHILD_SUBREAPER): a process that the job's programs leave behind
when their parent ends first (a daemon such as wineserver, a group or a
session of its own, the child of a killed script) becomes a child of the
job instead of init's. end_left() then ends them once the job is done: what
is left gets a grace to end on its own, then TERM, then KILL, with a line
that says what it waits for and what it ended. So when the job exits,
nothing that it started is left, however its programs ended. job() runs a
command's whole job so.

Only the standard library: a job calls it before anything is installed.
"""
import ctypes
import os
import signal
import time

from machinery import steps

PR_SET_CHILD_SUBREAPER = 36
# How long what is left may take to end on its own: after a job that ended
# well (a wineserver lingers 3 s after its last client), and after one that
# was interrupted, whose programs have been told to stop already.
GRACE = 15.0
GRACE_INTERRUPTED = 2.0
TERM_GRACE = 5.0
# How long the leftovers may take before a line says what is waited for.
QUIET = 2.0


def become():
    """This process as the child subreaper; False (after a line) where the
    kernel makes none: what the job leaves is then init's."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        steps.say(f"this kernel makes no child subreaper ({os.strerror(ctypes.get_errno())}): what the job leaves "
                  "running is not ended")
        return False
    return True


def parents():
    """pid -> parent pid of every live process this one can see (an ended
    one not yet waited for is not live)."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue  # gone meanwhile
        if fields and fields[0] != b"Z":
            found[int(name)] = int(fields[1])
    return found


def descendants(exclude=()):
    """The live processes below this one, parents before their children;
    but those of EXCLUDE and theirs."""
    children = {}
    for pid, parent in parents().items():
        children.setdefault(parent, []).append(pid)
    order, queue = [], [os.getpid()]
    while queue:
        for child in children.get(queue.pop(0), []):
            if child not in exclude:
                order.append(child)
                queue.append(child)
    return order


def _name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def describe(pids):
    names = sorted({_name_of(pid) for pid in pids})
    return f"{len(pids)} process{'es' if len(pids) != 1 else ''} ({', '.join(names)})"


def reap():
    """Waits for the children that have ended: the orphans taken in. Only
    once the job's own programs have been waited for, whose status their
    Popen reads."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_left(interrupted=False):
    """Ends what the job left: a grace to end on their own, then TERM, then
    KILL. Returns the status of an interruption that came meanwhile (it
    cuts the grace short), else None."""
    came = None
    grace = GRACE_INTERRUPTED if interrupted else GRACE
    for sig, limit in ((None, grace), (signal.SIGTERM, TERM_GRACE), (signal.SIGKILL, TERM_GRACE)):
        reap()
        left = descendants()
        if not left:
            return came
        if sig is not None:
            steps.say(f"{'ending' if sig == signal.SIGTERM else 'killing'} {describe(left)} that the job left")
            for pid in left:
                try:
                    os.kill(pid, sig)
                except (ProcessLookupError, PermissionError):
                    pass
        started = time.monotonic()
        said = sig is not None
        try:
            while left and time.monotonic() - started < limit and not (sig != signal.SIGKILL and steps.hurried()):
                if not said and time.monotonic() - started > QUIET:
                    steps.say(f"waiting up to {limit:.0f} s for {describe(left)} that the job left (Ctrl-C ends "
                              "them now)")
                    said = True
                time.sleep(0.1)
                reap()
                left = descendants()
        except steps.Interrupted as e:
            came = e.code
    reap()
    left = descendants()
    if left:
        steps.say(f"{describe(left)} outlived KILL and are left running")
    return came


def job(body):
    """The exit status of BODY(), run as this process's job: its signals
    caught from the start (steps.catch_signals), this process the child
    subreaper; an interruption's status, with its line; then what the job
    left ended, and an interruption meanwhile its status."""
    steps.catch_signals()
    try:
        become()
        status = body()
    except steps.Interrupted as e:
        status = e.code
    if steps.interrupted():
        status = steps.interrupted()
        steps.say("interrupted" if status == 130 else f"stopped by signal {status - 128}")
    return end_left(interrupted=status >= 128) or status
