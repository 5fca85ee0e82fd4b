"""run.sh and test.sh as a user without sudo, on a fresh Debian machine that
has none of the project's packages: each must name every package it needs
that is missing, each once, in one apt-get install line to run as root,
exit with status 1, and say nothing else.

    /usr/bin/python3 missing_packages_test.py <source dir> <work dir> <release>

The machine is a fresh root of the release (scripts/in-debian.sh: minbase,
git, ca-certificates, and passwd here for useradd), with a user added and
the tree copied to its home. What each command needs is what
scripts/deps.sh's roles give, less what the root has: the root says both.
Exits 77, the skip of docs/tests.md, when no root can be had here.
"""
import os
import shutil
import subprocess
import sys

# In the root: the user, the tree in its home, each command as that user,
# and for each the packages it needs and those of them installed.
IN_ROOT = r'''
set -u
useradd --create-home --shell /bin/bash newcomer
cp -a /src /home/newcomer/src
chown -R newcomer: /home/newcomer/src
for command in run test; do
    case $command in
        run) roles="windows builds wine" ;;
        test) roles="windows builds test sign check wine" ;;
    esac
    (cd /src && bash scripts/deps.sh packages $roles) >/output/$command.needed
    while read -r package; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != installed ] || echo "$package"
    done </output/$command.needed >/output/$command.installed
    status=0
    runuser -u newcomer -- bash -c "cd ~/src && bash scripts/$command.sh" </dev/null >/output/$command.out 2>&1 ||
        status=$?
    echo "$status" >/output/$command.status
done
'''


def main():
    source, work, release = sys.argv[1:4]
    work = os.path.abspath(work)
    shutil.rmtree(work, ignore_errors=True)
    out = os.path.join(work, "out")
    os.makedirs(out)
    made = subprocess.run(["bash", os.path.join(source, "scripts", "in-debian.sh"), "--include", "passwd",
                           "--source", source, "--output", out, "--", release, "bash", "-c", IN_ROOT],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if made.returncode == 125:
        why = [line for line in made.stderr.splitlines() if line.startswith("in-debian.sh: ")]
        print(why[-1] if why else "in-debian.sh could not make a root")
        return 77
    if made.returncode != 0:
        print(f"FAIL: the root's run failed (exit {made.returncode}):\n{made.stderr[-3000:]}")
        return 1

    failures = 0
    for command in ("run", "test"):
        def read(kind):
            with open(os.path.join(out, f"{command}.{kind}"), errors="replace") as f:
                return f.read()
        output, status = read("out"), read("status").strip()
        needed = read("needed").split()
        missing = [package for package in needed if package not in read("installed").split()]
        problems = []
        if status != "1":
            problems.append(f"exit {status}, not 1")
        lines = [line for line in output.splitlines() if line.strip()]
        installs = [line for line in lines if "apt-get install" in line]
        if len(installs) != 1:
            problems.append(f"{len(installs)} lines with apt-get install, not one")
        else:
            named = installs[0].split("apt-get install", 1)[1].split()
            twice = sorted({package for package in named if named.count(package) > 1})
            if twice:
                problems.append(f"named twice: {' '.join(twice)}")
            if sorted(set(named)) != sorted(missing):
                problems.append(f"it names {' '.join(sorted(set(named)))}; missing are {' '.join(sorted(missing))}")
        if "sudo" in " ".join(installs):
            problems.append("the command to run as root goes through sudo, which this user does not have")
        if len(lines) > 3:
            problems.append(f"{len(lines)} lines, where the message is 3")
        if problems:
            failures += 1
            print(f"FAIL: {command}.sh as a user without sudo: {'; '.join(problems)}\n--- its output:\n{output}---")
        else:
            print(f"ok: {command}.sh as a user without sudo: exit 1, the {len(missing)} missing packages once, "
                  "in one apt-get install line:")
            print("    " + output.replace("\n", "\n    ").rstrip())
    if failures:
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
