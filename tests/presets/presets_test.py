"""The presets' two readers, machinery.facts.presets() and cmake/facts.cmake
(through a configure), over changed copies of CMakePresets.json: the
recipes of docs/layout.md for the Windows builds, each giving the same
builds, folders, release preset and harness from both readers, and the
packages of each toolchain; then the presets that the readers refuse, each
stopping both with a message naming the file, the preset and the field.

Each row's folder holds only what the readers need: CMakePresets.json,
project.json and the toolchain files, with cmake/facts.cmake and a
CMakeLists.txt of this test's that writes out what it gives. One recipe,
another build as the release, is carried out for real in a copy of the
tree: its preset configured and built, and the image tests passing for it.
"""
import copy
import json
import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ElementTree

import pytest

from machinery import facts, run as run_command

TOP = facts.TOP
with open(os.path.join(TOP, "CMakePresets.json")) as f:
    PRISTINE = json.load(f)
with open(os.path.join(TOP, "project.json")) as f:
    PROJECT = json.load(f)

# What the CMake reader gives, written out by a project of its own.
READER_PROJECT = r"""cmake_minimum_required(VERSION 3.25)
include(cmake/facts.cmake)
project(PresetsReader LANGUAGES NONE)
set(lines "")
foreach(name VELBRIN_TOOLCHAINS VELBRIN_RELEASE_PRESET VELBRIN_RELEASE_TOOLCHAIN VELBRIN_HARNESS_PRESET
             VELBRIN_HARNESS_FOLDER)
    string(APPEND lines "${name}=${${name}}\n")
endforeach()
foreach(toolchain IN LISTS VELBRIN_TOOLCHAINS)
    foreach(field PRESET FOLDER TOOLCHAIN_FILE BUILD_TYPE DISASSEMBLER)
        string(APPEND lines "${toolchain}.${field}=${VELBRIN_${toolchain}_${field}}\n")
    endforeach()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/facts.txt "${lines}")
"""

# The package preset that the file had when cpack made the zip.
PACKAGE_PRESET = {"name": "win32", "displayName": "Release zip of the win32 build", "configurePreset": "win32",
                  "generators": ["ZIP"], "packageDirectory": "${sourceDir}/build"}


def preset(presets, name, kind="configurePresets"):
    return next(p for p in presets[kind] if p["name"] == name)


def velbrin(presets, name):
    return preset(presets, name)["vendor"]["velbrin"]


def change(edit):
    def changed(presets):
        edit(presets)
        return presets
    return changed


def run(command, cwd, env=None):
    return subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env)


def flat(text):
    return " ".join(text.split())


# The changes of the rows.

def third_build(presets):
    """A Windows build "third", on its own copy of the MinGW-w64 toolchain."""
    presets["configurePresets"].append({
        "name": "win32-third", "binaryDir": "${sourceDir}/build/win32-third",
        "toolchainFile": "${sourceDir}/cmake/third-i686.cmake", "cacheVariables": {"CMAKE_BUILD_TYPE": "MinSizeRel"},
        "vendor": {"velbrin": {"toolchain": "third", "disassembler": "i686-w64-mingw32-objdump"}}})
    presets["buildPresets"].append({"name": "win32-third", "configurePreset": "win32-third"})


def third_build_files(folder):
    """Its toolchain file, and the role "third" on the rows of the tools it needs."""
    shutil.copy(os.path.join(TOP, "cmake", "mingw-w64-i686.cmake"), os.path.join(folder, "cmake", "third-i686.cmake"))
    project = copy.deepcopy(PROJECT)
    for row in project["packages"]:
        if row["tool"] in ("i686-w64-mingw32-g++", "i686-w64-mingw32-objdump"):
            row["roles"].append("third")
    with open(os.path.join(folder, "project.json"), "w") as f:
        json.dump(project, f, indent=2)


def clang_release(presets):
    """win32-clang as the release: the file's vendor field alone."""
    presets["vendor"]["velbrin"]["release"] = "win32-clang"


