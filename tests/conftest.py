"""What every Python test of the project shares.

A run whose tests were all skipped, none failed, exits 77, which CTest's
SKIP_RETURN_CODE counts as a skip, its last line saying why (test.sh and
.ci/run show that line): a test that cannot run here for a cause of this
machine's, not of what it tests, calls pytest.skip with that cause.
"""
import os

import pytest

SKIPPED = 77
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

_outcomes = {"passed": 0, "failed": 0, "skipped": []}


def pytest_runtest_logreport(report):
    if report.skipped:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        _outcomes["skipped"].append(reason.removeprefix("Skipped: "))
    elif report.failed:
        _outcomes["failed"] += 1
    elif report.when == "call":
        _outcomes["passed"] += 1


def pytest_sessionfinish(session, exitstatus):
    if exitstatus == 0 and _outcomes["skipped"] and not _outcomes["passed"] and not _outcomes["failed"]:
        session.exitstatus = SKIPPED


def pytest_unconfigure(config):
    if _outcomes["skipped"] and not _outcomes["passed"] and not _outcomes["failed"]:
        # The last line, for CTest's output.
        print(f"\nSKIP {_outcomes['skipped'][-1]}", flush=True)


@pytest.fixture(scope="session")
def top():
    """The tree's top."""
    return TOP
