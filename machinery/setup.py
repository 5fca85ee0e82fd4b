"""The Debian packages a job needs, and their install.

missing(packages) reads dpkg's status file in-process (no dpkg-query: a
fact is read, not asked). need(packages, caller) installs the missing ones
in one apt-get round (through sudo when not root), apt's output appended to
build/apt-install.log, each step a Step with its progress from apt's status
stream (APT::Status-Fd): a line at least every 10 s. Where it cannot, it
raises CannotInstall, whose text names every missing package once, in the
one command that installs them as root.

Ctrl-C (see steps): while the lists are updated or the packages
downloaded, apt-get stops at once and nothing is installed. While dpkg
unpacks and sets them up, apt-get stops before its next call of dpkg,
never in the middle of one, which would leave dpkg's database to mend by
hand: apt-get is told to unpack a few packages a call (BATCH), so that the
wait is one of those calls; its last call sets up all it has unpacked, and
a Ctrl-C then waits for its end. The step's progress is shown meanwhile.
What it had not set up is missing still, and the next run installs it.

Only the standard library: a job calls it before anything else is known to
be installed.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from machinery import facts, steps

STATUS = "/var/lib/dpkg/status"
# A fake status file, for the tests alone (dpkg's arch file is read beside
# it): this machine has the packages, and an install is not a test's to make.
STATUS_VARIABLE = "VELBRIN_TEST_DPKG_STATUS"
# The bytes of dpkg's command line in one call of apt-get's, past which it
# calls dpkg again: a few packages' paths. apt-get checks for Ctrl-C between
# two calls; left to itself it unpacks every package in one call.
BATCH = 1024


# What a Ctrl-C during dpkg's part waits for, in the words of the line.
UNPACKING_STOP = ("apt-get stops once dpkg has ended the packages at hand (dpkg is never cut halfway): a few while "
                  "it unpacks them, all it has unpacked once it sets them up, the step's last part")


class CannotInstall(Exception):
    """What keeps the packages from being installed here, and the command that does it by hand."""


def status_file():
    return os.environ.get(STATUS_VARIABLE) or STATUS


def entries(status=None):
    """Each package that dpkg's status file lists, as {field: value} (the
    first line of each field: the relations, Version and Status are one
    line); None where there is no status file."""
    try:
        with open(status or status_file(), encoding="utf-8", errors="replace") as f:
            paragraphs = f.read().split("\n\n")
    except OSError:
        return None
    found = []
    for paragraph in paragraphs:
        fields = {}
        for line in paragraph.splitlines():
            if line[:1] not in (" ", "\t") and ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        if "Package" in fields:
            found.append(fields)
    return found


def installed(status=None):
    """{package: {architecture}} of the packages dpkg has installed, read
    from its status file; None where there is none."""
    listed = entries(status)
    if listed is None:
        return None
    found = {}
    for fields in listed:
        if fields.get("Status", "").split()[-1:] == ["installed"]:
            found.setdefault(fields["Package"], set()).add(fields.get("Architecture", ""))
    return found


def native_architecture(listed):
    """The machine's architecture for dpkg, from the entries of its status
    file: its own package's, which is always the native one; "" where there
    is no dpkg."""
    return next((fields.get("Architecture", "") for fields in listed or () if fields["Package"] == "dpkg"), "")


def architectures(status=None):
    """The architectures dpkg takes (its arch file beside the status file):
    the machine's, then those added."""
    try:
        with open(os.path.join(os.path.dirname(status or status_file()), "arch"), encoding="utf-8") as f:
            return f.read().split()
    except OSError:
        return []


def missing(packages, status=None):
    """Those of PACKAGES (each NAME or NAME:ARCH) that dpkg has not installed,
    in their order, each once; all of them where there is no dpkg."""
    have = installed(status)
    wanted = []
    for package in packages:
        if package in wanted:
            continue
        name, _, architecture = package.partition(":")
        present = have is not None and name in have and (not architecture or architecture in have[name])
        if not present:
            wanted.append(package)
    return wanted


def packages_text(count):
    return f"{count} Debian package{'s' if count != 1 else ''}"


def cannot(caller, wanted, why):
    return CannotInstall(f"{caller} needs {packages_text(len(wanted))} that are not installed, and cannot install "
                         f"them here ({why}). As root, run this, then {caller} again:\n"
                         f"  {facts.install_line(wanted)}")


def _open_log():
    path = os.path.join(facts.TOP, "build", "apt-install.log")
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return path, open(path, "ab")
    except OSError:
        # A build/ that root made in an earlier run is no reason to stop.
        handle, path = tempfile.mkstemp(prefix="velbrin-apt-install.")
        return path, os.fdopen(handle, "ab")


def _percent(line):
    """The percentage of one line of apt's status stream, or None:
    dlstatus:ITEM:PERCENT:TEXT, pmstatus:PACKAGE:PERCENT:TEXT (a package
    name may hold a colon: libc6:i386)."""
    kind, _, rest = line.partition(":")
    if kind not in ("dlstatus", "pmstatus"):
        return None
    for field in rest.split(":")[1:]:
        try:
            return float(field)
        except ValueError:
            continue
    return None