def second_harness(presets):
    presets["configurePresets"].append(dict(copy.deepcopy(preset(presets, "harness")), name="harness2"))
    presets["buildPresets"].append({"name": "harness2", "configurePreset": "harness2"})


def no_harness(presets):
    presets["configurePresets"].remove(preset(presets, "harness"))
    presets["buildPresets"].remove(preset(presets, "harness", "buildPresets"))


def no_windows_build(presets):
    for name in ("win32", "win32-clang"):
        presets["configurePresets"].remove(preset(presets, name))
        presets["buildPresets"].remove(preset(presets, name, "buildPresets"))


def packaged(presets, **fields):
    presets["packagePresets"] = [dict(PACKAGE_PRESET, **fields)]


GCC, CLANG = ("win32", "build/win32"), ("win32-clang", "build/win32-clang")
HARNESS = ("harness", "build/harness")

# name | the change of the presets | the change of the other files | the
# builds ({toolchain: (preset, folder)}) | the release (toolchain, preset,
# zip) | the harness (preset, folder).
RECIPES = [
    ("as they are", change(lambda p: None), None, {"gcc": GCC, "clang": CLANG},
     ("gcc", "win32", "Velbrin-1.0-win32.zip"), HARNESS),
    ("a relative binaryDir, from the top", change(lambda p: preset(p, "win32").update(binaryDir="out/gcc")), None,
     {"gcc": ("win32", "out/gcc"), "clang": CLANG}, ("gcc", "win32", "Velbrin-1.0-win32.zip"), HARNESS),
    ("a third Windows build", change(third_build), third_build_files,
     {"gcc": GCC, "clang": CLANG, "third": ("win32-third", "build/win32-third")},
     ("gcc", "win32", "Velbrin-1.0-win32.zip"), HARNESS),
    ("win32-clang as the release", change(clang_release), None, {"gcc": GCC, "clang": CLANG},
     ("clang", "win32-clang", "Velbrin-1.0-win32-clang.zip"), HARNESS),
    ("the harness elsewhere", change(lambda p: preset(p, "harness").update(binaryDir="${sourceDir}/out/harness")),
     None, {"gcc": GCC, "clang": CLANG}, ("gcc", "win32", "Velbrin-1.0-win32.zip"), ("harness", "out/harness")),
    ("a build type as a typed cache variable", change(lambda p: preset(p, "win32")["cacheVariables"].update(
        CMAKE_BUILD_TYPE={"type": "STRING", "value": "MinSizeRel"})), None, {"gcc": GCC, "clang": CLANG},
     ("gcc", "win32", "Velbrin-1.0-win32.zip"), HARNESS),
]

