"""Runs a command, then waits for every process that it started.

    /usr/bin/python3 scripts/subreaper.py COMMAND [ARG...]

This process is Linux's child subreaper for the command: a process that the
command's descendants leave behind when its parent ends first (a daemon such
as wineserver, a group of its own, the child of a killed script) becomes a
child of this one instead of init's. When the command has ended, what it
left gets GRACE seconds to end on its own (after a Ctrl-C each has had its
SIGINT and is ending in its own way), then TERM, then KILL after TERM_GRACE
more; a line on stderr says what it waits for and what it ended. So when
this process exits, nothing that the command started is left, however the
command ended.

INT, TERM and HUP that this process gets go on to the command: a Ctrl-C
reaches both from the terminal, and the command may get it twice. A Ctrl-C
while it waits for what was left ends that at once (TERM, then KILL).
Exits with the command's status, 128 + N when signal N ended it.
VELBRIN_SUBREAPER is this process's id in the command's environment, so
that a script can tell that it runs under it.

Only the Python standard library: the scripts run it before anything else
is known to be installed.
"""
import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
GRACE = 15.0
TERM_GRACE = 5.0
# How long the leftovers may take before a line says what is waited for.
QUIET = 2.0
FORWARDED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def say(text):
    print(f"subreaper.py: {text}", file=sys.stderr, flush=True)


def parents():
    """pid -> parent pid of every live process this one can see."""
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


def descendants():
    """The live processes below this one, parents before their children."""
    children = {}
    for pid, parent in parents().items():
        children.setdefault(parent, []).append(pid)
    order, queue = [], [os.getpid()]
    while queue:
        for child in children.get(queue.pop(0), []):
            order.append(child)
            queue.append(child)
    return order


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def describe(pids):
    names = sorted({name_of(pid) for pid in pids})
    return f"{len(pids)} process{'es' if len(pids) != 1 else ''} ({', '.join(names)})"


def reap(command, status):
    """Waits for every child that has ended; the command's status once it has."""
    while True:
        try:
            pid, wait_status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return status
        if pid == 0:
            return status
        if pid == command:
            code = os.waitstatus_to_exitcode(wait_status)
            status = 128 - code if code < 0 else code


def main():
    if len(sys.argv) < 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        say(f"this kernel makes no child subreaper ({os.strerror(ctypes.get_errno())}): the command runs alone")
        os.execvp(sys.argv[1], sys.argv[1:])

    # A signal ignored when this started stays ignored for the command, as
    # a shell would have it; the others are the command's to handle.
    caught = tuple(sig for sig in FORWARDED if signal.getsignal(sig) != signal.SIG_IGN)
    waited_for = (*caught, signal.SIGCHLD)
    signal.pthread_sigmask(signal.SIG_BLOCK, waited_for)
    environment = dict(os.environ, VELBRIN_SUBREAPER=str(os.getpid()))
    try:
        command = os.posix_spawnp(sys.argv[1], sys.argv[1:], environment, setsigmask=(),
                                  setsigdef=(*caught, signal.SIGPIPE, signal.SIGCHLD, signal.SIGQUIT))
    except OSError as error:
        say(f"cannot run {sys.argv[1]}: {error.strerror}")
        return 127

    status = None
    while status is None:
        info = signal.sigtimedwait(waited_for, 60)
        if info is not None and info.si_signo != signal.SIGCHLD:
            try:
                os.kill(command, info.si_signo)
            except ProcessLookupError:
                pass
        status = reap(command, status)

    # What the command left: this process's children now, and theirs. Each
    # phase waits for them to end; a Ctrl-C cuts it short.
    for sig, grace in ((None, GRACE), (signal.SIGTERM, TERM_GRACE), (signal.SIGKILL, TERM_GRACE)):
        left = descendants()
        if not left:
            return status
        if sig is not None:
            say(f"{'ending' if sig == signal.SIGTERM else 'killing'} {describe(left)} that the command left")
            for pid in left:
                try:
                    os.kill(pid, sig)
                except (ProcessLookupError, PermissionError):
                    pass
        started = time.monotonic()
        said = sig is not None
        while left and time.monotonic() - started < grace:
            if not said and time.monotonic() - started > QUIET:
                say(f"waiting up to {grace:.0f} s for {describe(left)} that the command left (Ctrl-C ends them now)")
                said = True
            info = signal.sigtimedwait(waited_for, 0.1)
            reap(command, status)
            if info is not None and info.si_signo != signal.SIGCHLD:
                break
            left = descendants()
    left = descendants()
    if left:
        say(f"{describe(left)} outlived KILL and are left running")
    return status


if __name__ == "__main__":
    sys.exit(main())
