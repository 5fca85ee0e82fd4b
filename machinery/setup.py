"""The Debian packages a job needs, and their install.

missing(packages) reads dpkg's status file in-process (no dpkg-query: a
fact is read, not asked). need(packages, caller) installs the missing ones
in one apt-get round (through sudo when not root), its output appended to
build/apt-install.log, a line for each step; where it cannot, it raises
CannotInstall, whose text names every missing package once, in the one
command that installs them as root.

Only the standard library: a job calls it before anything else is known to
be installed.
"""
import os
import shutil
import sys
import time

from machinery import facts, steps

STATUS = "/var/lib/dpkg/status"


class CannotInstall(Exception):
    """What keeps the packages from being installed here, and the command that does it by hand."""


def installed(status=STATUS):
    """{package: architecture} of the packages dpkg has installed, read from
    its status file; a package of another architecture than the machine's
    is NAME:ARCH."""
    found = {}
    try:
        with open(status, encoding="utf-8", errors="replace") as f:
            paragraphs = f.read().split("\n\n")
    except OSError:
        return None
    for paragraph in paragraphs:
        fields = {}
        for line in paragraph.splitlines():
            if line[:1] not in (" ", "\t") and ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        if fields.get("Status", "").split()[-1:] == ["installed"] and "Package" in fields:
            found.setdefault(fields["Package"], set()).add(fields.get("Architecture", ""))
    return found


def missing(packages, status=STATUS):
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


def need(packages, caller):
    """Installs those of PACKAGES that are missing, or raises CannotInstall."""
    wanted = missing(packages)
    if not wanted:
        return
    line = facts.install_line(wanted)
    why = ""
    if installed() is None:
        why = f"there is no {STATUS} (is this Debian?)"
    elif shutil.which("apt-get") is None:
        why = "there is no apt-get (is this Debian?)"
    sudo = []
    if not why and os.geteuid() != 0:
        if shutil.which("sudo") is None:
            why = "not root, and there is no sudo"
        else:
            sudo = ["sudo"]
    if why:
        raise CannotInstall(f"{caller} needs {len(wanted)} Debian packages that are not installed, and they "
                            f"cannot be installed from here ({why}); as root, run {line}, then {caller} again")
    log_path = os.path.join(facts.TOP, "build", "apt-install.log")
    try:
        os.makedirs(os.path.dirname(log_path), exist_ok=True)
        log = open(log_path, "ab")
    except OSError:
        # A build/ that root made in an earlier run is no reason to stop.
        import tempfile
        handle, log_path = tempfile.mkstemp(prefix="velbrin-apt-install.")
        log = os.fdopen(handle, "ab")
    with log:
        stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
        log.write(f"=== {stamp}: {caller} installs {' '.join(wanted)}\n".encode())
        log.flush()
        print(f"Installing {len(wanted)} Debian packages: {' '.join(wanted)} (apt's output: {log_path})",
              file=sys.stderr, flush=True)
        rounds = []
        if any(p.endswith(":i386") for p in wanted):
            rounds.append(("adding the i386 architecture", ["dpkg", "--add-architecture", "i386"]))
        apt = ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-o", "DPkg::Lock::Timeout=300"]
        rounds += [("updating the package lists", apt + ["update"]),
                   ("downloading", apt + ["install", "-y", "--download-only", "--", *wanted]),
                   ("unpacking and setting up", apt + ["install", "-y", "--", *wanted])]
        for what, command in rounds:
            started = time.monotonic()
            print(f"  {what}...", file=sys.stderr, flush=True)
            log.write(("$ " + " ".join(command) + "\n").encode())
            log.flush()
            code, _ = steps.run(sudo + command, log=log)
            if code != 0:
                raise CannotInstall(f"{what} failed (exit status {code}; apt's output is in {log_path}); to "
                                    f"install them by hand, as root: {line}")
            print(f"  {what}: done in {time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)
    still = missing(wanted)
    if still:
        raise CannotInstall(f"apt-get ended well, but {' '.join(still)} is still not installed (apt's output is "
                            f"in {log_path}); as root: {facts.install_line(still)}")
    print(f"Installed {' '.join(wanted)}", file=sys.stderr, flush=True)