def _follow(stream, log, step):
    """apt's stderr: its status stream sets the step's progress, the rest
    (its errors, debconf's lines) goes to the log."""
    for raw in iter(stream.readline, b""):
        line = raw.decode("utf-8", "replace").rstrip("\n")
        percent = _percent(line)
        if percent is not None:
            step.progress = f"{percent:.0f}%"
        elif not line.startswith(("dlstatus:", "pmstatus:")):
            log.write(raw)
            log.flush()


def _apt_step(what, command, log, grace, who, waiting=None):
    """One step of the install: COMMAND (apt-get or dpkg, through sudo when
    not root) with its output in LOG, apt's status stream on its stderr."""
    log.write(("$ " + " ".join(command) + "\n").encode())
    log.flush()
    with steps.Step(what) as step:
        process = steps.start(command, stdout=log, stderr=subprocess.PIPE)
        reader = threading.Thread(target=_follow, args=(process.stderr, log, step), daemon=True)
        reader.start()
        try:
            code = steps.wait(process, grace=grace, what=who, waiting=waiting)
        finally:
            reader.join(timeout=5)
    return code


def need(packages, caller):
    """Installs those of PACKAGES that are missing, or raises CannotInstall."""
    wanted = missing(packages)
    if not wanted:
        return
    line = facts.install_line(wanted)
    why = ""
    if installed() is None:
        why = f"there is no {status_file()} (is this Debian?)"
    elif shutil.which("apt-get") is None:
        why = "there is no apt-get (is this Debian?)"
    sudo = []
    if not why and os.geteuid() != 0:
        if shutil.which("sudo") is None:
            why = "not root, and there is no sudo"
        else:
            sudo = ["sudo", "-n", "--"]
    if why:
        raise cannot(caller, wanted, why)

    log_path, log = _open_log()
    with log:
        stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
        log.write(f"=== {stamp}: {caller} installs {' '.join(wanted)}\n".encode())
        log.flush()
        steps.say(f"installing {packages_text(len(wanted))}: {' '.join(wanted)} (apt's output: {log_path})")
        if sudo:
            # sudo asks for the password here, on the terminal, once; the
            # steps after it run in groups of their own, which may not read
            # the terminal, so they ask sudo never to.
            steps.say("asking sudo to run the install as root")
            code = steps.wait(steps.start(["sudo", "-v"], group=False, stdin=None))
            if code != 0:
                raise CannotInstall(f"sudo did not let {caller} run apt-get as root (exit status {code}). As root, "
                                    f"run this, then {caller} again:\n  {line}")
        started = time.monotonic()
        apt = [*sudo, "env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-o", "APT::Status-Fd=2",
               "-o", "DPkg::Lock::Timeout=300"]
        rounds = []
        if any(p.endswith(":i386") for p in wanted) and "i386" not in architectures():
            rounds.append(("adding the i386 architecture", [*sudo, "dpkg", "--add-architecture", "i386"],
                           steps.STOP_GRACE, "dpkg"))
        rounds += [
            ("updating the package lists", apt + ["update"], steps.STOP_GRACE, "apt-get"),
            ("downloading", apt + ["install", "-y", "--download-only", "--", *wanted], steps.STOP_GRACE,
             "apt-get"),
            # No grace: apt-get is never killed while dpkg runs.
            ("unpacking and setting up", apt + ["-o", "dpkg::install::recursive::force=true",
                                                "-o", "dpkg::install::recursive=false",
                                                "-o", f"Dpkg::MaxArgBytes={BATCH}",
                                                "install", "-y", "--", *wanted], None,
             "apt-get", UNPACKING_STOP)]
        for what, command, grace, who, *waiting in rounds:
            code = _apt_step(what, command, log, grace, who, *waiting)
            if code != 0:
                raise CannotInstall(f"{what} failed (exit status {code}; apt's output is in {log_path}). To install "
                                    f"them by hand, as root:\n  {line}")
    still = missing(wanted)
    if still:
        raise CannotInstall(f"apt-get ended well, but {len(still)} of them {'is' if len(still) == 1 else 'are'} still "
                            f"not installed (apt's output is in {log_path}). As root:\n  {facts.install_line(still)}")
    steps.say(f"installed {packages_text(len(wanted))} in {steps.duration(time.monotonic() - started)}")


def main(argv):
    """python3 -m machinery.setup ROLE...: installs the packages of those
    roles of project.json's table that are missing."""
    if not argv or argv[0] in ("-h", "--help"):
        print("usage: python3 -m machinery.setup ROLE...\n\nInstalls the Debian packages of those roles of "
              "project.json's table that are missing\n(through sudo when not root).", file=sys.stderr if not argv
              else sys.stdout)
        return 0 if argv else 2
    steps.NAME = "setup"
    steps.catch_signals()
    try:
        need(facts.packages(*argv), "setup")
    except CannotInstall as e:
        steps.say(str(e))
        return 1
    except steps.Interrupted as e:
        return e.code
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
