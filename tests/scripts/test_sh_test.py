"""scripts/test.sh as a user runs it, from a terminal: Ctrl-C at each stage
(the install, a configure, a build, a prefix's first boot, each kind of
test, a chroot being made) must end it with 130 and leave no process that
it started, and nothing after the stage may start; a test whose
environment this machine cannot give is a skip that names its reason; its
refusals say the cause and the fix.

test.sh runs in a copy of the tree (a git clone's top, as in-debian.sh
takes a source), with builds and prefixes of its own, each case with a
selection of tests (-R, -L) that reaches its stage, on a pseudo-terminal
of python3-pexpect's: Ctrl-C is the byte the terminal sends, which the line
discipline turns into SIGINT to its foreground process group. What a run
leaves is told as terminals.py says; the install runs against its fakes.
"""
import os
import re
import shutil
import subprocess

import pytest

from machinery import steps, suite
from terminals import Run, become_subreaper, copy_tree, fakes as fakes_in

# How long a run may take to exit after Ctrl-C, and one that is not
# stopped, and to reach a stage: only bounds on a hang.
EXIT_WAIT = 90
RUN_WAIT = 3600
STAGE_WAIT = 1200


@pytest.fixture(scope="module", autouse=True)
def subreaper():
    become_subreaper()


def case(folder, arguments, act=None, expect=130, env=None, said=(), absent=(), may_miss=False):
    """Runs test.sh, acts on it (waits for a stage and sends Ctrl-C, or
    nothing), and checks its exit status, that nothing is left, and its
    output. With may_miss, a run that ended well before its stage came
    returns None, and counts for nothing."""
    run = Run("scripts/test.sh", folder, arguments, env, stage_wait=STAGE_WAIT)
    try:
        if act:
            try:
                act(run)
            except AssertionError:
                if may_miss and run.status == 0:
                    return None
                raise
        took = run.ended(expect, EXIT_WAIT if expect == 130 else RUN_WAIT, said, absent)
        after = f", {took:.2f} s after Ctrl-C" if expect == 130 else ""
        steps.note(f"scripts_test_sh: {' '.join(arguments) or 'test.sh'}: exit {run.status}{after}, nothing left")
        return run
    finally:
        run.end()


def ctrl_c_at(what, condition, wait_after=0.0):
    """An act: Ctrl-C once CONDITION(run) holds, WAIT_AFTER s later."""
    def act(run):
        run.until(condition, what)
        run.pump(wait_after)
        run.interrupt()
    return act


@pytest.fixture(scope="module")
def copy(top, tmp_path_factory):
    """The tree copied without its builds, its git folder and caches, made a
    clone's top."""
    folder = str(tmp_path_factory.mktemp("test-sh") / "source")
    copy_tree(top, folder)
    subprocess.run(["git", "init", "-q"], cwd=folder, check=True)
    subprocess.run(["git", "add", "-A"], cwd=folder, check=True)
    subprocess.run(["git", "-c", "user.name=Test", "-c", "user.email=test@example.org", "commit", "-qm", "copy"],
                   cwd=folder, check=True)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)  # builds and prefixes: over 1 GB


# The fake apt-get, as setup runs it: each step's status stream on fd 2
# (APT::Status-Fd=2), a marker file in $FAKE_DIR when a step starts. The
# download takes a minute and dies of SIGINT at once, as apt's does; the
# unpacking takes a second a package, and told to stop (SIGINT) it ends the
# package at hand first, as apt does between two calls of dpkg; with
# $FAKE_APT_FAIL it fails as an archive that cannot be reached does.
FAKE_APT = r'''
    #!/bin/bash
    case " $* " in
        *" update "*) echo "Hit:1 fake"; exit 0 ;;
        *" --download-only "*)
            : >"$FAKE_DIR/downloading"
            for i in $(seq "$FAKE_DOWNLOAD"); do
                echo "dlstatus:1:$((i * 100 / FAKE_DOWNLOAD)).0000:Retrieving file 1 of 1" >&2
                sleep 1
            done
            exit 0 ;;
    esac
    [ -z "$FAKE_APT_FAIL" ] || { echo "E: Unable to fetch some archives"; exit 100; }
    stop=
    trap 'stop=1' INT
    : >"$FAKE_DIR/unpacking"
    for i in $(seq "$FAKE_PACKAGES"); do
        echo "Unpacking package $i"
        echo "pmstatus:make:$((i * 100 / FAKE_PACKAGES)).0000:Unpacking make" >&2
        sleep 1 & wait $! || wait $!
        [ -z "$stop" ] || { echo "stopped after the package at hand"; exit 100; }
    done
'''


