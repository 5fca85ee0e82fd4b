"""A Wine session: a prefix, a display, and one Wine process held for the
whole run. scripts/run.sh and the end-to-end tests both start theirs here,
so the fonts, the settings and the cleanup are the same for both.

    wine-session.sh start [--display D] [--desktop WxH] STATE ARCH PREFIX VELBRIN_SESSION_EXE [FILE...]
    wine-session.sh run STATE COMMAND...    (inside the session)
    wine-session.sh restart STATE           (a new Wine server on the same prefix and display)
    wine-session.sh stop STATE
    wine-session.sh architectures           ("NAME WINEARCH" a line, from project.json)

The other modules call it in-process: start(), run(), launch() (a command
whose output the caller reads line by line), restart(), stop().
docs/wine-session.md says what a session holds and why, and how it ends.

In short: each fact of a session is a file of its own in the state folder,
read back as text. Every process group the session starts (its Xvfb, its
held process and the relay of that one's output, each command) is led by
flock(1), which holds a lock on the group's record for as long as the
command runs; stop ends the live ones and lets Wine end its own
(wineserver -k, then -w), then removes what Wine and Xvfb leave behind.

The held process: Wine 8 keeps HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM in a
volatile key that its mount manager rebuilds when the server starts its
services, and Debian's wineserver ends (-p0) with its last process, so
without one each test would start them again, under its seeded map;
wineserver -p would keep the services, and the map, but not the desktop's
explorer, which a test's program then starts and which holds that test's
output open for 1 s after it. It is the server's first process, so Wine's
own processes take its output, never a test's.
"""
import contextlib
import fcntl
import glob
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from machinery import facts, steps

NAME = "wine-session.sh"
USAGE = """\
usage: bash scripts/wine-session.sh start [--display DISPLAY] [--desktop WIDTHxHEIGHT]
                                    STATE_DIR ARCHITECTURE PREFIX VELBRIN_SESSION_EXE [FILE...]
       bash scripts/wine-session.sh run STATE_DIR COMMAND...
       bash scripts/wine-session.sh restart STATE_DIR
       bash scripts/wine-session.sh stop STATE_DIR
       bash scripts/wine-session.sh architectures
ARCHITECTURE is the first word of a line that "architectures" prints;
docs/wine-session.md says what each command does."""

# How long each wait may take: bounds on hangs, never on speed.
HOLDER_LIMIT = 240  # the held process's start, a first boot included
DISPLAY_LIMIT = 30  # Xvfb's display number
GROUP_LIMIT = 10  # a group's end after TERM, then KILL
SERVER_LIMIT = 30  # the Wine server's exit after wineserver -k
TOOL_LIMIT = 120  # a short tool: xdpyinfo, wine reg import, rm
# A line during a long step this long after the last: the waits look at
# least once a second, so that no gap passes 10 s.
PROGRESS_EVERY = 9

# The locale of the session's Wine (see _environment).
LOCALE = "C.UTF-8"
# The Wine variables of a caller's that would point the session's Wine
# elsewhere; the session sets its own.
CALLERS_WINE = ("WINEARCH", "WINESERVER", "WINELOADER", "WINEDLLPATH")
X_SOCKETS = "/tmp/.X11-unix"
FONTS = "/usr/share/wine/fonts"
FIRST_BOOT = ".velbrin-first-boot"
# The drive of the prefix that is the tree's top: Wine names a Unix path
# after the nearest drive root above it, so that the tree's files, and a
# working directory in it, have short Windows names (T:\build\...) however
# long the top's own path is; under Z:, the whole file system, a top of 200
# characters puts them past Windows' 260.
TOP_DRIVE = "t:"
# The settings' copy that reg imports, in the prefix's C:\windows\temp.
SETTINGS_COPY = "velbrin-session-settings.reg"


class Refused(Exception):
    """A wrong command line or argument: what is wrong (exit 2, with the usage)."""


class Failed(Exception):
    """What keeps the session from starting or a command from running in it (exit 1)."""


class Up:
    """A session that start() has brought up."""

    def __init__(self, architecture, prefix, display):
        self.architecture = architecture
        self.prefix = prefix
        self.display = display

    def __str__(self):
        return f"Wine session up: {self.architecture} prefix {self.prefix}, display {self.display}"


def architectures():
    """{project's name: Wine's WINEARCH} of the Wine architectures, from project.json."""
    return facts.wine_architectures()


# --- Progress ---------------------------------------------------------------

