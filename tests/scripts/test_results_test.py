"""machinery.junit over small JUnit reports, CTest's form of each kind of
result: what counts as passed, failed and skipped, and each skip's reason,
as test.sh and .ci/run count them; and what it refuses."""
import pytest

from machinery import junit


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


def ask(capsys, *arguments):
    code = junit.main(list(arguments))
    out, err = capsys.readouterr()
    return code, out, err


@pytest.mark.parametrize("name, cases, counts, summary, skipped", TABLE, ids=[row[0] for row in TABLE])
def test_report(tmp_path, capsys, name, cases, counts, summary, skipped):
    path = tmp_path / "report.xml"
    path.write_text(f'<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)">{"".join(cases)}</testsuite>\n')
    results = junit.read(str(path))
    assert f"{len(results.passed)} {len(results.failed)} {len(results.skipped)}" == counts
    assert "\n".join(results.summary()) + "\n" == summary
    got = {command: ask(capsys, command, str(path)) for command in ("counts", "summary", "skipped")}
    assert got == {"counts": (0, counts + "\n", ""), "summary": (0, summary, ""), "skipped": (0, skipped, "")}


@pytest.mark.parametrize("name, arguments, status, words", [
    ("a report that is not there", ("summary", "{work}/none.xml"), 1, "cannot read"),
    ("a report that is no XML", ("counts", junit.__file__), 1, "cannot read"),
    ("no command", (), 2, "summary|counts|skipped JUNIT"),
], ids=lambda value: value if isinstance(value, str) and " " in value else None)
def test_refusal(tmp_path, capsys, name, arguments, status, words):
    code, _, error = ask(capsys, *(a.format(work=tmp_path) for a in arguments))
    assert code == status and words in error, error
    if status == 1:
        with pytest.raises(junit.Unreadable, match="cannot read"):
            junit.read(arguments[1].format(work=tmp_path))


def test_help(capsys):
    code, out, _ = ask(capsys, "--help")
    assert code == 0 and out.startswith("usage:")