@pytest.fixture(scope="module")
def fakes(tmp_path_factory):
    """The fakes' folder and the environment of a run that uses them: make
    is the one package of test.sh's missing."""
    folder = str(tmp_path_factory.mktemp("fakes"))
    return folder, {**fakes_in(folder, FAKE_APT, suite.needed()), "FAKE_DOWNLOAD": "1", "FAKE_PACKAGES": "60"}


def marker(folder, name):
    """A condition: the fake apt-get of FOLDER has begun the step NAME."""
    path = os.path.join(folder, name)
    try:
        os.remove(path)
    except FileNotFoundError:
        pass
    return lambda run: os.path.exists(path)


# The install's cases: a failure names the command to run by hand; a
# Ctrl-C while it downloads stops it at once, and one while packages are set
# up once apt has ended the package at hand; while dpkg works, a progress
# line comes at least every 10 s; nothing after the install starts.
INSTALL = [
    ("apt-get fails", {"FAKE_APT_FAIL": "1"}, None, 1,
     ("unpacking and setting up failed", "as root:\n  apt-get update && apt-get install make"), ("building",)),
    ("Ctrl-C while it downloads", {"FAKE_DOWNLOAD": "60"}, "downloading", 130, ("interrupted",), ("building", "unpacking")),
    ("Ctrl-C while packages are set up", {}, "unpacking", 130, ("interrupted",), ("building",)),
    ("a line every 10 s while dpkg works", {"FAKE_PACKAGES": "25"}, None, 1,
     ("still not installed", "apt-get install make"), ("building",)),
]


@pytest.mark.parametrize("name, changes, stage, expect, said, absent", INSTALL, ids=[c[0] for c in INSTALL])
def test_install(copy, fakes, name, changes, stage, expect, said, absent):
    folder, env = fakes
    act = ctrl_c_at(stage, marker(folder, stage)) if stage else None
    run = case(copy, [], act, expect=expect, env={**env, **changes}, said=said, absent=absent)
    if stage == "unpacking":
        with open(os.path.join(copy, "build", "apt-install.log"), errors="replace") as f:
            assert "stopped after the package at hand" in f.read()
    if name.startswith("a line every"):
        assert re.search(r"unpacking and setting up: \d+%, \d+ s so far", run.output), run.output


def test_install_log_keeps_each_round(copy):
    with open(os.path.join(copy, "build", "apt-install.log"), errors="replace") as f:
        rounds = [line for line in f if line.startswith("=== ")]
    assert len(rounds) == len(INSTALL), "".join(rounds)


def configuring(run):
    return run.argv_running(lambda argv: argv[0].endswith("cmake") and argv[1:2] == ["--preset"])


def process(*words):
    return lambda run: run.running(*words)


def first_boot(copy):
    marker_file = os.path.join(copy, "build/host/wine-prefix-wine32/.velbrin-first-boot")
    return lambda run: os.path.exists(marker_file) and run.running("wineboot")