class _Progress:
    """A step's lines: one when it starts (STARTING, if given), one every
    10 s while it runs (tick), and one when it ends if any came before."""

    def __init__(self, what, starting=None):
        self.what = what
        self.started = time.monotonic()
        self.next = self.started + PROGRESS_EVERY
        self.shown = starting is not None
        if starting is not None:
            steps.note(f"{starting}...")

    def tick(self):
        now = time.monotonic()
        if now >= self.next:
            steps.note(f"{self.what}: {steps.duration(now - self.started)} so far")
            self.shown = True
            self.next = now + PROGRESS_EVERY

    def done(self):
        if self.shown:
            steps.note(f"{self.what}: done in {steps.duration(time.monotonic() - self.started)}")


def _waited(wait_once, seconds, progress=None):
    """Whether WAIT_ONCE(slice), called in slices of at most a second until
    it says True, did so within SECONDS; PROGRESS ticks between slices."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if wait_once(max(0.0, min(left, 1.0))):
            return True
        if progress:
            progress.tick()
        if left <= 0:
            return False


# --- Signals ----------------------------------------------------------------

@contextlib.contextmanager
def _shielded(deliver=True):
    """INT, TERM and HUP wait until the block has run, so that what it starts
    is recorded, and what it stops is stopped, whole. With DELIVER they are
    then raised again, to the handlers they had; without (a cleanup that an
    interruption began), they are dropped. Only the main thread has signals."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught = []
    previous = {}
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        handler = signal.getsignal(number)
        if handler is None:
            continue  # set outside Python: left as it is
        previous[number] = handler
        signal.signal(number, lambda n, _: caught.append(n))
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
        if deliver:
            for number in dict.fromkeys(caught):
                signal.raise_signal(number)


def _was_interrupted(error):
    return isinstance(error, (KeyboardInterrupt, steps.Interrupted))


def _status(code):
    """A process's exit status as a shell gives it: 128 + N for signal N."""
    return code if code >= 0 else 128 - code


# --- Process groups and their records --------------------------------------

# The groups this process has started and not yet seen end, by record: it
# knows them from the moment they exist, before their leader has locked the
# record, and waits for them as its children.
_own = {}


def _start_group(records, command, env, stdin=subprocess.DEVNULL, stdout=None, stderr=None, pass_fds=()):
    """COMMAND in a process group of its own, in a session without a
    terminal (Ctrl-C reaches only the caller, which stops the session), led
    by flock, which holds a lock on the group's record in RECORDS for as
    long as the command runs: a record whose lock is free is stale, whatever
    process has its id now. The command gets no descriptor of that lock, so
    what Wine starts from it (its server, its services) cannot keep it.
    flock ignores INT, TERM and HUP, which the command gets back at their
    defaults: a signal to the group ends the command, and flock, with the
    lock, only once the command has ended (Xvfb takes a while to end when
    it is told to as it starts). Returns (process, record); call it shielded."""
    if "=" in command[0]:
        raise Refused(f"a command's first word has no '=', which env would take for a variable: {command[0]}")
    os.makedirs(records, exist_ok=True)
    handle, record = tempfile.mkstemp(prefix="group.", dir=records)
    signals = "INT,TERM,HUP"
    try:
        process = subprocess.Popen(["env", f"--ignore-signal={signals}", "flock", "--close", record,
                                    "env", f"--default-signal={signals}", "--", *command],
                                   stdin=stdin, stdout=stdout, stderr=stderr, env=env, pass_fds=pass_fds,
                                   start_new_session=True)
    except BaseException:
        os.close(handle)
        os.unlink(record)
        raise
    _own[record] = process
    with os.fdopen(handle, "w") as f:
        f.write(f"{process.pid}\n")
    return process, record


def _records(records):
    return sorted(glob.glob(os.path.join(glob.escape(records), "group.*")))


def _group_id(record):
    try:
        with open(record, encoding="ascii", errors="replace") as f:
            text = f.read().strip()
    except OSError:
        return None
    return int(text) if text.isdigit() and int(text) > 1 else None


