"""The test command, bash scripts/test.sh: installs what the builds and
tests need, builds every preset, and runs the tests with CTest.

The job process is the child subreaper of all it starts (reaper), so that
whatever the tests leave behind is ended before the prompt comes back.
Ctrl-C stops it at any stage with 130 (TERM with 143, HUP with 129): the
step under way is stopped (apt-get as setup says; a build at once; CTest
gets STOP_LIMIT s to end its tests, then is killed), the Wine sessions of
the tests are stopped, nothing after it starts, and what is left is ended.
"""
import importlib.util
import os
import subprocess
import sys
import threading

from machinery import facts, junit, reaper, setup, steps

USAGE = """usage: bash scripts/test.sh [-L REGEX] [-LE REGEX] [-R REGEX] [-E REGEX] [--output-junit FILE]

Installs the Debian packages that the builds and tests need (through sudo
when not root), builds the presets (each Windows build, the harness, the
host), then runs the tests with CTest: all of them, or those that the
selection names, as ctest takes it (several options narrow it together):

  -L REGEX     the tests with a label that matches (unit, image, package,
               e2e, soak, fuzz, scripts, bench, wine, wine32, wow64, gcc,
               clang, cross_release, slow)
  -LE REGEX    leaves out the tests with a label that matches
  -R REGEX     the tests whose name matches
  -E REGEX     leaves out the tests whose name matches
  --output-junit FILE
               CTest's JUnit report there (default: build/host/junit.xml)
  -h, --help   this text

The last line gives the counts: passed, failed and skipped. Exit status:
0 when no test failed, 8 when one did (CTest's), 130 after Ctrl-C, 1 when
a package or a build is missing and could not be had, 2 for a wrong option.
The quick loops of docs/tests.md:
  bash scripts/test.sh -L unit
  bash scripts/test.sh -LE 'wine|slow'"""

# The host preset of CMakePresets.json: the host build, which holds the
# tests, and CTest's preset.
HOST = "host"
# How long CTest gets, after Ctrl-C, to end its tests, which each end in
# their own way; then it is killed, and the reaper ends what it left.
STOP_LIMIT = 20.0
# The roles of project.json's package table that the builds and tests need.
ROLES = ("windows", "toolchains", "test", "sign", "check", "wine")
OPTIONS = ("-L", "-LE", "-R", "-E", "--output-junit")


class Usage(Exception):
    pass


class Failed(Exception):
    """A stage that failed, after saying why: the job's exit status."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


def needed():
    """The packages test.sh installs when they are missing."""
    return facts.packages(*ROLES)


def presets():
    """The presets to build, in order: each Windows build, the harness,
    then the host, whose tests read the others' builds."""
    known = facts.presets()
    names = [build.preset for build in known.builds]
    if known.harness not in names:
        names.append(known.harness)
    return names + [HOST]


def parse(argv):
    """(CTest's selection, the JUnit report's path), or None for --help."""
    selection, report = [], None
    arguments = list(argv)
    while arguments:
        option = arguments.pop(0)
        if option in ("-h", "--help"):
            return None
        if option not in OPTIONS:
            raise Usage(f"unknown option {option}")
        if not arguments or not arguments[0]:
            raise Usage(f"{option} needs a value")
        value = arguments.pop(0)
        if option == "--output-junit":
            report = os.path.realpath(value)
        else:
            selection += [option, value]
    return selection, report or os.path.join(facts.TOP, "build", HOST, "junit.xml")


def tail(path, count=30):
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - 64 * 1024))
            lines = f.read().decode("utf-8", "replace").splitlines()
    except OSError:
        return []
    return lines[-count:]


def build(preset, target=None):
    """Configures and builds PRESET (its TARGET alone, when given), its
    output in build/PRESET-build.log."""
    log_path = os.path.join(facts.TOP, "build", f"{preset}-build.log")
    os.makedirs(os.path.dirname(log_path), exist_ok=True)
    code = 0
    targets = ["--target", target] if target else []
    with steps.Step(f"building {preset}") as step, open(log_path, "wb") as log:
        for command in (["cmake", "--preset", preset], ["cmake", "--build", "--preset", preset, *targets]):
            process = steps.start(command, cwd=facts.TOP, stdout=log, stderr=subprocess.STDOUT)
            code = steps.wait(process, what="the build")
            if code != 0:
                step.failed = True
                break
    if code != 0:
        lines = "\n".join("  " + line for line in tail(log_path))
        print(f"building {preset} failed (exit status {code}); the end of its log, {log_path}:\n{lines}",
              file=sys.stderr, flush=True)
        raise Failed(1)