# A stage: the test.sh arguments that reach it, what tells that it is
# there, how long after that Ctrl-C comes. In this order: the first two
# meet a configure and a build from nothing, and the first boot of a prefix
# comes before the tests that need it.
STAGES = [
    ("a configure", (), lambda copy: configuring, 0.3),
    ("a build", (), lambda copy: process("cc1plus", copy + os.sep), 0.0),
    ("a prefix's first boot", ("-R", "^e2e_wine32_session_start$"), first_boot, 1.0),
    ("the unit tests", ("-L", "unit"), lambda copy: process(os.path.join(copy, "build/host/tests/unit") + os.sep), 0.0),
    ("the image tests", ("-L", "image"), lambda copy: process("check_image.py"), 0.0),
    ("a package test", ("-R", "^package_signing_inputs$"), lambda copy: process("release_test.py::TestSigningInputs"), 1.0),
    ("an e2e test", ("-R", "^e2e_wine32_gcc_capacity$"), lambda copy: process("velbrin_e2e.exe", "capacity"), 1.0),
    ("a soak", ("-R", "^e2e_wine32_gcc_soak$"), lambda copy: process("velbrin_e2e.exe", "soak"), 1.0),
    # system_map.py holds its pseudo-terminals itself.
    ("the serial-port map's test", ("-R", "^e2e_wine32_gcc_system_map$"), lambda copy: process("system_map.py"), 1.0),
    ("a fuzz run", ("-L", "fuzz"), lambda copy: process("_fuzz", "-max_total_time"), 1.0),
    ("a benchmark", ("-R", "^e2e_wine32_bench$"), lambda copy: process("velbrin_e2e.exe", "bench"), 1.0),
    ("the scripts' tests", ("-R", "^scripts_run$"), lambda copy: process("run_sh_test.py"), 5.0),
    ("a chroot being made", ("-R", "^package_cross_release_bookworm_to_trixie$"), lambda copy: process("mmdebstrap"),
     2.0),
]


@pytest.mark.parametrize("name, arguments, condition, wait_after", STAGES, ids=[s[0] for s in STAGES])
def test_ctrl_c_at(copy, name, arguments, condition, wait_after):
    # After a Ctrl-C, nothing of the steps after the stage: no tests after a
    # build, no closing line after tests.
    later = "Test project" if not arguments else "Tests: "
    # The unit tests run for milliseconds each: a Ctrl-C may come after the
    # last one, and the run is then made again.
    for _ in range(5 if name == "the unit tests" else 1):
        run = case(copy, list(arguments), ctrl_c_at(name, condition(copy), wait_after), absent=(later,),
                   may_miss=name == "the unit tests")
        if run is not None:
            return
    pytest.fail(f"{name}: every run ended before the stage came")


def test_chroot_without_a_security_suite(copy, tmp_path):
    """A test whose environment this machine cannot give: apt sources that
    name no -security suite, so that no chroot can be had. They are this
    machine's own, less the -security suites, so that apt's lists name their
    codenames as before."""
    apt = tmp_path / "apt"
    (apt / "parts").mkdir(parents=True)
    targets = subprocess.run(["apt-get", "indextargets", "--format", "$(REPO_URI) $(CODENAME) $(COMPONENT)",
                              "Target-Of: deb"], capture_output=True, text=True, check=True).stdout
    lines = sorted({f"deb {uri} {codename} {component}\n" for uri, codename, component in
                    (line.split() for line in targets.splitlines() if len(line.split()) == 3)
                    if not codename.endswith("-security")})
    (apt / "sources.list").write_text("".join(lines))
    (apt / "apt.conf").write_text(f'Dir::Etc::sourcelist "{apt}/sources.list";\nDir::Etc::sourceparts "{apt}/parts";\n')
    case(copy, ["-L", "cross_release"], expect=0, env={"APT_CONFIG": str(apt / "apt.conf")},
         said=("Skipped:", "-security suite", "Tests: 0 passed, 0 failed, "))


@pytest.mark.parametrize("arguments, expect, said", [
    (["--help"], 0, ("usage: bash scripts/test.sh", "-LE REGEX")),
    (["--frobnicate"], 2, ("test.sh --help",)),
    (["-R"], 2, ("-R needs a value",)),
], ids=["--help", "an option it does not take", "-R without its value"])
def test_command_line(copy, arguments, expect, said):
    case(copy, arguments, expect=expect, said=said)
