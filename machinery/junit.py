"""The results in CTest's JUnit report, for test.sh and .ci/run.

A test is skipped when it said so (the status of docs/tests.md, which
CTest's SKIP_RETURN_CODE turns into a skip) or is disabled; its reason is
the last line of its output. A test that did not run for another reason (a
fixture that failed, a file it requires missing) failed, as CTest counts
it; so did one that was interrupted. The report is CTest's own file from
this tree's build, read with xml.etree.
"""
import xml.etree.ElementTree as ElementTree

SKIPPED_BY_ITSELF = ("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION")


class Unreadable(Exception):
    """A report that cannot be read: the text says which and why."""


class Results:
    """passed and failed: the tests' names; skipped: [(name, reason)]."""

    def __init__(self, passed, failed, skipped):
        self.passed, self.failed, self.skipped = passed, failed, skipped

    def counts(self):
        return f"{len(self.passed)} passed, {len(self.failed)} failed, {len(self.skipped)} skipped"

    def summary(self):
        """The skips, each with its reason, then the closing line."""
        lines = []
        if self.skipped:
            lines.append("Skipped:")
            lines += [f"  {name}: {reason}" for name, reason in self.skipped]
        lines.append(f"Tests: {self.counts()}")
        return lines


def read(path):
    """The Results of the report at PATH, or Unreadable."""
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError) as error:
        raise Unreadable(f"cannot read CTest's report {path}: {error}") from None
    passed, failed, skipped = [], [], []
    for case in root.iter("testcase"):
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
    return Results(passed, failed, skipped)


USAGE = """usage: python3 -m machinery.junit summary|counts|skipped JUNIT

  summary   the tests skipped, each with its reason, then the closing line
            "Tests: N passed, N failed, N skipped"
  counts    one line: passed failed skipped
  skipped   each test skipped, "NAME: REASON", one a line"""


def main(argv):
    import sys
    if argv[:1] in (["-h"], ["--help"]):
        print(USAGE)
        return 0
    if len(argv) != 2 or argv[0] not in ("summary", "counts", "skipped"):
        print(USAGE, file=sys.stderr)
        return 2
    command, path = argv
    try:
        results = read(path)
    except Unreadable as error:
        print(f"junit: {error}", file=sys.stderr)
        return 1
    if command == "counts":
        print(len(results.passed), len(results.failed), len(results.skipped))
    elif command == "skipped":
        for name, reason in results.skipped:
            print(f"{name}: {reason}")
    else:
        print("\n".join(results.summary()))
    return 0


if __name__ == "__main__":
    import sys
    sys.exit(main(sys.argv[1:]))
