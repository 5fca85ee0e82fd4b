"""scripts/test.sh as a user runs it, from a terminal: Ctrl-C at each stage
(the install, a configure, a build, a prefix's first boot, each kind of
test, a root being made) must end it with 130 and leave no process that it
started, and nothing after the stage may start; a test whose environment
this machine cannot give is a skip that names its reason; its refusals say
the cause and the fix.

    /usr/bin/python3 test_sh_test.py <source dir> <work dir>

test.sh runs in a copy of the source tree under <work dir>, with builds and
prefixes of its own, each case with a selection of tests (-R, -L) that
reaches its stage. terminal.py says how Ctrl-C is sent and how what test.sh
started is told. The install runs against fakes of apt-get and dpkg-query
on PATH: this machine has the packages, and a real install is not the
test's to make. Prints one line per case and exits non-zero when any fails.
"""
import os
import shutil
import signal
import subprocess
import sys

from terminal import Trials, argv_running, become_subreaper, copy_tree, ctrl_c_at, fake_install, running, said, unpacking


def main():
    source, work = sys.argv[1:3]
    become_subreaper()
    work = os.path.abspath(work)
    copy = os.path.join(work, "source")
    shutil.rmtree(work, ignore_errors=True)
    copy_tree(source, copy)
    # A clone's top, as in-debian.sh takes a source: a plain folder it
    # copies whole, this build folder with it.
    subprocess.run(["git", "init", "-q"], cwd=copy, check=True)
    subprocess.run(["git", "add", "-A"], cwd=copy, check=True)
    subprocess.run(["git", "-c", "user.name=Test", "-c", "user.email=test@example.org", "commit", "-qm", "copy"],
                   cwd=copy, check=True)
    fakes = os.path.join(work, "fakes")

    def stop(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)

    trials = Trials(copy, ["bash", "scripts/test.sh"])

    def test_sh(*arguments):
        return ["bash", "scripts/test.sh", *arguments]

    # The install, against the fakes: a failure names the command to run
    # by hand; a Ctrl-C while packages are set up stops it once apt has
    # ended the package at hand, and nothing after it starts; each round
    # is kept in the log.
    fake_env = fake_install(fakes)
    log = os.path.join(copy, "build/apt-install.log")
    trials.case("install, apt-get fails", lambda run: None, expect=1, env={**fake_env, "FAKE_APT_FAIL": "1"},
                check=said("unpacking and setting up failed", "as root: apt-get install make",
                           absent=("building",)))
    trials.case("install, Ctrl-C while packages are set up",
                ctrl_c_at("unpacking", unpacking(fakes)),
                env=fake_env, check=said("interrupted", absent=("building",)))
    with open(log, errors="replace") as f:
        rounds = [line for line in f if line.startswith("=== ")]
    if len(rounds) != 2:
        trials.fail(f"install: {log} keeps {len(rounds)} rounds, not the 2 that ran:\n{''.join(rounds)}")

    # A stage: the test.sh arguments that reach it, what tells that it is
    # there, how long after that Ctrl-C comes. In this order: the first
    # two meet a configure and a build from nothing, and the first boot of
    # a prefix comes before the tests that need it.
    def process(*words):
        return lambda run: running(run, *words)

    def configuring(run):
        return argv_running(run, lambda argv: argv[0].endswith("cmake") and argv[1:2] == ["--preset"])

    def first_boot(run):
        marker = os.path.join(copy, "build/host/wine-prefix-wine32/.velbrin-first-boot")
        return os.path.exists(marker) and running(run, "wineboot")

    unit_programs = os.path.join(copy, "build/host/tests/unit") + os.sep
    stages = [
        ("a configure", (), configuring, 0.3),
        ("a build", (), process("cc1plus", copy + os.sep), 0.0),
        ("a prefix's first boot", ("-R", "^e2e_wine32_session_start$"), first_boot, 1.0),
        ("the unit tests", ("-L", "unit"), process(unit_programs), 0.0),
        ("the image tests", ("-L", "image"), process("check_image.py"), 0.0),
        ("a package test", ("-R", "^package_signing_inputs$"), process("signed_release_test.py"), 1.0),
        ("an e2e test", ("-R", "^e2e_wine32_gcc_capacity$"), process("velbrin_e2e.exe", "capacity"), 1.0),
        ("a soak", ("-R", "^e2e_wine32_gcc_soak$"), process("velbrin_e2e.exe", "soak"), 1.0),
        # system_map.py holds its pseudo-terminals itself.
        ("the serial-port map's test", ("-R", "^e2e_wine32_gcc_system_map$"), process("system_map.py"), 1.0),
        ("a fuzz run", ("-L", "fuzz"), process("_fuzz", "-max_total_time"), 1.0),
        ("a benchmark", ("-R", "^e2e_wine32_bench$"), process("velbrin_e2e.exe", "bench"), 1.0),
        ("the scripts' tests", ("-R", "^scripts_run$"), process("run_sh_test.py"), 5.0),
        ("a root being made", ("-R", "^package_cross_release_bookworm_to_trixie$"), process("mmdebstrap"), 2.0),
    ]
    for name, arguments, condition, wait_after in stages:
        # After a Ctrl-C, nothing of the steps after the stage: no tests
        # after a build, no closing line after tests.
        later = "Test project" if not arguments else "Tests: "
        # The unit tests run for milliseconds each: a Ctrl-C may come after
        # the last one, and the run is then made again.
        for _ in range(5 if name == "the unit tests" else 1):
            ran = trials.case(f"Ctrl-C at {name}", ctrl_c_at(name, condition, wait_after), argv=test_sh(*arguments),
                              check=said(absent=(later,)), may_miss=name == "the unit tests")
            if ran != "missed":
                break

    # A test whose environment this machine cannot give: apt sources that
    # name no -security suite, so that no root can be had. They are this
    # machine's own, less the -security suites, so that apt's lists name
    # their codenames as before.
    apt = os.path.join(work, "apt")
    os.makedirs(os.path.join(apt, "parts"), exist_ok=True)
    targets = subprocess.run(["apt-get", "indextargets", "--format", "$(REPO_URI) $(CODENAME) $(COMPONENT)",
                              "Target-Of: deb"], capture_output=True, text=True, check=True).stdout
    lines = sorted({f"deb {uri} {codename} {component}\n" for uri, codename, component in
                    (line.split() for line in targets.splitlines() if len(line.split()) == 3)
                    if not codename.endswith("-security")})
    with open(os.path.join(apt, "sources.list"), "w") as f:
        f.writelines(lines)
    with open(os.path.join(apt, "apt.conf"), "w") as f:
        f.write(f'Dir::Etc::sourcelist "{apt}/sources.list";\nDir::Etc::sourceparts "{apt}/parts";\n')
    trials.case("a root without a -security suite", lambda run: None, expect=0,
                argv=test_sh("-L", "cross_release"), env={"APT_CONFIG": os.path.join(apt, "apt.conf")},
                check=said("Skipped:", "-security suite", "Tests: 0 passed, 0 failed, "))

    trials.case("--help", lambda run: None, expect=0, argv=test_sh("--help"),
                check=said("usage: bash scripts/test.sh", "-LE REGEX"))
    trials.case("an option it does not take", lambda run: None, expect=2, argv=test_sh("--frobnicate"),
                check=said("test.sh --help"))
    trials.case("-R without its value", lambda run: None, expect=2, argv=test_sh("-R"),
                check=said("-R needs a value"))

    if trials.failures:
        print(f"{trials.failures} case(s) failed")
        return 1
    print("test.sh: every case passed")
    shutil.rmtree(work, ignore_errors=True)  # builds and prefixes: over 1 GB
    return 0


if __name__ == "__main__":
    sys.exit(main())
