"""What the release check, the release and run.sh install is what they use:
every module that their code imports, and every program that it runs, is a
row of project.json's package table with a role that brings it where it
runs (the check on this machine: check; the rebuild in a chroot: rebuild,
chroot, and the recorded build packages: windows; the release: windows and
sign; run.sh: the roles of machinery.run; or base, in every Debian system). Read from the code itself (ast),
so a new import or command without its row fails here.
"""
import ast
import os
import sys

import pytest

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MACHINERY = os.path.join(TOP, "machinery")
sys.path.insert(0, TOP)
from machinery import facts, run  # noqa: E402

# Where each entry point runs, and the roles that bring its tools there.
ENTRIES = {"check": ("check", "base"), "rebuild": ("rebuild", "windows", "chroot", "base"),
           "release": ("windows", "sign", "base"), "run": (*run.roles(), "base")}
CALLS = {"run", "capture", "start", "Popen", "call", "check_call", "check_output"}
# The Wine session's own ways to run a program, and the place of its command
# among their arguments: session.run(state, command), launch(state, command),
# _start_group(records, command), _tool(command).
COMMAND_AT = {"_start_group": 1, "launch": 1, "_tool": 0}
# Modules and programs an entry uses only in a part of it that it may not
# reach, and why.
OPTIONAL = {
    ("check", "cmake"): "it builds here only where the recorded packages, cmake among them, are installed; else "
                        "it builds in a chroot",
    ("check", "oscrypto"): "it reads machinery.signing for the release's functions, and never signs",
    ("rebuild", "oscrypto"): "it reads machinery.signing for the release's functions, and never signs",
    ("check", "sudo"): "machinery.setup runs it only where it is installed and the job is not root",
    ("rebuild", "sudo"): "machinery.setup runs it only where it is installed and the job is not root; in a chroot "
                         "the rebuild is root and installs nothing through it",
    ("release", "sudo"): "machinery.setup runs it only where it is installed and the job is not root",
    ("release", "apt"): "machinery.record reads the package lists for the check alone",
    ("release", "git"): "outside git the release records no commit, and needs none",
    ("run", "sudo"): "machinery.setup runs it only where it is installed and the job is not root",
}


def table():
    """{tool: (kind, roles)} of the package table."""
    return {row["tool"]: (row["kind"], set(row["roles"])) for row in facts.project()["packages"]}


def uses(module):
    """(modules of the machinery, other modules, programs) that MODULE's source names."""
    with open(os.path.join(MACHINERY, module + ".py")) as f:
        tree = ast.parse(f.read())
    ours, others, programs = set(), set(), set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names = [node.module] if node.module != "machinery" else [f"machinery.{a.name}" for a in node.names]
        elif isinstance(node, ast.Call):
            called = node.func.attr if isinstance(node.func, ast.Attribute) else getattr(node.func, "id", "")
            # A list of the first two arguments: session.run(state, command) too.
            lists = [a for a in node.args[:2] if isinstance(a, ast.List)] if called in CALLS else \
                node.args[COMMAND_AT[called]:COMMAND_AT[called] + 1] if called in COMMAND_AT else []
            first = lists[0] if lists else None
            if isinstance(first, ast.List) and first.elts:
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


def needs(entry):
    """[(kind, name)] of what ENTRY and the machinery it imports use."""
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
    # The Python that runs them.
    programs |= {"python3"}
    return [("module", m) for m in sorted(modules)] + [("program", p) for p in sorted(programs)]


NEEDS = [(entry, kind, name) for entry in ENTRIES for kind, name in needs(entry)]


@pytest.mark.parametrize("entry, kind, name", NEEDS, ids=[f"{e} {k} {n}" for e, k, n in NEEDS])
def test_in_the_table(entry, kind, name):
    roles = ENTRIES[entry]
    row = table().get(name)
    if (entry, name) in OPTIONAL and not (row and row[0] == kind and row[1] & set(roles)):
        print(f"{entry} uses {name} only where it is installed: {OPTIONAL[entry, name]}")
        return
    assert row is not None, f"{entry} {'imports' if kind == 'module' else 'runs'} {name}: not in the table; it " \
        f"needs a row with a role of {', '.join(roles)}"
    assert row[0] == kind and row[1] & set(roles), \
        f"{entry} {'imports' if kind == 'module' else 'runs'} {name}: a {row[0]} of the table's roles " \
        f"{', '.join(sorted(row[1]))}; it needs a row with a role of {', '.join(roles)}"
