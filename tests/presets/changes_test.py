"""Each everyday change that docs/layout.md tells how to make, made in a
clone of the tree as its recipe says, and then the quick selection there,
bash scripts/test.sh -LE 'wine|slow', which must pass: no test copies a
fact that the change moves (the version, the zip's name, the release
preset, a text's words, a table's rows).

The rows share one clone (machinery.ci.clone: the tree with its
uncommitted changes, committed there as the clone's base), made and built
once by test_clone (CTest's fixture scripts_everyday_clone): each row puts
the clone back to its base, its builds kept, makes its change and runs the
selection, so that only what its change touches is built again. CTest runs
the rows one after the other (a resource lock on the clone). Labelled
slow, so that the quick selection in a clone never runs them again.
"""
import json
import os
import subprocess

import pytest

from machinery import ci, facts, junit

TOP = facts.TOP


def edit(top, name, change):
    path = os.path.join(top, name)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    changed = change(text)
    assert changed != text, f"the change of {name} changed nothing"
    with open(path, "w", encoding="utf-8") as f:
        f.write(changed)


def edit_json(top, name, change):
    path = os.path.join(top, name)
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    change(data)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2)
        f.write("\n")


def after_line(text, start, line):
    """TEXT with LINE put after its first line that starts with START."""
    lines = text.split("\n")
    at = next(i for i, old in enumerate(lines) if old.startswith(start))
    return "\n".join(lines[:at + 1] + [line] + lines[at + 1:])


def a_scenario(top):
    """A row of tests/e2e/scenarios.txt whose body is there already."""
    edit(top, "tests/e2e/scenarios.txt",
         lambda text: after_line(text, "dialog_scenarios  start_state ",
                                 "dialog_scenarios  start_state_again e2e    each              StartState"))


def a_windows_version(top):
    """A row of tests/e2e/windows_versions.txt, and its row in docs/proven.md."""
    edit(top, facts.WINDOWS_VERSIONS,
         lambda text: after_line(text, "win7 ", "win8      8       6.2      any          6.2         0           "
                                                "wine32 wow64"))
    edit(top, "docs/proven.md", lambda text: after_line(text, "| 7 (6.1) |", "| 8 (6.2) | GCC, Clang | GCC, Clang | "
                                                                             "GCC, Clang | GCC, Clang |"))


def a_distribution(top):
    """An entry of project.json's distributions, and its line in docs/proven.md."""
    edit_json(top, "project.json", lambda data: data["distributions"].append(
        {"codename": "forky", "debian": "14", "wine": "10.0", "mingw_gcc": "14.2", "binutils": "2.44",
         "clang": "19"}))
    edit(top, "docs/proven.md", lambda text: after_line(
        text, "- Debian 13 (trixie)", "- Debian 14 (forky): Wine 10.0, as Debian 13's."))


def a_package(top):
    """A row of the package table, of a package every Debian system has."""
    edit_json(top, "project.json", lambda data: data["packages"].append(
        {"tool": "gzip", "package": "gzip", "kind": "program", "roles": ["test"]}))


def the_zip_text(top):
    """A sentence of docs/windows-readme.txt and one of a part, reworded."""
    edit(top, "docs/windows-readme.txt", lambda text: text.replace(
        "There is nothing to install: copy Velbrin.exe anywhere",
        "Nothing needs installing: copy Velbrin.exe wherever you like", 1))
    edit(top, "docs/windows-readme/unsigned.en.txt", lambda text: text.replace(
        "This Velbrin.exe is not signed", "This copy of Velbrin.exe carries no signature", 1))


def a_version(top):
    """Velbrin's version bumped."""
    def bump(data):
        major, _, minor = data["version"].partition(".")
        data["version"] = f"{major}.{int(minor or 0) + 1}"
    edit_json(top, "project.json", bump)


def another_release(top):
    """Another Windows build as the release: the file's vendor field alone."""
    def other(data):
        ours = data["vendor"]["velbrin"]
        ours["release"] = next(b.preset for b in facts.presets().builds if b.preset != ours["release"])
    edit_json(top, "CMakePresets.json", other)


def a_third_windows_build(top):
    """A third Windows build: its configure and build presets, its toolchain's
    role on the rows of the tools it needs."""
    release = facts.presets().release

    def presets(data):
        data["configurePresets"].append({
            "name": "win32-third", "displayName": "Windows 32-bit x86, a third build",
            "binaryDir": "${sourceDir}/build/win32-third",
            "toolchainFile": "${sourceDir}/" + os.path.relpath(release.toolchain_file, TOP),
            "cacheVariables": {"CMAKE_BUILD_TYPE": release.build_type},
            "vendor": {"velbrin": {"toolchain": "third", "disassembler": release.disassembler}}})
        data["buildPresets"].append({"name": "win32-third", "configurePreset": "win32-third", "jobs": 8})
    edit_json(top, "CMakePresets.json", presets)

    def roles(data):
        for row in data["packages"]:
            if release.toolchain in row["roles"]:
                row["roles"].append("third")
    edit_json(top, "project.json", roles)


CHANGES = [a_scenario, a_windows_version, a_distribution, a_package, the_zip_text, a_version, another_release,
           a_third_windows_build]


IDENTITY = ["-c", "user.name=Velbrin's tests", "-c", "user.email=tests@example.org"]


@pytest.fixture
def clone(options):
    return os.path.abspath(options.clone)


def git(top, *arguments):
    done = subprocess.run(["git", *IDENTITY, "-C", top, *arguments], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    assert done.returncode == 0, f"git {' '.join(arguments)} in {top}: exit {done.returncode}\n{done.stderr}"
    return done.stdout


def selection(top, *arguments):
    """bash scripts/test.sh ARGUMENTS in TOP: its exit status, its output,
    and the tests that failed by its JUnit report."""
    report = os.path.join(top, "build", "everyday-junit.xml")
    env = {name: value for name, value in os.environ.items() if name != "VELBRIN_PROGRESS"}
    done = subprocess.run(["bash", "scripts/test.sh", *arguments, "--output-junit", report], cwd=top,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    try:
        failed = list(junit.read(report).failed)
    except junit.Unreadable:
        failed = ["(no JUnit report)"]
    return done.returncode, done.stdout.decode("utf-8", "replace"), failed


def test_clone(clone):
    """The rows' clone: the tree as it is, its base committed, built whole
    (with its unit tests, the least the test command runs)."""
    ci.clone(TOP, clone)
    git(clone, "add", "--all")
    if git(clone, "status", "--porcelain"):
        git(clone, "commit", "--quiet", "--no-verify", "-m", "the tree's uncommitted changes")
    git(clone, "tag", "--force", "everyday-base")
    status, said, failed = selection(clone, "-L", "unit")
    assert status == 0 and not failed, f"the clone does not build and pass its unit tests: {failed}\n{said[-6000:]}"


@pytest.mark.parametrize("change", CHANGES, ids=[change.__name__ for change in CHANGES])
def test_everyday_change(change, clone):
    # Back to the base, every build kept: build/ is no part of the tree.
    git(clone, "checkout", "--quiet", "--force", "everyday-base", "--", ".")
    git(clone, "clean", "-d", "--force", "--quiet", "--exclude=build/")
    change(clone)
    status, said, failed = selection(clone, "-LE", "wine|slow")
    assert status == 0 and not failed, \
        f"{change.__name__}: the quick selection fails in the changed clone (exit {status}): " \
        f"{', '.join(failed)}\n{said[-6000:]}"