W = "CMakePresets.json: configure preset"
# name | the change | what both readers' message must hold.
REFUSED = [
    ("no disassembler", change(lambda p: velbrin(p, "win32").pop("disassembler")),
     f"{W} win32, vendor.velbrin.disassembler: missing"),
    ("a Windows build without its toolchain", change(lambda p: preset(p, "win32-clang").pop("vendor")),
     f"{W} win32-clang, vendor.velbrin.toolchain: missing, where its toolchainFile makes it a Windows build"),
    ("the toolchain under its old field name",
     change(lambda p: velbrin(p, "win32").update(build=velbrin(p, "win32").pop("toolchain"))),
     f"{W} win32, vendor.velbrin.toolchain: missing"),
    ("two presets of one toolchain", change(lambda p: velbrin(p, "win32-clang").update(toolchain="gcc")),
     f"{W} win32-clang, vendor.velbrin.toolchain: a second preset of toolchain gcc"),
    ("a toolchain that is a role of the table", change(lambda p: velbrin(p, "win32").update(toolchain="test")),
     f'{W} win32, vendor.velbrin.toolchain: "test" is a role of the package table'),
    ("a toolchain not of its form", change(lambda p: velbrin(p, "win32").update(toolchain="GCC")),
     f'{W} win32, vendor.velbrin.toolchain: "GCC" is not lower case letters, digits and _'),
    ("an unknown release", change(lambda p: p["vendor"]["velbrin"].update(release="msvc")),
     'CMakePresets.json: vendor.velbrin.release: "msvc" is none of the Windows builds\' presets (win32, win32-clang)'),
    ("the release by its toolchain", change(lambda p: p["vendor"]["velbrin"].update(release="gcc")),
     'CMakePresets.json: vendor.velbrin.release: "gcc" is none of the Windows builds\' presets'),
    ("the harness as the release", change(lambda p: p["vendor"]["velbrin"].update(release="harness")),
     'CMakePresets.json: vendor.velbrin.release: "harness" is none of the Windows builds\' presets'),
    ("no release", change(lambda p: p.pop("vendor")), "CMakePresets.json: vendor.velbrin.release: missing"),
    ("no binaryDir", change(lambda p: preset(p, "win32").pop("binaryDir")), f"{W} win32, binaryDir: missing"),
    ("macros in binaryDir",
     change(lambda p: preset(p, "win32").update(binaryDir="${sourceDir}/out/${presetName}${dollar}")),
     f"{W} win32, binaryDir: the macro ${{presetName}} is not read here: ${{sourceDir}} is the one macro"),
    ("a macro of the environment", change(lambda p: preset(p, "win32").update(binaryDir="$env{HOME}/win32")),
     f"{W} win32, binaryDir: the macro $env{{HOME}} is not read here"),
    ("a folder outside the tree", change(lambda p: preset(p, "win32").update(binaryDir="${sourceParentDir}/win32")),
     f"{W} win32, binaryDir: the macro ${{sourceParentDir}} is not read here"),
    ("a relative folder outside the tree",
     change(lambda p: preset(p, "win32").update(binaryDir="${sourceDir}/../win32")),
     "is not a folder inside the source tree"),
    ("the tree itself", change(lambda p: preset(p, "win32").update(binaryDir="${sourceDir}")),
     "is not a folder inside the source tree"),
    ("a macro in a toolchain file", change(lambda p: preset(p, "win32").update(
        toolchainFile="${fileDir}/cmake/mingw-w64-i686.cmake")), f"{W} win32, toolchainFile: the macro ${{fileDir}}"),
    ("inherited fields", change(lambda p: preset(p, "win32").update(inherits="host")), f"{W} win32, inherits:"),
    ("no build type", change(lambda p: preset(p, "win32-clang")["cacheVariables"].pop("CMAKE_BUILD_TYPE")),
     f"{W} win32-clang, cacheVariables.CMAKE_BUILD_TYPE: missing"),
    ("no such toolchain file",
     change(lambda p: preset(p, "win32").update(toolchainFile="${sourceDir}/cmake/none.cmake")),
     f"{W} win32, toolchainFile: no file"),
    ("a disassembler that is no string", change(lambda p: velbrin(p, "win32").update(disassembler=["objdump"])),
     f"{W} win32, vendor.velbrin.disassembler: a JSON array, where a string belongs"),
    ("a line break in a folder", change(lambda p: preset(p, "win32").update(binaryDir="build/win32\nVELBRIN_x=y")),
     f"{W} win32, binaryDir: a line break or tab"),
    ("the harness builds no harness", change(lambda p: preset(p, "harness")["cacheVariables"].pop("VELBRIN_HARNESS")),
     f"{W} harness, cacheVariables.VELBRIN_HARNESS: missing, where the harness preset builds the harness: ON"),
    ("the harness set OFF", change(lambda p: preset(p, "harness")["cacheVariables"].update(VELBRIN_HARNESS="OFF")),
     f'{W} harness, cacheVariables.VELBRIN_HARNESS: "OFF", where the harness preset builds the harness: ON'),
    ("the release builds the driver", change(lambda p: preset(p, "win32")["cacheVariables"].update(
        VELBRIN_E2E_DRIVER="ON")), f"{W} win32, cacheVariables.VELBRIN_E2E_DRIVER: not read"),
    ("a build that builds the session's program", change(lambda p: preset(p, "win32-clang")["cacheVariables"].update(
        VELBRIN_SESSION_TOOL="ON")), f"{W} win32-clang, cacheVariables.VELBRIN_SESSION_TOOL: not read"),
    ("the harness option on a Windows build", change(lambda p: preset(p, "win32")["cacheVariables"].update(
        VELBRIN_HARNESS="ON")), f"{W} win32, cacheVariables.VELBRIN_HARNESS: set on a preset that is not the harness"),
    ("no harness preset", change(no_harness),
     "CMakePresets.json: configurePresets: none has vendor.velbrin.harness true"),
    ("two harness presets", change(second_harness),
     f"{W} harness2, vendor.velbrin.harness: a second harness preset, besides harness"),
    ("a harness that is not true", change(lambda p: velbrin(p, "harness").update(harness="yes")),
     f"{W} harness, vendor.velbrin.harness: a JSON string, where true belongs"),
    ("the harness as a Windows build", change(lambda p: velbrin(p, "harness").update(toolchain="gcc2")),
     f"{W} harness, vendor.velbrin.toolchain: the harness preset is no Windows build of the program"),
    ("no Windows build", change(no_windows_build),
     "CMakePresets.json: configurePresets: none names vendor.velbrin.toolchain: no Windows build"),
    ("no build preset of a build", change(lambda p: p["buildPresets"].remove(preset(p, "win32-clang", "buildPresets"))),
     f"{W} win32-clang, name: no build preset win32-clang of it"),
    ("no build preset of the harness", change(lambda p: p["buildPresets"].remove(preset(p, "harness", "buildPresets"))),
     f"{W} harness, name: no build preset harness of it"),
    ("a build preset of another configure preset", change(lambda p: preset(p, "win32-clang", "buildPresets").update(
        configurePreset="win32")), f"{W} win32-clang, name: no build preset win32-clang of it"),
    # The release command makes the zip: a package preset is of the older form.
    ("a package preset of the release", change(lambda p: packaged(p)),
     "CMakePresets.json: packagePresets: the release command makes the zip"),
    ("a package of another build", change(lambda p: packaged(p, configurePreset="win32-clang")),
     "CMakePresets.json: packagePresets: the release command makes the zip"),
    ("the release's package preset of another name", change(lambda p: packaged(p, name="zip")),
     "CMakePresets.json: packagePresets: the release command makes the zip"),
    ("another build as the release, packaged under the old preset's name",
     change(lambda p: clang_release(p) or packaged(p, configurePreset="win32-clang")),
     "CMakePresets.json: packagePresets: the release command makes the zip"),
]


