"""What the release check installs is what it uses: every module that the
check's code imports, and every program that it runs, is a row of
project.json's package table with a role that brings it where it runs (the check
on this machine: check; the rebuild in a root: rebuild, chroot, and the
recorded build packages: windows; or base, in every Debian system). Read from the
code itself (ast), so a new import or command without its row fails here.

    /usr/bin/python3 check_needs_test.py
"""
import ast
import os
import sys

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RELEASE = os.path.join(TOP, "machinery")
sys.path.insert(0, TOP)
from machinery import facts  # noqa: E402
# Where each entry point runs, and the roles that bring its tools there.
ENTRIES = {"check": ("check", "base"), "rebuild": ("rebuild", "windows", "chroot", "base")}
CALLS = {"run", "capture", "start", "Popen", "call", "check_call", "check_output"}
# Programs an entry runs only when this machine has them, and why.
OPTIONAL = {("check", "cmake"): "it asks the commit's CMake only where cmake is installed, to see whether it can "
                                "build here; else it builds in a root"}


def table():
    """{tool: (kind, roles)} of the package table."""
    return {row["tool"]: (row["kind"], set(row["roles"])) for row in facts.project()["packages"]}


def uses(module):
    """(modules of the release package, other modules, programs) that MODULE's source names."""
    tree = ast.parse(open(os.path.join(RELEASE, module + ".py")).read())
    ours, others, programs = set(), set(), set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names = [node.module] if node.module != "machinery" else [f"machinery.{a.name}" for a in node.names]
        elif isinstance(node, ast.Call):
            called = node.func.attr if isinstance(node.func, ast.Attribute) else getattr(node.func, "id", "")
            first = node.args[0] if node.args else None
            if called in CALLS and isinstance(first, ast.List) and first.elts:
                head = first.elts[0]
                if isinstance(head, ast.Constant) and isinstance(head.value, str):
                    programs.add(head.value)
            continue
        else:
            continue
        for name in names:
            if name.startswith("machinery."):
                ours.add(name.split(".")[1])
            elif name.split(".")[0] not in sys.stdlib_module_names:
                others.add(name.split(".")[0])
    return ours, others, programs


def main():
    rows = table()
    failed = 0
    for entry, roles in ENTRIES.items():
        seen, queue, modules, programs = set(), [entry], set(), set()
        while queue:
            module = queue.pop()
            if module in seen:
                continue
            seen.add(module)
            ours, others, runs = uses(module)
            queue.extend(ours)
            modules |= others
            programs |= runs
        # The Python that runs them, and what steps.start runs each program through.
        programs |= {"python3", "setpriv"}
        for kind, names in (("module", modules), ("program", programs)):
            for name in sorted(names):
                row = rows.get(name)
                good = row is not None and row[0] == kind and row[1] & set(roles)
                if not good and (entry, name) in OPTIONAL:
                    print(f"ok   {entry} runs {name} only where it is installed: {OPTIONAL[entry, name]}")
                    continue
                print(f"{'ok  ' if good else 'FAIL'} {entry} {'imports' if kind == 'module' else 'runs'} {name}: "
                      + (f"a {kind} of the table's roles {', '.join(sorted(row[1]))}" if row else "not in the table")
                      + ("" if good else f"; it needs a row with a role of {', '.join(roles)}"))
                failed += not good
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