def _held(path):
    """Whether a process holds a flock(2) lock on PATH that bars a shared
    one: the lock of a session, or of a group's record."""
    handle = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        fcntl.flock(handle, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(handle)


def _live(record):
    process = _own.get(record)
    if process is not None:
        return process.poll() is None
    try:
        return _held(record)
    except OSError:
        return False


def in_use(state):
    """Whether a session on the state folder STATE is up or starting: its
    processes hold its lock, which start() takes."""
    try:
        return _held(_path(state, "lock"))
    except FileNotFoundError:
        return False


def _forget(record):
    _own.pop(record, None)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(record)


def _signal_groups(records, number=signal.SIGTERM):
    """Sends NUMBER to the live groups recorded in RECORDS, and forgets the stale ones."""
    for record in _records(records):
        group = _group_id(record)
        if group is None or not _live(record):
            _forget(record)
            continue
        with contextlib.suppress(ProcessLookupError):
            os.killpg(group, number)


def _unlocked(record):
    """A waiter, for _waited, on the lock of RECORD: True once it is free.
    The lock is waited for in a thread, which closes its descriptor once
    it has the lock, however long after that is."""
    try:
        handle = os.open(record, os.O_RDONLY)
    except OSError:
        return lambda _: True
    free = threading.Event()

    def take():
        with contextlib.suppress(OSError):
            fcntl.flock(handle, fcntl.LOCK_SH)
        os.close(handle)
        free.set()
    threading.Thread(target=take, daemon=True).start()
    return free.wait


def _exited(process):
    def wait(seconds):
        try:
            process.wait(timeout=seconds)
            return True
        except subprocess.TimeoutExpired:
            return False
    return wait


def _ended(record):
    process = _own.get(record)
    return _exited(process) if process is not None else _unlocked(record)


def _await_groups(records, progress=None):
    """Waits for the groups recorded in RECORDS to end, up to 10 s each; one
    still there then is killed."""
    for record in _records(records):
        group = _group_id(record)
        if not _waited(_ended(record), GROUP_LIMIT, progress) and group is not None:
            print(f"process group {group} outlived TERM by {GROUP_LIMIT} s: killed", file=sys.stderr, flush=True)
            with contextlib.suppress(ProcessLookupError):
                os.killpg(group, signal.SIGKILL)
            _waited(_ended(record), GROUP_LIMIT, progress)
        _forget(record)


def _end_group(process, record, number=signal.SIGTERM):
    """Ends one group this process started: NUMBER, then KILL after 10 s.
    Its status."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, number)
    if not _waited(_exited(process), GROUP_LIMIT):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
    status = _status(process.wait())
    _forget(record)
    return status


# --- Reading a pipe ---------------------------------------------------------

class _Lines:
    """The lines of a pipe, read as they come, each within a deadline."""

    def __init__(self, handle):
        self.handle = handle
        self.buffer = b""
        self.finished = False

    def next(self, deadline, progress=None):
        """The next line, without its line end (Wine's CR too); None at the
        end of the output; TimeoutError at DEADLINE (time.monotonic())."""
        while True:
            end = self.buffer.find(b"\n")
            if end >= 0:
                line, self.buffer = self.buffer[:end], self.buffer[end + 1:]
                return line.rstrip(b"\r").decode("utf-8", "replace")
            if self.finished:
                line, self.buffer = self.buffer, b""
                return line.rstrip(b"\r").decode("utf-8", "replace") if line else None
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            ready, _, _ = select.select([self.handle], [], [], min(left, 1.0))
            if progress:
                progress.tick()
            if ready:
                chunk = os.read(self.handle, 65536)
                self.buffer += chunk
                self.finished = not chunk


# --- The session's facts ----------------------------------------------------

def _path(state, name):
    return os.path.join(state, name)


def _fact(state, name):
    """The text of the fact NAME of the session in STATE; None without it."""
    try:
        with open(_path(state, name), encoding="utf-8", errors="surrogateescape") as f:
            return f.read()
    except FileNotFoundError:
        return None


def _write_fact(state, name, text):
    with open(_path(state, name), "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text)


def _remove(path):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


# Where Debian's Wine makes its server's folder (socket, lock), unless
# /run/user/UID exists: a folder wine-XXXXXX of /tmp, which the prefix's file
# "wineserver" names. The session's Wine gets no TMPDIR, whatever the
# caller's: Debian 13's Wine (10.0~repack-6) dies in its loader ("free():
# invalid pointer") whenever TMPDIR is set, even to /tmp.
SERVER_TMP = "/tmp"


def _environment(state, prefix, display=None):
    """The environment of the session's Wine: no Mono or Gecko install
    dialogs (WINEDLLOVERRIDES), no Wine messages, and one locale whatever
    the caller's: Wine reads Unix names (paths, arguments) in the locale's
    charset, and in C's it drops the high bit of non-ASCII letters, so that
    a tree's path with them would reach no program whole. C.UTF-8 is built
    into glibc."""
    env = steps.child_environment()
    for name in (*CALLERS_WINE, "TMPDIR"):
        env.pop(name, None)
    env.update(WINEPREFIX=prefix, DISPLAY=display or "", WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
               LC_ALL=LOCALE)
    return env


def _session_environment(state):
    prefix = _fact(state, "prefix")
    if prefix is None:
        return None
    return _environment(state, prefix, _fact(state, "display"))


# --- Tools ------------------------------------------------------------------

def _tool(command, env, limit=TOOL_LIMIT, output=subprocess.DEVNULL, progress=None):
    """The exit status of a short tool, None when it outran LIMIT (then stopped)."""
    process = steps.start(command, env=env, stdout=output, stderr=output)
    try:
        if _waited(_exited(process), limit, progress):
            return process.returncode
    except BaseException:
        steps.stop(process)
        raise
    steps.stop(process)
    return None


# --- Wine's server and its folder -------------------------------------------

def _server_folders(prefix, tmp):
    """(the server's folder, the folder it is made in when the session's
    own, the prefix's file naming that one) of the Wine server of PREFIX, as
    Debian's Wine names them: server-DEV-INODE of the prefix, in
    /run/user/UID/wine when /run/user/UID can be read, or else in a folder
    wine-XXXXXX of TMPDIR that the prefix's file "wineserver" names."""
    try:
        found = os.stat(prefix)
    except OSError:
        return None
    server = f"server-{found.st_dev:x}-{found.st_ino:x}"
    run = f"/run/user/{os.getuid()}"
    if os.access(run, os.R_OK | os.X_OK) and os.path.isdir(run):
        return os.path.join(run, "wine", server), None, None
    named = os.path.join(prefix, "wineserver")
    try:
        with open(named, encoding="utf-8", errors="surrogateescape") as f:
            name = f.read()
    except OSError:
        return None
    if not re.fullmatch(r"wine-[A-Za-z0-9]{6}", name):
        return None
    return os.path.join(tmp, name, server), os.path.join(tmp, name), named


def _server_gone(folder):
    """Whether no Wine server holds the lock of its FOLDER (Wine's server
    holds a write lock on FOLDER/lock while it runs)."""
    try:
        handle = os.open(os.path.join(folder, "lock"), os.O_RDWR)
    except FileNotFoundError:
        return True
    except OSError:
        return False
    try:
        fcntl.lockf(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(handle)


def _remove_server_folder(prefix, tmp):
    """Once the server of PREFIX has exited: its folder (lock, socket), the
    session's folder it was made in, and the prefix's note of that one, so
    that the next server makes its own anew."""
    found = _server_folders(prefix, tmp)
    if found is None:
        return
    server, made_in, named = found
    if os.path.isdir(server):
        if not _server_gone(server):
            print(f"the Wine server of {prefix} is still up: its folder {server} stays", file=sys.stderr, flush=True)
            return
        shutil.rmtree(server, ignore_errors=True)
    if made_in:
        with contextlib.suppress(OSError):
            os.rmdir(made_in)
        if not os.path.exists(made_in):
            _remove(named)


def _stop_wine(state, env, progress=None):
    """Ends the session's Wine: what has not reached the Wine server yet goes
    with its group; the server ends the rest, saves the registry and exits.
    Then its folder goes."""
    groups = _path(state, "groups")
    _signal_groups(groups)
    prefix = env["WINEPREFIX"]
    _tool(["wineserver", "-k"], env, progress=progress)
    if _tool(["wineserver", "-w"], env, limit=SERVER_LIMIT, progress=progress) is None:
        print(f"the Wine server of {prefix} did not exit {SERVER_LIMIT} s after wineserver -k: killed",
              file=sys.stderr, flush=True)
        _tool(["wineserver", "-k9"], env, progress=progress)
        _tool(["wineserver", "-w"], env, limit=SERVER_LIMIT, progress=progress)
    _await_groups(groups, progress)
    _remove_server_folder(prefix, SERVER_TMP)


# --- The display ------------------------------------------------------------

def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _owned_by_me(path):
    try:
        return os.lstat(path).st_uid == os.geteuid()
    except OSError:
        return False


def _listened_to(path):
    """Whether an X server listens on the socket PATH."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        probe.settimeout(5)
        try:
            probe.connect(path)
            return True
        except OSError:
            return False


def _clean_display(state):
    """After the session's Xvfb has ended: its socket and lock if it could
    not remove them itself (killed), unless another X server has taken its
    number since; then the X socket folder if a plain user's Xvfb made it,
    when empty (another display's socket keeps it): that user owns it then,
    where the system has it root's, 1777, as root's Xvfb makes it."""
    number = _fact(state, "own-display")
    if number is None:
        return
    if number.isdigit():
        sockets = os.path.join(X_SOCKETS, f"X{number}")
        if _owned_by_me(sockets) and not _listened_to(sockets):
            _remove(sockets)
        lock = f"/tmp/.X{number}-lock"
        try:
            with open(lock, encoding="ascii", errors="replace") as f:
                holder = f.read().strip()
        except OSError:
            holder = None
        if holder is not None and _owned_by_me(lock) and not (holder.isdigit() and _alive(int(holder))):
            _remove(lock)
    if os.geteuid() != 0 and _owned_by_me(X_SOCKETS):
        with contextlib.suppress(OSError):
            os.rmdir(X_SOCKETS)
    _remove(_path(state, "own-display"))


def _start_display(state, lock):
    """Opens a display of the session's own; Xvfb picks a free number
    itself and writes it to the pipe given, so two sessions never take the
    same one. Returns it (":N")."""
    read_end, write_end = os.pipe()
    try:
        with open(_path(state, "xvfb.log"), "wb") as log, _shielded():
            _start_group(_path(state, "display-server"),
                         ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                         steps.child_environment(), stdout=log, stderr=log, pass_fds=(write_end, lock))
        os.close(write_end)
        write_end = None
        try:
            number = _Lines(read_end).next(time.monotonic() + DISPLAY_LIMIT, _Progress("starting Xvfb")) or ""
        except TimeoutError:
            number = ""
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)
    number = number.strip()
    if not number.isdigit():
        with open(_path(state, "xvfb.log"), encoding="utf-8", errors="replace") as f:
            raise Failed("Xvfb did not start:\n" + f.read().rstrip())
    _write_fact(state, "own-display", number)
    return ":" + number


# --- The held process -------------------------------------------------------

def _start_holder(state, env, lock=None, progress=None):
    """Starts the held process and waits for its "ready" on its output's
    pipe. It is the first Wine process of its server, so the server and
    Wine's own processes (services, devices, the desktop's explorer) start
    with its output as theirs, and it keeps them up until stop: see Hold in
    tools/session. That output goes to holder.log through tee, a group of
    its own that lives as long: the pipe to this process closes once
    "ready" has come, and Wine's processes can still write."""
    helper = _fact(state, "helper")
    log = _path(state, "holder.log")
    groups = _path(state, "groups")
    passed = () if lock is None else (lock,)
    read_end, write_end = os.pipe()
    try:
        with _shielded():
            _start_group(groups, ["wine", helper, "hold"], env, stdout=write_end, stderr=write_end,
                         pass_fds=passed)
            # Its stderr is none of the caller's: a group that kept the
            # caller's output open would keep CTest waiting for the start.
            relay, _ = _start_group(groups, ["tee", "-p", "--", log], env, stdin=read_end, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, pass_fds=passed)
    finally:
        os.close(read_end)
        os.close(write_end)
    with relay.stdout:
        lines = _Lines(relay.stdout.fileno())
        deadline = time.monotonic() + HOLDER_LIMIT
        while True:
            try:
                line = lines.next(deadline, progress)
            except TimeoutError:
                line = None
            if line is None:
                break
            if line.strip() == "ready":
                return
    with open(log, encoding="utf-8", errors="replace") as f:
        said = f.read().rstrip()
    if said:
        raise Failed("the held Wine process did not start; it said:\n" + said)
    raise Failed("the held Wine process did not start, and said nothing (to see why: "
                 f"WINEPREFIX={shlex.quote(env['WINEPREFIX'])} wine {shlex.quote(helper)} hold)")


# --- The prefix -------------------------------------------------------------

def _map_top(prefix):
    """TOP_DRIVE as the tree's top, in the prefix's dosdevices, which its
    first boot has made (before it, Wine would take a dosdevices folder for
    one made already, and give it no C: nor Z:). A link left by another
    tree is replaced whole, through a temporary name that Wine reads as no
    drive."""
    link = os.path.join(prefix, "dosdevices", TOP_DRIVE)
    with contextlib.suppress(OSError):
        if os.readlink(link) == facts.TOP:
            return
    made = f"{link}.{os.getpid()}"
    _remove(made)
    os.symlink(facts.TOP, made)
    os.replace(made, link)


def _install_fonts(prefix):
    """Debian's Wine finds its own fonts (Tahoma for "MS Shell Dlg", Marlett
    for the caption's buttons) only in the prefix. Each goes in under a
    temporary name, so an interruption leaves no cut font."""
    fonts = os.path.join(prefix, "drive_c", "windows", "Fonts")
    os.makedirs(fonts, exist_ok=True)
    for font in sorted(glob.glob(os.path.join(FONTS, "*.ttf"))):
        target = os.path.join(fonts, os.path.basename(font))
        with contextlib.suppress(OSError):
            if _same_file_text(font, target):
                continue
        shutil.copyfile(font, target + ".part")
        os.replace(target + ".part", target)


def _same_file_text(one, other):
    with open(one, "rb") as a, open(other, "rb") as b:
        return a.read() == b.read()


def _settings(helper, managed, desktop):
    """HKCU settings. Managed: on a display of our own, with no window
    manager, Wine would wait 2 s for one each time a managed window is
    hidden, so its windows are its own; on another display its window
    manager manages them. ShowCrashDialog: a crash ends the program at once
    instead of opening Wine's crash dialog, which would wait for a click
    and take the focus. The desktop: Wine puts a program on the desktop
    that its AppDefaults name, a virtual one when Desktops gives it a size;
    what it starts inherits its desktop. Without one the keys go, in case a
    session with one used the prefix before."""
    key = f"HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\{os.path.basename(helper)}\\Explorer"
    text = ("REGEDIT4\n\n"
            "[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\n"
            f'"Managed"="{managed}"\n\n'
            "[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]\n"
            '"ShowCrashDialog"=dword:00000000\n\n')
    if desktop:
        text += (f'[{key}]\n"Desktop"="Velbrin"\n\n'
                 f'[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\n"Velbrin"="{desktop}"\n')
    else:
        text += f'[-{key}]\n\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\n"Velbrin"=-\n'
    return text


def _make_room(state, prefix):
    """A first boot that was interrupted leaves a prefix that later boots do
    not complete (DLLs missing): that one starts again from nothing. It is
    moved aside first, so that a removal cut short leaves no prefix that
    looks whole."""
    if os.path.isfile(os.path.join(prefix, FIRST_BOOT)):
        steps.note(f"removing {prefix}, whose first boot did not finish")
        os.rename(prefix, f"{prefix}.unfinished-boot.{os.getpid()}")
    for unfinished in glob.glob(glob.escape(prefix) + ".unfinished-boot.*"):
        progress = _Progress(f"removing {unfinished}")
        with open(_path(state, "wineboot.log"), "ab") as log:
            _tool(["rm", "-rf", "--", unfinished], None, output=log, progress=progress)
        progress.done()


# --- Starting and stopping ---------------------------------------------------

def _stop_session(state):
    """The session in STATE, up or half made: its Wine, then its display."""
    progress = _Progress(f"stopping the Wine session in {state}")
    _remove(_path(state, "up"))
    env = _session_environment(state)
    if env is not None:
        _stop_wine(state, env, progress)
    records = _path(state, "display-server")
    _signal_groups(records)
    _await_groups(records, progress)
    _clean_display(state)
    _remove(_path(state, "prefix"))
    _remove(_path(state, "display"))
    progress.done()


def start(state, architecture, prefix, helper, files=(), display=None, desktop=None):
    """Brings up a session in the state folder STATE: the prefix PREFIX of
    ARCHITECTURE (a name of architectures()), the display DISPLAY or an
    Xvfb of its own, the held process of HELPER (velbrin_session.exe), the
    fonts and settings; DESKTOP ("WxH") puts the helper's programs on a
    virtual desktop. FILES must exist. Raises Refused for a wrong argument,
    Failed when it cannot start; an interruption (KeyboardInterrupt,
    steps.Interrupted) stops what it started and goes on. Returns Up."""
    if desktop is not None and not re.fullmatch(r"[1-9][0-9]*x[1-9][0-9]*", desktop):
        raise Refused(f"--desktop takes WIDTHxHEIGHT, not {desktop}")
    known = architectures()
    winearch = known.get(architecture)
    if winearch is None:
        raise Refused(f"the architecture is one of: {' '.join(known)}; not {architecture}")
    for file in (helper, *files):
        if not os.path.isfile(file):
            raise Failed(f"missing {file}: build the Windows presets first")
    prefix = os.path.abspath(prefix)
    helper = os.path.abspath(helper)
    os.makedirs(state, exist_ok=True)
    # The session's lock, taken here and inherited by every group the
    # session starts, so that it is held for as long as any of them lives:
    # a second start on this state folder, while this one runs or its
    # session is up, is refused rather than ending the first one's session.
    lock = os.open(_path(state, "lock"), os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
    try:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise Failed(f"the Wine session in {state} is in use by another run (its processes hold "
                         f"{_path(state, 'lock')}): let that run end, or end its session: "
                         f"bash scripts/wine-session.sh stop {shlex.quote(state)}") from None
        try:
            return _bring_up(state, architecture, winearch, prefix, helper, display, desktop, lock)
        except BaseException as error:
            with _shielded(deliver=False):
                _stop_session(state)
            if _was_interrupted(error):
                print("interrupted: the Wine session is stopped", file=sys.stderr, flush=True)
            raise
    finally:
        os.close(lock)


def _bring_up(state, architecture, winearch, prefix, helper, display, desktop, lock):
    with _shielded():
        _stop_session(state)
    with open(_path(state, "wineboot.log"), "wb"):
        pass
    _make_room(state, prefix)
    os.makedirs(prefix, exist_ok=True)
    system = os.path.join(prefix, "system.reg")
    if os.path.isfile(system):
        with open(system, encoding="utf-8", errors="replace") as f:
            if f"#arch={winearch}" not in f.read().splitlines():
                raise Failed(f"{prefix} is not a {architecture} prefix: remove it and start again")
    _write_fact(state, "prefix", prefix)
    _write_fact(state, "helper", helper)
    if display:
        if _tool(["xdpyinfo", "-display", display], None, progress=_Progress(f"opening display {display}")) != 0:
            raise Failed(f"cannot open display {display}: start it, or let the session open one of its own "
                         "(no --display)")
        managed = "Y"
    else:
        display = _start_display(state, lock)
        managed = "N"
    _write_fact(state, "display", display)
    env = _environment(state, prefix, display)

    # The held process is the server's first: the server creates the prefix
    # the first time (wineboot), updates it after a new Wine. A first boot
    # is a long step, with a line when it starts, every 10 s, and when it ends.
    marker = os.path.join(prefix, FIRST_BOOT)
    if os.path.isfile(system):
        progress = _Progress(f"starting Wine on the {architecture} prefix {prefix}")
    else:
        with open(marker, "w"):
            pass
        what = f"making the {architecture} Wine prefix {prefix}"
        progress = _Progress(what, starting=f"{what} (its first boot)")
    _start_holder(state, dict(env, WINEARCH=winearch), lock, progress)
    _remove(marker)
    progress.done()

    _map_top(prefix)
    _install_fonts(prefix)
    _write_fact(state, "settings.reg", _settings(helper, managed, desktop))
    # reg takes a Windows path, and the state folder's may pass MAX_PATH:
    # the file goes in from a copy on the prefix's C:, whose names are short.
    copy = os.path.join(prefix, "drive_c", "windows", "temp", SETTINGS_COPY)
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    shutil.copyfile(_path(state, "settings.reg"), copy)
    try:
        with open(_path(state, "wineboot.log"), "ab") as log:
            imported = _tool(["wine", "reg", "import", "C:\\windows\\temp\\" + SETTINGS_COPY], env, output=log,
                             progress=_Progress("importing the session's settings"))
    finally:
        _remove(copy)
    if imported != 0:
        with open(_path(state, "wineboot.log"), encoding="utf-8", errors="replace") as f:
            raise Failed("the settings did not go in:\n" + f.read().rstrip())
    _write_fact(state, "up", "")
    return Up(architecture, prefix, display)


def stop(state):
    """Stops the session in STATE, up or half made, and removes what it
    left: its groups, its Wine server and that one's folder, its display.
    Signals wait until it is done."""
    with _shielded():
        _stop_session(state)


def restart(state):
    """A new Wine server on the same prefix and display: it reads
    HKLM\\Software\\Wine\\Ports anew (tests/e2e/system_map.py). Returns the prefix."""
    env = _session_environment(state)
    if env is None or _fact(state, "up") is None:
        raise Failed(f"no Wine session in {state} (its session_start test sets it up)")
    progress = _Progress(f"restarting the Wine server on {env['WINEPREFIX']}")
    with _shielded():
        _stop_wine(state, env, progress)
    _start_holder(state, env, progress=progress)
    progress.done()
    return env["WINEPREFIX"]


def _up_environment(state):
    env = _session_environment(state)
    if env is None or _fact(state, "up") is None:
        raise Failed(f"no Wine session in {state} (its session_start test sets it up)")
    return env


def run(state, command, stdout=None, stderr=None):
    """Runs COMMAND (a list) in the session, in a group of its own that
    stop ends, its output the caller's (or STDOUT, STDERR as subprocess
    takes them). Its exit status, 128 + N for signal N. An interruption
    ends the group (INT for KeyboardInterrupt, else TERM; KILL after 10 s)
    and goes on."""
    env = _up_environment(state)
    with _shielded():
        process, record = _start_group(_path(state, "groups"), list(command), env, stdout=stdout, stderr=stderr)
    try:
        status = _status(process.wait())
    except BaseException as error:
        with _shielded(deliver=False):
            _end_group(process, record, signal.SIGINT if isinstance(error, KeyboardInterrupt) else signal.SIGTERM)
        raise
    _forget(record)
    return status


class Command:
    """A command that launch() started in the session: its output a pipe,
    read line by line with lines(). Used as a context manager, it is ended
    when its block ends by an exception; otherwise it goes on (what it
    started, such as the program that run.sh shows, runs until stop)."""

    def __init__(self, process, record):
        self.process = process
        self.record = record
        self._lines = _Lines(process.stdout.fileno())

    def lines(self, timeout):
        """Its lines, without their line ends, until the end of its output;
        TimeoutError once TIMEOUT seconds have passed without that end."""
        deadline = time.monotonic() + timeout
        while True:
            line = self._lines.next(deadline)
            if line is None:
                return
            yield line

    def wait(self, timeout=None):
        """Its exit status (128 + N for signal N); TimeoutError after TIMEOUT s."""
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError from None
        _forget(self.record)
        return _status(code)

    def end(self):
        """Ends its group: TERM, then KILL after 10 s. Its exit status."""
        with _shielded():
            return _end_group(self.process, self.record)

    def __enter__(self):
        return self

    def __exit__(self, kind, *_):
        if kind is not None and self.process.poll() is None:
            self.end()
        self.process.stdout.close()
        return False


def launch(state, command, stderr=None):
    """Starts COMMAND in the session, as run() does, with its stdout a pipe
    (STDERR as subprocess takes it: subprocess.STDOUT joins it). A Command."""
    env = _up_environment(state)
    with _shielded():
        process, record = _start_group(_path(state, "groups"), list(command), env, stdout=subprocess.PIPE,
                                       stderr=stderr)
    return Command(process, record)


# --- The command line ---------------------------------------------------------

def _raise_interrupted(number, _):
    raise steps.Interrupted(128 + number)


def _catch(handler):
    """HANDLER for INT, TERM and HUP, but for those ignored when the command
    started (a shell's background job ignores INT), as a shell's trap."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(number) is not signal.SIG_IGN:
            signal.signal(number, handler)


def _run_passing_signals(state, command):
    """run's command line: a signal is passed on to the command's group (INT
    as INT, TERM and HUP as TERM), and the command's own status counts."""
    env = _up_environment(state)
    started = {}
    pending = []

    def pass_on(number, _):
        sent = signal.SIGINT if number == signal.SIGINT else signal.SIGTERM
        if "process" not in started:
            pending.append(sent)
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(started["process"].pid, sent)
    _catch(pass_on)
    process, record = _start_group(_path(state, "groups"), command, env)
    started["process"] = process
    for sent in pending:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, sent)
    status = _status(process.wait())
    _forget(record)
    return status


def _start_command(arguments):
    options = {"--display": None, "--desktop": None}
    while arguments and arguments[0] in options:
        if len(arguments) < 2 or not arguments[1]:
            raise Refused(f"{arguments[0]} needs a value")
        options[arguments[0]] = arguments[1]
        arguments = arguments[2:]
    if len(arguments) < 4:
        raise Refused("start needs a state dir, an architecture, a prefix and velbrin_session.exe")
    state, architecture, prefix, helper, *files = arguments
    up = start(state, architecture, prefix, helper, files, display=options["--display"],
               desktop=options["--desktop"])
    print(up, flush=True)
    return 0


def _command(arguments):
    if not arguments:
        raise Refused("no command given")
    command, arguments = arguments[0], arguments[1:]
    if command in ("-h", "--help"):
        print(USAGE)
        return 0
    if command == "architectures":
        for name, winearch in architectures().items():
            print(name, winearch)
        return 0
    if command == "run":
        if len(arguments) < 2:
            raise Refused("run needs a state dir and a command")
        return _run_passing_signals(arguments[0], arguments[1:])
    if command not in ("start", "restart", "stop"):
        raise Refused(f"unknown command {command}")
    _catch(_raise_interrupted)
    if command == "start":
        return _start_command(arguments)
    if len(arguments) != 1:
        raise Refused(f"{command} takes a state dir")
    if command == "restart":
        print(f"Wine server restarted on {restart(arguments[0])}", flush=True)
    else:
        stop(arguments[0])
        print("Wine session stopped", flush=True)
    return 0


def main(arguments=None):
    try:
        return _command(sys.argv[1:] if arguments is None else list(arguments))
    except Refused as e:
        print(f"{NAME}: {e}\n{USAGE}", file=sys.stderr)
        return 2
    except (Failed, facts.FactsError) as e:
        print(e, file=sys.stderr, flush=True)
        return 1
    except steps.Interrupted as e:
        return e.code
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