def toolchain_files():
    """The toolchain files that the presets name, from the top."""
    return sorted({p["toolchainFile"].replace("${sourceDir}/", "") for p in PRISTINE["configurePresets"]
                   if "toolchainFile" in p})


def folder_of(base, name, edit=None, text=None, files=None):
    """A folder for the readers, with the presets changed by EDIT (or TEXT)
    and the other files by FILES."""
    folder = os.path.join(str(base), re.sub(r"[^A-Za-z0-9]+", "-", name).strip("-"))
    os.makedirs(os.path.join(folder, "cmake"))
    for path in ["project.json", "cmake/facts.cmake"] + toolchain_files():
        shutil.copy(os.path.join(TOP, path), os.path.join(folder, path))
    # The package itself, so that a module that reads facts of its own top
    # (machinery.record) reads this folder's.
    os.symlink(os.path.join(TOP, "machinery"), os.path.join(folder, "machinery"))
    with open(os.path.join(folder, "CMakeLists.txt"), "w") as f:
        f.write(READER_PROJECT)
    with open(os.path.join(folder, "CMakePresets.json"), "w") as f:
        f.write(text if text is not None else json.dumps((edit or change(lambda p: None))(copy.deepcopy(PRISTINE)),
                                                         indent=2))
    if files:
        files(folder)
    return folder


class Refused(Exception):
    pass


