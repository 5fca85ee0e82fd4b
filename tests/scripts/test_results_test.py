"""scripts/test_results.py over small JUnit reports, CTest's form of each
kind of result: what counts as passed, failed and skipped, and each skip's
reason.

    /usr/bin/python3 test_results_test.py <source dir> <work dir>
"""
import os
import subprocess
import sys


def case(name, status, extra="", output=""):
    return (f'<testcase name="{name}" classname="{name}" time="0.1" status="{status}">{extra}'
            f"<system-out>{output}</system-out></testcase>")


PASSED = case("a", "run", output="fine\n")
FAILED = case("b", "fail", '<failure message=""/>', "boom\n")
SKIPPED = case("c", "notrun", '<skipped message="SKIP_RETURN_CODE=77"/>',
               "making a root\n\nin-debian.sh: this machine's apt sources name no security archive\n")
SKIPPED_SILENTLY = case("d", "notrun", '<skipped message="SKIP_RETURN_CODE=77"/>')
MATCHED = case("e", "notrun", '<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>', "no display here\n")
NO_FIXTURE = case("f", "notrun", '<skipped message="Fixture dependency failed"/>',
                  "Failed test dependencies: setup")
DISABLED = case("g", "disabled", output="Disabled")

# Each report: its test cases, then what counts, summary and skipped answer.
TABLE = [
    ("all passed", [PASSED], "1 0 0", "Tests: 1 passed, 0 failed, 0 skipped\n", ""),
    ("a failure", [PASSED, FAILED], "1 1 0", "Tests: 1 passed, 1 failed, 0 skipped\n", ""),
    ("a skip gives its last line as its reason", [PASSED, SKIPPED], "1 0 1",
     "Skipped:\n  c: in-debian.sh: this machine's apt sources name no security archive\n"
     "Tests: 1 passed, 0 failed, 1 skipped\n",
     "c: in-debian.sh: this machine's apt sources name no security archive\n"),
    ("a skip that says nothing", [SKIPPED_SILENTLY], "0 0 1",
     "Skipped:\n  d: (it gave no reason)\nTests: 0 passed, 0 failed, 1 skipped\n", "d: (it gave no reason)\n"),
    ("a skip by its output", [MATCHED], "0 0 1",
     "Skipped:\n  e: no display here\nTests: 0 passed, 0 failed, 1 skipped\n", "e: no display here\n"),
    ("a test whose fixture failed did not pass", [NO_FIXTURE], "0 1 0", "Tests: 0 passed, 1 failed, 0 skipped\n", ""),
    ("a disabled test is skipped", [DISABLED], "0 0 1",
     "Skipped:\n  g: disabled\nTests: 0 passed, 0 failed, 1 skipped\n", "g: disabled\n"),
    ("no tests", [], "0 0 0", "Tests: 0 passed, 0 failed, 0 skipped\n", ""),
]


def main():
    source, work = sys.argv[1:3]
    os.makedirs(work, exist_ok=True)
    reader = os.path.join(source, "scripts", "test_results.py")

    def ask(*arguments):
        done = subprocess.run([sys.executable, reader, *arguments], capture_output=True, text=True)
        return done.returncode, done.stdout, done.stderr

    failures = 0
    for name, cases, counts, summary, skipped in TABLE:
        path = os.path.join(work, "report.xml")
        with open(path, "w") as f:
            f.write(f'<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)">{"".join(cases)}</testsuite>\n')
        got = {command: ask(command, path) for command in ("counts", "summary", "skipped")}
        want = {"counts": (0, counts + "\n", ""), "summary": (0, summary, ""), "skipped": (0, skipped, "")}
        wrong = [f"{command}: {got[command]!r}, not {want[command]!r}" for command in want
                 if got[command] != want[command]]
        failures += bool(wrong)
        print(f"{'FAIL' if wrong else 'ok'}: {name}" + "".join(f"\n    {line}" for line in wrong))

    # What it refuses: a report it cannot read, a wrong command line.
    for name, arguments, status, words in [
            ("a report that is not there", ("summary", os.path.join(work, "none.xml")), 1, "cannot read"),
            ("a report that is no XML", ("counts", reader), 1, "cannot read"),
            ("no command", (), 2, "summary JUNIT")]:
        code, _, error = ask(*arguments)
        ok = code == status and words in error
        failures += not ok
        print(f"{'ok' if ok else 'FAIL'}: {name}: exit {code}{'' if ok else f', not {status}: {error}'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
