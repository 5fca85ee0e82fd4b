"""What CI runs on every landing, bash .ci/run: the test command on this
machine, from a clone of the tree in a folder of LONG_FOLDER's 200
characters with a space and non-ASCII letters under build/ci/ (so that
every run proves the suite there; it runs the cross-release checks, CTest
label cross_release, once), then in a fresh chroot of each of the
project's distributions (machinery.chroot.suite, what scripts/test-in-debian.sh
runs, which leaves those checks out).

One run after the other: each runs Xvfb servers, and the chroots share the
machine's network namespace, where X's abstract sockets live. Each run's
output is kept in build/ci/NAME.log and its counts come from CTest's JUnit
report there, build/ci/NAME.xml; CI prints them, its exit status and time,
then "Total: N passed, N failed, N skipped". A run that gives no report
counts as one failed. CI fails if any run fails or any test was skipped
(each named, with its reason): it skips nothing silently. Ctrl-C ends it
with 130, the run under way stopped first.
"""
import os
import subprocess
import sys
import threading
import time

from machinery import chroot, facts, junit, reaper, steps

USAGE = """usage: bash .ci/run

Runs bash scripts/test.sh on this machine, from a clone of the tree in a
folder of 200 characters with a space and non-ASCII letters (under
build/ci/), then in a fresh chroot of each of the project's Debian
distributions (scripts/test-in-debian.sh). Each run's output goes to
build/ci/NAME.log, its JUnit report to build/ci/NAME.xml; the last line is
"Total: N passed, N failed, N skipped". Exit status: 0 when every run
passed and no test was skipped, 1 otherwise, 130 after Ctrl-C, 2 for an
argument (it takes none)."""

FOLDER = os.path.join(facts.TOP, "build", "ci")
# The clone's folder: 200 characters, spaces and non-ASCII letters among
# them, a letter at each end.
LONG_FOLDER = ("clone éprouvée dans un dossier très long " * 5)[:199].rstrip().ljust(199, "_") + "é"
# How long a run gets after Ctrl-C to stop (test.sh gives CTest 20 s, then
# stops its Wine sessions); then it is killed.
STOP_LIMIT = 60.0


def clone(source, target):
    """TARGET: a clone of SOURCE with SOURCE's working files over it (its
    uncommitted changes too), as a newcomer's clone would have them."""
    if os.path.isdir(os.path.join(target, ".git")):
        code, _ = steps.run(["git", "-C", target, "fetch", "--quiet", "--", source, "HEAD"])
        code = code or steps.run(["git", "-C", target, "reset", "--quiet", "--hard", "FETCH_HEAD"])[0]
    else:
        os.makedirs(os.path.dirname(target), exist_ok=True)
        code, _ = steps.run(["git", "clone", "--quiet", "--no-hardlinks", "--", source, target])
    if code != 0:
        raise OSError(f"git could not clone {source} into {target}")
    code, out = steps.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"])
    if code != 0:
        raise OSError(f"git could not list the files of {source}")
    for name in filter(None, out.split("\0")):
        origin, copy = os.path.join(source, name), os.path.join(target, name)
        if os.path.islink(origin) or not os.path.isfile(origin):
            if not os.path.lexists(origin) and os.path.lexists(copy):
                os.remove(copy)  # deleted in the working tree
            continue
        with open(origin, "rb") as f:
            data = f.read()
        try:
            with open(copy, "rb") as f:
                same = f.read() == data
        except OSError:
            same = False
        if not same:
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            with open(copy, "wb") as f:
                f.write(data)
            os.chmod(copy, os.stat(origin).st_mode & 0o777)


class Totals:
    def __init__(self):
        self.passed = self.failed = self.skipped = 0
        self.lines, self.skips, self.status = [], [], 0


def forward(stream, log):
    for raw in iter(stream.readline, b""):
        log.write(raw)
        sys.stdout.buffer.write(raw)
        sys.stdout.flush()
        steps.heard()


def here(report, cwd):
    """The suite on this machine, from the clone at CWD: its exit status,
    its output forwarded as it comes."""
    command = ["bash", "scripts/test.sh", "--output-junit", report]
    print(f"=== this machine: {' '.join(command)}", flush=True)
    process = steps.start(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return process.stdout, lambda: steps.wait(process, grace=STOP_LIMIT, what="the run on this machine")


def in_chroot(codename, report):
    """The suite in a fresh chroot of CODENAME (machinery.chroot.suite, in
    this process): its output through a pipe that the caller reads."""
    print(f"=== Debian {codename}, fresh: scripts/test-in-debian.sh --output-junit {report} {codename}", flush=True)
    read_end, write_end = os.pipe()

    def wait():
        try:
            return chroot.suite(codename, report, stdout=write_end, stderr=write_end)
        except chroot.Cannot as e:
            chroot.say(str(e))
            return 125
        finally:
            os.close(write_end)
    return os.fdopen(read_end, "rb"), wait


def run(name, report, started_run, totals):
    """One run: its output to the terminal and to its log; its counts."""
    started = time.monotonic()
    try:
        os.remove(report)
    except FileNotFoundError:
        pass
    with open(report[:-len(".xml")] + ".log", "wb") as log:
        output, wait = started_run()
        # Its output as it comes, and after a Ctrl-C while it stops.
        forwarder = threading.Thread(target=forward, args=(output, log), daemon=True)
        forwarder.start()
        try:
            code = wait()
        finally:
            forwarder.join(timeout=10)
            output.close()
    code = code if code >= 0 else 128 - code
    if code == 130:
        raise steps.Interrupted(130)
    try:
        results = junit.read(report)
        counts = results.counts()
        totals.passed += len(results.passed)
        totals.failed += len(results.failed)
        totals.skipped += len(results.skipped)
        totals.skips += [f"{name}: {test}: {reason}" for test, reason in results.skipped]
    except junit.Unreadable:
        counts = "no results"
        totals.failed += 1
    if code != 0:
        totals.status = 1
    totals.lines.append(f"{name}: {counts} (exit {code}, {time.monotonic() - started:.0f} s)")


def job():
    os.makedirs(FOLDER, exist_ok=True)
    totals = Totals()
    clone_folder = os.path.join(FOLDER, LONG_FOLDER)
    with steps.Step(f"cloning the tree into build/ci/{LONG_FOLDER}"):
        clone(facts.TOP, clone_folder)
    report = os.path.join(FOLDER, "this-machine.xml")
    run("this machine", report, lambda: here(report, clone_folder), totals)
    for codename in facts.codenames():
        report = os.path.join(FOLDER, f"{codename}.xml")
        run(f"Debian {codename}, fresh", report, lambda: in_chroot(codename, report), totals)
    print()
    print("\n".join(totals.lines))
    if totals.skips:
        print("Skipped, which CI does not allow:")
        print("\n".join("  " + line for line in totals.skips))
        totals.status = 1
    print(f"Total: {totals.passed} passed, {totals.failed} failed, {totals.skipped} skipped", flush=True)
    return totals.status


def main(argv):
    steps.NAME = ".ci/run"
    if argv[:1] in (["-h"], ["--help"]):
        print(USAGE)
        return 0
    if argv:
        steps.say(f"it takes no arguments, not {argv[0]} (bash .ci/run --help)")
        return 2
    steps.catch_signals()
    try:
        try:
            reaper.become()
            status = job()
        except OSError as e:
            steps.say(f"{e}")
            status = 1
    except steps.Interrupted as e:
        status = e.code
    if steps.interrupted():
        status = steps.interrupted()
        steps.say("interrupted")
    return reaper.end_left(interrupted=status >= 128) or status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
