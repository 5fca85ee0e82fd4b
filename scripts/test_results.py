"""The results in CTest's JUnit report, for test.sh and .ci/run.

    /usr/bin/python3 scripts/test_results.py summary JUNIT
        the tests skipped, each with its reason, then the closing line
        "Tests: N passed, N failed, N skipped"
    /usr/bin/python3 scripts/test_results.py counts JUNIT
        one line: passed failed skipped
    /usr/bin/python3 scripts/test_results.py skipped JUNIT
        each test skipped, "NAME: REASON", one a line

A test is skipped when it said so (the status of docs/tests.md, which
CTest's SKIP_RETURN_CODE turns into a skip) or is disabled; its reason is
the last line of its output. A test that did not run for another reason (a
fixture that failed, a file it requires missing) failed, as CTest counts
it; so did one that was interrupted. The report is CTest's own file from
this tree's build, read with the standard library.
"""
import sys
import xml.etree.ElementTree as ElementTree

SKIPPED_BY_ITSELF = ("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION")


def results(path):
    """(passed, failed, skipped) of the report; skipped is [(name, reason)]."""
    passed, failed, skipped = [], [], []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        name, status = case.get("name", "?"), case.get("status")
        output = case.findtext("system-out") or ""
        lines = [line.strip() for line in output.splitlines() if line.strip()]
        skip = case.find("skipped")
        if status == "run":
            passed.append(name)
        elif status == "disabled":
            skipped.append((name, "disabled"))
        elif status == "notrun" and skip is not None and skip.get("message", "").startswith(SKIPPED_BY_ITSELF):
            skipped.append((name, lines[-1] if lines else "(it gave no reason)"))
        else:
            failed.append(name)
    return passed, failed, skipped


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("summary", "counts", "skipped"):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    command, path = sys.argv[1:]
    try:
        passed, failed, skipped = results(path)
    except (OSError, ElementTree.ParseError) as error:
        print(f"test_results.py: cannot read CTest's report {path}: {error}", file=sys.stderr)
        return 1
    if command == "counts":
        print(len(passed), len(failed), len(skipped))
    elif command == "skipped":
        for name, reason in skipped:
            print(f"{name}: {reason}")
    else:
        if skipped:
            print("Skipped:")
            for name, reason in skipped:
                print(f"  {name}: {reason}")
        print(f"Tests: {len(passed)} passed, {len(failed)} failed, {len(skipped)} skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