def stop_sessions():
    """The tests' Wine sessions, stopped after an interruption: CTest ends
    its tests, not the fixtures that would stop them."""
    folder = os.path.join(facts.TOP, "build", HOST, "tests", "e2e")
    try:
        states = sorted(e.path for e in os.scandir(folder) if e.name.startswith("session-") and e.is_dir())
    except OSError:
        return
    if importlib.util.find_spec("machinery.session") is not None:
        from machinery import session
        for state in states:
            try:
                session.stop(state)
            except Exception as e:  # one session that cannot be stopped leaves the others to stop
                steps.say(f"the Wine session {state} did not stop: {e}")
        return
    for state in states:
        steps.run(["bash", os.path.join(facts.TOP, "scripts", "wine-session.sh"), "stop", state])


class Follower:
    """The progress file as it grows, its lines on stderr; CTest's own
    output on stdout, line by line: both as they come."""

    def __init__(self, path, output):
        self.path, self.output = path, output
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self.progress, daemon=True),
                        threading.Thread(target=self.forward, daemon=True)]
        for thread in self.threads:
            thread.start()

    def forward(self):
        for raw in iter(self.output.readline, b""):
            sys.stdout.write(raw.decode("utf-8", "replace"))
            sys.stdout.flush()
            steps.heard()

    def progress(self):
        position, partial = 0, b""
        while True:
            last = self.done.is_set()
            try:
                with open(self.path, "rb") as f:
                    f.seek(position)
                    data = f.read()
            except OSError:
                data = b""
            position += len(data)
            lines = (partial + data).split(b"\n")
            partial = lines.pop()
            for line in lines:
                print(line.decode("utf-8", "replace"), file=sys.stderr, flush=True)
                steps.heard()
            if last:
                return
            self.done.wait(0.2)

    def finish(self):
        self.done.set()
        for thread in self.threads:
            thread.join(timeout=5)


def run_tests(selection, report):
    """CTest's run; its exit status."""
    progress = os.path.join(facts.TOP, "build", HOST, "progress.log")
    with open(progress, "w"):
        pass
    try:
        os.remove(report)
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(report), exist_ok=True)
    env = dict(os.environ, VELBRIN_PROGRESS=progress)
    with steps.Step("running the tests"):
        process = steps.start(["ctest", "--preset", HOST, "--output-junit", report, *selection], cwd=facts.TOP,
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        follower = Follower(progress, process.stdout)
        try:
            code = steps.wait(process, grace=STOP_LIMIT, what="CTest to end its tests and")
        except BaseException:
            follower.finish()
            stop_sessions()
            raise
        follower.finish()
    return code if code >= 0 else 128 - code


def job(selection, report):
    try:
        setup.need(needed(), "test.sh")
    except setup.CannotInstall as e:
        print(e, file=sys.stderr, flush=True)  # its first words name test.sh
        raise Failed(1)
    for preset in presets():
        build(preset)
    status = run_tests(selection, report)
    print()
    try:
        results = junit.read(report)
    except junit.Unreadable:
        print(f"CTest wrote no results (exit status {status})")
        return status or 1
    print("\n".join(results.summary()), flush=True)
    return status


def main(argv):
    steps.NAME = "test.sh"
    try:
        parsed = parse(argv)
    except Usage as e:
        steps.say(f"{e} (bash scripts/test.sh --help)")
        return 2
    if parsed is None:
        print(USAGE)
        return 0
    # This job's own lines go to its stderr, not to an outer test.sh's.
    os.environ.pop("VELBRIN_PROGRESS", None)
    return reaper.job(lambda: status_of_job(*parsed))


def status_of_job(selection, report):
    try:
        return job(selection, report)
    except Failed as e:
        return e.code
    except facts.FactsError as e:
        steps.say(str(e))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
