"""What a Wine session leaves behind once stopped: nothing. Its Wine
server's folder is gone, and so are its X lock and socket, and the X
socket folder when its Xvfb made it for a plain user (as root, Xvfb makes
it as the system has it: root's, 1777).

Each case runs the session's command line in a mount namespace with a /tmp
of its own, empty as a fresh container's (no /tmp/.X11-unix), so that what
is in it afterwards is the session's and no other run's; as root and as a
plain user. The e2e tests prove the rest of the session; this is what they
cannot see.
"""
import os
import pwd
import shutil
import stat
import subprocess

import pytest

from machinery import facts

HELPER = os.environ.get("VELBRIN_SESSION_HELPER", "")
LIMIT = 240
PLAIN_USER = "nobody"


def first_architecture(winearch):
    return next(name for name, arch in facts.wine_architectures().items() if arch == winearch)


class Namespace:
    """A mount namespace with an empty tmpfs on /tmp, kept by a cat of its
    own: what runs in it goes through nsenter, and its /tmp is read here
    through /proc/PID/root. A tree under /tmp (TOP) is bound in again at
    its path, so that the session's files are there: from the keeper's
    working directory, the tree's top, which the tmpfs does not hide from
    it (mount is told not to make a path of that link, which would name the
    tmpfs). The first folder of that path is then the tree's (kept)."""

    def __init__(self, top):
        self.keeper = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", "cat"], cwd=top,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # cat runs, and echoes, only once the namespace is made.
        self.keeper.stdin.write(b"up\n")
        self.keeper.stdin.flush()
        if self.keeper.stdout.readline() != b"up\n":
            why = self.keeper.stderr.read().decode(errors="replace").strip()
            self.keeper.wait()
            pytest.skip(f"no mount namespace here (unshare: {why})")
        # Its root too, which in a chroot is not the namespace's.
        self.enter = ["nsenter", f"--target={self.keeper.pid}", "--mount", "--root", "--wd", "--"]
        subprocess.run([*self.enter, "mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"], check=True,
                       timeout=30)
        self.tmp = f"/proc/{self.keeper.pid}/root/tmp"
        self.kept = None
        inside = os.path.relpath(os.path.realpath(top), "/tmp")
        if not inside.startswith(".."):
            tree = os.path.join("/tmp", inside)
            subprocess.run([*self.enter, "mkdir", "-p", "--", tree], check=True, timeout=30)
            subprocess.run([*self.enter, "mount", "--no-canonicalize", "--bind", f"/proc/{self.keeper.pid}/cwd", tree],
                           check=True, timeout=30)
            self.kept = inside.split(os.sep)[0]

    def members(self):
        """The processes in the namespace, but its keeper."""
        mine = os.readlink(f"/proc/{self.keeper.pid}/ns/mnt")
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if int(pid) != self.keeper.pid and os.readlink(f"/proc/{pid}/ns/mnt") == mine:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        found.append(f.read().replace(b"\0", b" ").decode(errors="replace"))
            except OSError:
                continue
        return found

    def close(self):
        self.keeper.stdin.close()
        self.keeper.wait(timeout=30)


@pytest.fixture
def namespace(top):
    if os.geteuid() != 0:
        pytest.skip("needs root, for a mount namespace with a /tmp of its own and a plain user to become")
    made = Namespace(top)
    yield made
    made.close()


def server_folders(prefix, tmp):
    """Each Wine server folder of PREFIX that exists: in TMP (the session's
    /tmp), or in /run/user/UID/wine."""
    found = os.stat(prefix)
    name = f"server-{found.st_dev:x}-{found.st_ino:x}"
    places = [tmp, f"/run/user/{found.st_uid}"]
    folders = []
    for place in places:
        try:
            folders += [os.path.join(place, entry, name) for entry in os.listdir(place)
                        if os.path.isdir(os.path.join(place, entry, name))]
        except OSError:
            continue
    return folders


@pytest.mark.parametrize("user", ["root", PLAIN_USER])
def test_stop_leaves_nothing(namespace, tmp_path, top, user):
    assert os.path.isfile(HELPER), f"no velbrin_session.exe at {HELPER!r}: build the Windows presets"
    account = pwd.getpwnam(user)
    become = ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}", "--clear-groups", "--"]
    if user != "root":
        for needed in (HELPER, os.path.join(top, "machinery", "session.py")):
            if subprocess.run([*become, "test", "-r", needed]).returncode != 0:
                pytest.skip(f"{user} cannot read {needed}, which the session runs")
    # pytest makes its folders for root alone.
    for folder in (tmp_path.parent, tmp_path):
        folder.chmod(0o755)
    home = tmp_path / "home"
    state = tmp_path / "state"
    prefix = tmp_path / "prefix"
    for folder in (home, state, prefix):
        folder.mkdir()
        os.chown(folder, account.pw_uid, account.pw_gid)
    env = {"PATH": os.environ["PATH"], "HOME": str(home), "PYTHONPATH": top}

    def session_command(*arguments):
        return subprocess.run([*namespace.enter, *become, "/usr/bin/python3", "-P", "-s", "-m", "machinery.session",
                               *arguments], env=env, capture_output=True, text=True, timeout=LIMIT)

    architecture = first_architecture("win32")
    try:
        started = session_command("start", str(state), architecture, str(prefix), HELPER)
        assert started.returncode == 0, started.stderr
        number = (state / "display").read_text().removeprefix(":")
        # What stop must remove is there while the session is up.
        assert server_folders(str(prefix), namespace.tmp), "the session's Wine server has no folder"
        assert os.path.exists(os.path.join(namespace.tmp, ".X11-unix", f"X{number}"))
    finally:
        stopped = session_command("stop", str(state))
    assert stopped.returncode == 0, stopped.stderr

    assert server_folders(str(prefix), namespace.tmp) == []
    assert not (prefix / "wineserver").exists(), "the prefix names a server folder that is gone"
    assert namespace.members() == [], "processes of the session outlived its stop"
    left = sorted(entry for entry in os.listdir(namespace.tmp) if entry != namespace.kept)
    if user == "root" and left == [".X11-unix"]:
        made = os.stat(os.path.join(namespace.tmp, ".X11-unix"))
        assert (made.st_uid, stat.S_IMODE(made.st_mode)) == (0, 0o1777)
        assert os.listdir(os.path.join(namespace.tmp, ".X11-unix")) == []
    else:
        assert left == [], f"the session left these in /tmp: {left}"
    # A booted prefix is 590 MB: kept only where the test fails, to be looked at.
    shutil.rmtree(prefix)