def read_with_facts(folder):
    """{toolchain: (preset, folder, toolchain file, build type, disassembler)}, (release toolchain,
    preset), (harness preset, folder): folders from the top."""
    try:
        presets = facts.presets(folder)
    except facts.FactsError as e:
        raise Refused(str(e)) from None
    builds = {b.toolchain: (b.preset, os.path.relpath(b.folder, folder), b.toolchain_file, b.build_type,
                            b.disassembler) for b in presets.builds}
    return (builds, (presets.release.toolchain, presets.release.preset),
            (presets.harness, os.path.relpath(presets.harness_folder, folder)))


def read_with_cmake(folder):
    """The same, from a configure of the folder."""
    build = os.path.join(folder, "build")
    said = run(["cmake", "-S", folder, "-B", build], folder)
    if said.returncode != 0:
        raise Refused(said.stderr)
    with open(os.path.join(build, "facts.txt")) as f:
        values = dict(line.split("=", 1) for line in f.read().splitlines())
    builds = {t: tuple(values[f"{t}.{field}"] for field in ("PRESET", "FOLDER", "TOOLCHAIN_FILE", "BUILD_TYPE",
                                                            "DISASSEMBLER"))
              for t in values["VELBRIN_TOOLCHAINS"].split(";") if t}
    return (builds, (values["VELBRIN_RELEASE_TOOLCHAIN"], values["VELBRIN_RELEASE_PRESET"]),
            (values["VELBRIN_HARNESS_PRESET"], values["VELBRIN_HARNESS_FOLDER"]))


READERS = {"facts": read_with_facts, "cmake": read_with_cmake}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("name, edit, files, builds, release, harness", RECIPES, ids=[r[0] for r in RECIPES])
def test_recipe(tmp_path, reader, name, edit, files, builds, release, harness):
    """The reader gives the builds and their folders, the release preset and
    the harness."""
    folder = folder_of(tmp_path, name, edit, files=files)
    got_builds, got_release, got_harness = READERS[reader](folder)
    assert {t: b[:2] for t, b in got_builds.items()} == builds
    assert list(got_builds) == list(builds), "the builds in the presets' order"
    assert got_release == release[:2]
    assert got_harness == harness
    if reader == "facts":
        assert facts.zip_name(folder) == release[2]


@pytest.mark.parametrize("name, edit, files", [r[:3] for r in RECIPES], ids=[r[0] for r in RECIPES])
def test_the_readers_agree(tmp_path, name, edit, files):
    """Both readers give every field alike: toolchain file, build type, disassembler."""
    folder = folder_of(tmp_path, name, edit, files=files)
    assert read_with_cmake(folder) == read_with_facts(folder)


@pytest.mark.parametrize("name, edit, files, builds, release", [r[:5] for r in RECIPES], ids=[r[0] for r in RECIPES])
def test_packages(tmp_path, name, edit, files, builds, release):
    """The packages of each toolchain are those of every Windows build and
    its own, each once; the scripts install them (the role "toolchains");
    the record lists those of the release preset's toolchain."""
    folder = folder_of(tmp_path, name, edit, files=files)
    windows = facts.packages("windows", top=folder)
    for toolchain in builds:
        own = facts.packages(toolchain, top=folder)
        both = facts.packages("windows", toolchain, top=folder)
        assert own, f"the {toolchain} build's own packages"
        assert sorted(both) == sorted(set(windows) | set(own)) and len(set(both)) == len(both), both
        assert set(own) <= set(facts.packages("windows", "toolchains", top=folder))
    said = run(["/usr/bin/python3", "-P", "-s", "-c", "import sys; from machinery import record; "
                "print(' '.join(record.build_packages(sys.argv[1])))", release[0]], folder,
               dict(os.environ, PYTHONPATH=folder, PYTHONDONTWRITEBYTECODE="1"))
    assert said.returncode == 0, said.stderr
    assert said.stdout.split() == facts.packages("windows", release[0], top=folder)


