"""run.sh and test.sh as a user without sudo, on a fresh Debian machine that
has none of the project's packages: each must name every package it needs
that is missing, each once, in one apt-get update && apt-get install line
to run as root, exit with status 1, and say nothing else.

The machine is a fresh chroot of the oldest distribution (scripts/in-debian.sh:
minbase, git, ca-certificates, and here passwd for useradd and Debian's
python3, which runs the machinery), with a user added and the tree copied
to its home. Where python3 is missing too, test.sh's first line (python.sh)
names it alone: the machinery that knows the rest is Python. What each
command needs is the project's own answer (machinery.suite for test.sh,
machinery.run for run.sh), less what the chroot's dpkg status file says is
installed. A place where no chroot can be had skips, with
in-debian.sh's reason.
"""
import os
import subprocess

import pytest

from machinery import facts, run, setup, suite

# In the chroot: the user, the tree in its home, each command as that user.
IN_CHROOT = r'''
set -u
useradd --create-home --shell /bin/bash newcomer
cp -a /src /home/newcomer/src
chown -R newcomer: /home/newcomer/src
cp /var/lib/dpkg/status /output/status
as_newcomer() {
    status=0
    runuser -u newcomer -- bash -c "cd ~/src && bash scripts/$1.sh" </dev/null >"/output/$2.out" 2>&1 || status=$?
    echo "$status" >"/output/$2.status"
}
as_newcomer run run
as_newcomer test test
mv /usr/bin/python3 /usr/bin/python3.hidden
as_newcomer test test-without-python3
mv /usr/bin/python3.hidden /usr/bin/python3
'''


@pytest.fixture(scope="module")
def chroot(top, tmp_path_factory):
    """The chroot's answers: a folder of each command's output and status,
    and the chroot's dpkg status file."""
    out = tmp_path_factory.mktemp("missing-packages")
    made = subprocess.run(["bash", os.path.join(top, "scripts", "in-debian.sh"), "--include", "passwd",
                           "--include", "python3", "--source", top, "--output", str(out), "--",
                           facts.codenames()[0], "bash", "-c", IN_CHROOT],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if made.returncode == 125:
        why = [line for line in made.stderr.splitlines() if line.startswith("in-debian.sh: ")]
        pytest.skip(why[-1] if why else "in-debian.sh could not make a chroot")
    assert made.returncode == 0, f"the chroot's run failed (exit {made.returncode}):\n{made.stderr[-3000:]}"
    return out


def needs(command):
    if command == "run":
        return run.needed()
    if command == "test":
        return suite.needed()
    return ["python3"]


@pytest.mark.parametrize("command, output", [("run", "run"), ("test", "test"), ("test", "test-without-python3")],
                         ids=["run.sh", "test.sh", "test.sh without python3"])
def test_missing_packages_named_once(chroot, command, output):
    text = (chroot / f"{output}.out").read_text(errors="replace")
    status = (chroot / f"{output}.status").read_text().strip()
    missing = setup.missing(needs(command), status=str(chroot / "status"))
    if output.endswith("without-python3"):
        missing = ["python3"]  # the chroot has it: hidden for this run alone
    problems = []
    if status != "1":
        problems.append(f"exit {status}, not 1")
    lines = [line for line in text.splitlines() if line.strip()]
    installs = [line for line in lines if "apt-get install" in line]
    if len(installs) != 1:
        problems.append(f"{len(installs)} lines with apt-get install, not one")
    else:
        if "apt-get update && apt-get install" not in installs[0]:
            problems.append("the apt-get install line does not update the package lists first")
        named = installs[0].split("apt-get install", 1)[1].replace(",", " ").split()
        named = [word for word in named if word not in ("then", "test.sh", "run.sh", "again")]
        twice = sorted({package for package in named if named.count(package) > 1})
        if twice:
            problems.append(f"named twice: {' '.join(twice)}")
        if sorted(set(named)) != sorted(missing):
            problems.append(f"it names {' '.join(sorted(set(named)))}; missing are {' '.join(sorted(missing))}")
        start = min(i for i in (installs[0].find("dpkg --add-architecture"), installs[0].find("apt-get update"))
                    if i >= 0) if "apt-get update" in installs[0] else 0
        if "sudo" in installs[0][start:].split():
            problems.append("the command to run as root goes through sudo, which this user does not have")
    others = [line for line in lines if line not in installs]
    if any(package in line.split() for line in others for package in missing):
        problems.append("a package is named outside the command too")
    if len(lines) > 3:
        problems.append(f"{len(lines)} lines, where the message is 3")
    assert not problems, f"{command}.sh as a user without sudo: {'; '.join(problems)}\n--- its output:\n{text}---"
