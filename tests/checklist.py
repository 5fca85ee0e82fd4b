"""The checks of a test program that goes on after a failed one: an "ok" or
"FAIL" line for each, and the program's exit status from them all.

    sys.path.insert(0, TESTS)  # this folder
    from checklist import check, exit_status
    ...
    sys.exit(exit_status())
"""

failures = []


def check(holds, what, detail=""):
    """Says whether WHAT holds, with DETAIL when it does not."""
    print(("ok   " if holds else "FAIL ") + what + ("" if holds or not detail else f": {detail}"))
    if not holds:
        failures.append(what)


def exit_status():
    """0 when every check held; else 1, after a line naming those that failed."""
    if failures:
        print(f"{len(failures)} failed: {', '.join(failures)}")
        return 1
    return 0