@pytest.mark.parametrize("name, edit, files, release", [r[:3] + (r[4],) for r in RECIPES], ids=[r[0] for r in RECIPES])
def test_run_packages(tmp_path, name, edit, files, release):
    """run.sh installs the packages of the release preset's toolchain and
    of the harness's (the compiler of its toolchain file), and Wine's; no
    other toolchain's."""
    folder = folder_of(tmp_path, name, edit, files=files)
    needed = run_command.needed(folder)
    assert set(facts.packages("windows", release[0], "wine", top=folder)) <= set(needed)
    assert facts.package_of("i686-w64-mingw32-g++", top=folder) in needed
    presets = facts.presets(folder)
    harness = {b.toolchain for b in presets.builds if b.toolchain_file == presets.harness_toolchain_file}
    assert harness, "no Windows build takes the harness's toolchain file"
    others = {b.toolchain for b in presets.builds} - {release[0]} - harness
    own = set(facts.packages(*others, top=folder)) - set(facts.packages("windows", release[0], *harness, top=folder))
    assert not own & set(needed), f"run.sh installs {own & set(needed)} of the toolchains {others}"


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("name, edit, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused(tmp_path, reader, name, edit, message):
    """The reader stops, naming the file, the preset and the field."""
    folder = folder_of(tmp_path, name, edit)
    with pytest.raises(Refused) as refused:
        READERS[reader](folder)
    assert message in flat(str(refused.value))


@pytest.mark.parametrize("reader", READERS)
def test_not_json(tmp_path, reader):
    folder = folder_of(tmp_path, "not JSON", text='{"configurePresets": [')
    with pytest.raises(Refused) as refused:
        READERS[reader](folder)
    assert "CMakePresets.json is not JSON" in flat(str(refused.value))


# Another build as the release, carried out.

def copy_tree(tree):
    """The tree's files, its build folders, git's and Python's caches left out."""
    shutil.copytree(TOP, tree, symlinks=True, ignore=lambda folder, names: [
        n for n in names if n == "__pycache__" or (os.path.samefile(folder, TOP) and n in ("build", ".git"))])


def test_another_build_as_the_release(tmp_path):
    """win32-clang as the release, the file's vendor field alone changed:
    its preset configures and builds Velbrin alone, and the image tests of
    the release (registered by the host build of the copy) pass for it.
    The zip that the release command makes of it is the release's tests'."""
    tree = str(tmp_path / "tree")
    copy_tree(tree)
    with open(os.path.join(tree, "CMakePresets.json"), "w") as f:
        json.dump(change(clang_release)(copy.deepcopy(PRISTINE)), f, indent=2)
    presets = facts.presets(tree)
    release = presets.release
    assert (release.toolchain, release.preset, facts.zip_name(tree)) == (
        "clang", "win32-clang", "Velbrin-1.0-win32-clang.zip")
    environment = dict(os.environ, VELBRIN_CROSS_RELEASE_TESTS="OFF")
    for step in (["cmake", "--preset", "win32-clang"], ["cmake", "--build", "--preset", "win32-clang"],
                 ["cmake", "--preset", "host"]):
        done = run(step, tree, environment)
        assert done.returncode == 0, f"{' '.join(step)}:\n" + (done.stdout + done.stderr)[-3000:]
    assert os.path.isfile(release.program)
    for harness_program in ("tests/e2e/velbrin_e2e.exe", "tools/session/velbrin_session.exe"):
        assert not os.path.exists(os.path.join(release.folder, harness_program)), \
            f"the release preset builds {harness_program}, the harness's"

    junit = str(tmp_path / "image.xml")
    ran = run(["ctest", "--test-dir", os.path.join(tree, "build", "host"), "-L", "^image$", "-L", "^clang$",
               "--output-on-failure", "--output-junit", junit], tree, environment)
    cases = {c.get("name"): c.get("status") for c in ElementTree.parse(junit).getroot().iter("testcase")}
    passed = {"image_clang": "run", "image_reproducible_clang": "run", "image_checks_catch_weak_images": "run"}
    assert cases == passed, ran.stdout[-6000:]
