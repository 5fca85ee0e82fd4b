"""The presets' two readers, machinery.facts.presets() and cmake/facts.cmake
(through a configure), over presets of this test's own making: a file of
its own (FIXTURE_PRESETS, with its own names, builds and harness) and the
recipes of docs/layout.md for the Windows builds made on it, each giving
the same builds, folders, release preset and harness from both readers,
and the packages of each toolchain from the fixture's own package table;
then the presets that the readers refuse, each stopping both with a
message naming the file, the preset and the field. The project's own
CMakePresets.json is read by both readers, which must give the same.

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

# The presets of the fixture: a preset of no Windows build, two Windows
# builds (toolchains ant and bee, alpha the release) and the harness, on
# alpha's toolchain file as the project's harness is on a build's.
FIXTURE_PRESETS = {
    "version": 6,
    "cmakeMinimumRequired": {"major": 3, "minor": 25, "patch": 0},
    "vendor": {"velbrin": {"release": "alpha"}},
    "configurePresets": [
        {"name": "native", "binaryDir": "${sourceDir}/out/native", "cacheVariables": {"CMAKE_BUILD_TYPE": "Debug"}},
        {"name": "alpha", "binaryDir": "${sourceDir}/out/alpha", "toolchainFile": "${sourceDir}/cmake/ant.cmake",
         "cacheVariables": {"CMAKE_BUILD_TYPE": "MinSizeRel"},
         "vendor": {"velbrin": {"toolchain": "ant", "disassembler": "ant-objdump"}}},
        {"name": "beta", "binaryDir": "${sourceDir}/out/beta", "toolchainFile": "${sourceDir}/cmake/bee.cmake",
         "cacheVariables": {"CMAKE_BUILD_TYPE": "Release"},
         "vendor": {"velbrin": {"toolchain": "bee", "disassembler": "bee-objdump"}}},
        {"name": "rig", "binaryDir": "${sourceDir}/out/rig", "toolchainFile": "${sourceDir}/cmake/ant.cmake",
         "cacheVariables": {"CMAKE_BUILD_TYPE": "MinSizeRel", "VELBRIN_HARNESS": "ON"},
         "vendor": {"velbrin": {"harness": True}}},
    ],
    "buildPresets": [{"name": name, "configurePreset": name} for name in ("native", "alpha", "beta", "rig")],
}

# The fixture's project.json: its version, its roles and kinds, and its
# package table, where ant's compiler serves bee too (as MinGW-w64's serves
# Clang) and bee's tools are the tests' as well.
FIXTURE_PROJECT = {
    "version": "7.3",
    "distributions": [{"codename": "alder", "debian": "21", "wine": "31.0"}],
    "wine_architectures": [{"name": "arch32", "winearch": "win32"}],
    "roles": {"base": "every system's", "windows": "every Windows build's", "test": "the tests'",
              "wine": "under Wine"},
    "kinds": {"program": "a program on PATH"},
    "packages": [
        {"tool": "sh", "package": "dash", "kind": "program", "roles": ["base"]},
        {"tool": "maker", "package": "maker", "kind": "program", "roles": ["windows"]},
        {"tool": "ant-c++", "package": "ant-compiler", "kind": "program", "roles": ["ant", "bee"]},
        {"tool": "ant-objdump", "package": "ant-binutils", "kind": "program", "roles": ["ant"]},
        {"tool": "bee-c++", "package": "bee-compiler", "kind": "program", "roles": ["bee", "test"]},
        {"tool": "bee-objdump", "package": "bee-binutils", "kind": "program", "roles": ["bee", "test"]},
        {"tool": "emulator", "package": "emulator", "kind": "program", "roles": ["wine"]},
    ],
}
# The compiler of the harness's toolchain file, in the fixture's table.
HARNESS_COMPILER = "ant-c++"
# The readers ask of a toolchain file only that it is one.
FIXTURE_TOOLCHAIN = "# A toolchain file of the presets' test: read by no configure.\n"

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

# A package preset of the form the file had when cpack made the zip.
PACKAGE_PRESET = {"name": "alpha", "displayName": "Release zip of the alpha build", "configurePreset": "alpha",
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


def write_json(path, data):
    with open(path, "w") as f:
        json.dump(data, f, indent=2)


# The changes of the rows.

def third_build(presets):
    """A Windows build "third", on its own copy of ant's toolchain file."""
    presets["configurePresets"].append({
        "name": "gamma", "binaryDir": "${sourceDir}/out/gamma",
        "toolchainFile": "${sourceDir}/cmake/third.cmake", "cacheVariables": {"CMAKE_BUILD_TYPE": "MinSizeRel"},
        "vendor": {"velbrin": {"toolchain": "third", "disassembler": "ant-objdump"}}})
    presets["buildPresets"].append({"name": "gamma", "configurePreset": "gamma"})


def third_build_files(folder):
    """Its toolchain file, and the role "third" on the rows of the tools it needs."""
    shutil.copy(os.path.join(folder, "cmake", "ant.cmake"), os.path.join(folder, "cmake", "third.cmake"))
    project = copy.deepcopy(FIXTURE_PROJECT)
    for row in project["packages"]:
        if row["tool"] in ("ant-c++", "ant-objdump"):
            row["roles"].append("third")
    write_json(os.path.join(folder, "project.json"), project)


def beta_release(presets):
    """beta as the release: the file's vendor field alone."""
    presets["vendor"]["velbrin"]["release"] = "beta"


def second_harness(presets):
    presets["configurePresets"].append(dict(copy.deepcopy(preset(presets, "rig")), name="rig2"))
    presets["buildPresets"].append({"name": "rig2", "configurePreset": "rig2"})


def no_harness(presets):
    presets["configurePresets"].remove(preset(presets, "rig"))
    presets["buildPresets"].remove(preset(presets, "rig", "buildPresets"))


def no_windows_build(presets):
    for name in ("alpha", "beta"):
        presets["configurePresets"].remove(preset(presets, name))
        presets["buildPresets"].remove(preset(presets, name, "buildPresets"))


def packaged(presets, **fields):
    presets["packagePresets"] = [dict(PACKAGE_PRESET, **fields)]


ALPHA, BETA = ("alpha", "out/alpha"), ("beta", "out/beta")
RIG = ("rig", "out/rig")

# name | the change of the presets | the change of the other files | the
# builds ({toolchain: (preset, folder)}) | the release (toolchain, preset,
# zip) | the harness (preset, folder).
RECIPES = [
    ("as they are", change(lambda p: None), None, {"ant": ALPHA, "bee": BETA},
     ("ant", "alpha", "Velbrin-7.3-alpha.zip"), RIG),
    ("a relative binaryDir, from the top", change(lambda p: preset(p, "alpha").update(binaryDir="elsewhere/ant")),
     None, {"ant": ("alpha", "elsewhere/ant"), "bee": BETA}, ("ant", "alpha", "Velbrin-7.3-alpha.zip"), RIG),
    ("a third Windows build", change(third_build), third_build_files,
     {"ant": ALPHA, "bee": BETA, "third": ("gamma", "out/gamma")}, ("ant", "alpha", "Velbrin-7.3-alpha.zip"), RIG),
    ("another build as the release", change(beta_release), None, {"ant": ALPHA, "bee": BETA},
     ("bee", "beta", "Velbrin-7.3-beta.zip"), RIG),
    ("the harness elsewhere", change(lambda p: preset(p, "rig").update(binaryDir="${sourceDir}/elsewhere/rig")),
     None, {"ant": ALPHA, "bee": BETA}, ("ant", "alpha", "Velbrin-7.3-alpha.zip"), ("rig", "elsewhere/rig")),
    ("a build type as a typed cache variable", change(lambda p: preset(p, "alpha")["cacheVariables"].update(
        CMAKE_BUILD_TYPE={"type": "STRING", "value": "MinSizeRel"})), None, {"ant": ALPHA, "bee": BETA},
     ("ant", "alpha", "Velbrin-7.3-alpha.zip"), RIG),
]

W = "CMakePresets.json: configure preset"
# name | the change | what both readers' message must hold.
REFUSED = [
    ("no disassembler", change(lambda p: velbrin(p, "alpha").pop("disassembler")),
     f"{W} alpha, vendor.velbrin.disassembler: missing"),
    ("a Windows build without its toolchain", change(lambda p: preset(p, "beta").pop("vendor")),
     f"{W} beta, vendor.velbrin.toolchain: missing, where its toolchainFile makes it a Windows build"),
    ("the toolchain under its old field name",
     change(lambda p: velbrin(p, "alpha").update(build=velbrin(p, "alpha").pop("toolchain"))),
     f"{W} alpha, vendor.velbrin.toolchain: missing"),
    ("two presets of one toolchain", change(lambda p: velbrin(p, "beta").update(toolchain="ant")),
     f"{W} beta, vendor.velbrin.toolchain: a second preset of toolchain ant"),
    ("a toolchain that is a role of the table", change(lambda p: velbrin(p, "alpha").update(toolchain="test")),
     f'{W} alpha, vendor.velbrin.toolchain: "test" is a role of the package table'),
    ("a toolchain not of its form", change(lambda p: velbrin(p, "alpha").update(toolchain="ANT")),
     f'{W} alpha, vendor.velbrin.toolchain: "ANT" is not lower case letters, digits and _'),
    ("an unknown release", change(lambda p: p["vendor"]["velbrin"].update(release="msvc")),
     'CMakePresets.json: vendor.velbrin.release: "msvc" is none of the Windows builds\' presets (alpha, beta)'),
    ("the release by its toolchain", change(lambda p: p["vendor"]["velbrin"].update(release="ant")),
     'CMakePresets.json: vendor.velbrin.release: "ant" is none of the Windows builds\' presets'),
    ("the harness as the release", change(lambda p: p["vendor"]["velbrin"].update(release="rig")),
     'CMakePresets.json: vendor.velbrin.release: "rig" is none of the Windows builds\' presets'),
    ("no release", change(lambda p: p.pop("vendor")), "CMakePresets.json: vendor.velbrin.release: missing"),
    ("no binaryDir", change(lambda p: preset(p, "alpha").pop("binaryDir")), f"{W} alpha, binaryDir: missing"),
    ("macros in binaryDir",
     change(lambda p: preset(p, "alpha").update(binaryDir="${sourceDir}/out/${presetName}${dollar}")),
     f"{W} alpha, binaryDir: the macro ${{presetName}} is not read here: ${{sourceDir}} is the one macro"),
    ("a macro of the environment", change(lambda p: preset(p, "alpha").update(binaryDir="$env{HOME}/alpha")),
     f"{W} alpha, binaryDir: the macro $env{{HOME}} is not read here"),
    ("a folder outside the tree", change(lambda p: preset(p, "alpha").update(binaryDir="${sourceParentDir}/alpha")),
     f"{W} alpha, binaryDir: the macro ${{sourceParentDir}} is not read here"),
    ("a relative folder outside the tree",
     change(lambda p: preset(p, "alpha").update(binaryDir="${sourceDir}/../alpha")),
     "is not a folder inside the source tree"),
    ("the tree itself", change(lambda p: preset(p, "alpha").update(binaryDir="${sourceDir}")),
     "is not a folder inside the source tree"),
    ("a macro in a toolchain file", change(lambda p: preset(p, "alpha").update(
        toolchainFile="${fileDir}/cmake/ant.cmake")), f"{W} alpha, toolchainFile: the macro ${{fileDir}}"),
    ("inherited fields", change(lambda p: preset(p, "alpha").update(inherits="native")), f"{W} alpha, inherits:"),
    ("no build type", change(lambda p: preset(p, "beta")["cacheVariables"].pop("CMAKE_BUILD_TYPE")),
     f"{W} beta, cacheVariables.CMAKE_BUILD_TYPE: missing"),
    ("no such toolchain file",
     change(lambda p: preset(p, "alpha").update(toolchainFile="${sourceDir}/cmake/none.cmake")),
     f"{W} alpha, toolchainFile: no file"),
    ("a disassembler that is no string", change(lambda p: velbrin(p, "alpha").update(disassembler=["objdump"])),
     f"{W} alpha, vendor.velbrin.disassembler: a JSON array, where a string belongs"),
    ("a line break in a folder", change(lambda p: preset(p, "alpha").update(binaryDir="out/alpha\nVELBRIN_x=y")),
     f"{W} alpha, binaryDir: a line break or tab"),
    ("the harness builds no harness", change(lambda p: preset(p, "rig")["cacheVariables"].pop("VELBRIN_HARNESS")),
     f"{W} rig, cacheVariables.VELBRIN_HARNESS: missing, where the harness preset builds the harness: ON"),
    ("the harness set OFF", change(lambda p: preset(p, "rig")["cacheVariables"].update(VELBRIN_HARNESS="OFF")),
     f'{W} rig, cacheVariables.VELBRIN_HARNESS: "OFF", where the harness preset builds the harness: ON'),
    ("the release builds the driver", change(lambda p: preset(p, "alpha")["cacheVariables"].update(
        VELBRIN_E2E_DRIVER="ON")), f"{W} alpha, cacheVariables.VELBRIN_E2E_DRIVER: not read"),
    ("a build that builds the session's program", change(lambda p: preset(p, "beta")["cacheVariables"].update(
        VELBRIN_SESSION_TOOL="ON")), f"{W} beta, cacheVariables.VELBRIN_SESSION_TOOL: not read"),
    ("the harness option on a Windows build", change(lambda p: preset(p, "alpha")["cacheVariables"].update(
        VELBRIN_HARNESS="ON")), f"{W} alpha, cacheVariables.VELBRIN_HARNESS: set on a preset that is not the harness"),
    ("no harness preset", change(no_harness),
     "CMakePresets.json: configurePresets: none has vendor.velbrin.harness true"),
    ("two harness presets", change(second_harness),
     f"{W} rig2, vendor.velbrin.harness: a second harness preset, besides rig"),
    ("a harness that is not true", change(lambda p: velbrin(p, "rig").update(harness="yes")),
     f"{W} rig, vendor.velbrin.harness: a JSON string, where true belongs"),
    ("the harness as a Windows build", change(lambda p: velbrin(p, "rig").update(toolchain="ant2")),
     f"{W} rig, vendor.velbrin.toolchain: the harness preset is no Windows build of the program"),
    ("no Windows build", change(no_windows_build),
     "CMakePresets.json: configurePresets: none names vendor.velbrin.toolchain: no Windows build"),
    ("no build preset of a build", change(lambda p: p["buildPresets"].remove(preset(p, "beta", "buildPresets"))),
     f"{W} beta, name: no build preset beta of it"),
    ("no build preset of the harness", change(lambda p: p["buildPresets"].remove(preset(p, "rig", "buildPresets"))),
     f"{W} rig, name: no build preset rig of it"),
    ("a build preset of another configure preset", change(lambda p: preset(p, "beta", "buildPresets").update(
        configurePreset="alpha")), f"{W} beta, name: no build preset beta of it"),
    # The release command makes the zip: a package preset is of the older form.
    ("a package preset of the release", change(lambda p: packaged(p)),
     "CMakePresets.json: packagePresets: the release command makes the zip"),
    ("a package of another build", change(lambda p: packaged(p, configurePreset="beta")),
     "CMakePresets.json: packagePresets: the release command makes the zip"),
    ("the release's package preset of another name", change(lambda p: packaged(p, name="zip")),
     "CMakePresets.json: packagePresets: the release command makes the zip"),
    ("another build as the release, packaged under the old preset's name",
     change(lambda p: beta_release(p) or packaged(p, configurePreset="beta")),
     "CMakePresets.json: packagePresets: the release command makes the zip"),
]


def reader_folder(base, name):
    """An empty folder for the readers: the CMake reader and its project,
    and the package itself, so that a module that reads facts of its own
    top (machinery.record) reads this folder's."""
    folder = os.path.join(str(base), re.sub(r"[^A-Za-z0-9]+", "-", name).strip("-"))
    os.makedirs(os.path.join(folder, "cmake"))
    shutil.copy(os.path.join(TOP, "cmake", "facts.cmake"), os.path.join(folder, "cmake", "facts.cmake"))
    os.symlink(os.path.join(TOP, "machinery"), os.path.join(folder, "machinery"))
    with open(os.path.join(folder, "CMakeLists.txt"), "w") as f:
        f.write(READER_PROJECT)
    return folder


def folder_of(base, name, edit=None, text=None, files=None):
    """A folder for the readers with the fixture's files: its presets
    changed by EDIT (or TEXT), the other files by FILES."""
    folder = reader_folder(base, name)
    write_json(os.path.join(folder, "project.json"), FIXTURE_PROJECT)
    for toolchain_file in ("ant.cmake", "bee.cmake"):
        with open(os.path.join(folder, "cmake", toolchain_file), "w") as f:
            f.write(FIXTURE_TOOLCHAIN)
    with open(os.path.join(folder, "CMakePresets.json"), "w") as f:
        f.write(text if text is not None else
                json.dumps((edit or change(lambda p: None))(copy.deepcopy(FIXTURE_PRESETS)), indent=2))
    if files:
        files(folder)
    return folder


def project_folder(base):
    """A folder for the readers with the project's own presets and
    project.json, and the toolchain files its presets name."""
    folder = reader_folder(base, "the project's own")
    with open(os.path.join(TOP, "CMakePresets.json")) as f:
        named = {p["toolchainFile"].replace("${sourceDir}/", "") for p in json.load(f)["configurePresets"]
                 if "toolchainFile" in p}
    for path in ["CMakePresets.json", "project.json", *sorted(named)]:
        os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
        shutil.copy(os.path.join(TOP, path), os.path.join(folder, path))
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


def test_the_readers_agree_on_the_projects_presets(tmp_path):
    """Both readers give every field of the project's own CMakePresets.json alike."""
    folder = project_folder(tmp_path)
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
    assert facts.package_of(HARNESS_COMPILER, top=folder) in needed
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
    """Another Windows build than the project's release preset as the
    release, the file's vendor field alone changed: its preset configures
    and builds Velbrin alone, and the image tests of the release
    (registered by the host build of the copy) pass for it. The zip that
    the release command makes of it is the release's tests'."""
    tree = str(tmp_path / "tree")
    copy_tree(tree)
    ours = facts.presets()
    other = next(b for b in ours.builds if b.preset != ours.release.preset)
    with open(os.path.join(TOP, "CMakePresets.json")) as f:
        presets = json.load(f)
    presets["vendor"]["velbrin"]["release"] = other.preset
    write_json(os.path.join(tree, "CMakePresets.json"), presets)
    release = facts.presets(tree).release
    assert (release.toolchain, release.preset, facts.zip_name(tree)) == (
        other.toolchain, other.preset, f"Velbrin-{facts.version(tree)}-{other.preset}.zip")
    environment = dict(os.environ, VELBRIN_CROSS_RELEASE_TESTS="OFF")
    for step in (["cmake", "--preset", other.preset], ["cmake", "--build", "--preset", other.preset],
                 ["cmake", "--preset", "host"]):
        done = run(step, tree, environment)
        assert done.returncode == 0, f"{' '.join(step)}:\n" + (done.stdout + done.stderr)[-3000:]
    assert os.path.isfile(release.program)
    for harness_program in ("tests/e2e/velbrin_e2e.exe", "tools/session/velbrin_session.exe"):
        assert not os.path.exists(os.path.join(release.folder, harness_program)), \
            f"the release preset builds {harness_program}, the harness's"

    junit = str(tmp_path / "image.xml")
    ran = run(["ctest", "--test-dir", os.path.join(tree, "build", "host"), "-L", "^image$", "-L",
               f"^{other.toolchain}$", "--output-on-failure", "--output-junit", junit], tree, environment)
    cases = {c.get("name"): c.get("status") for c in ElementTree.parse(junit).getroot().iter("testcase")}
    passed = {f"image_{other.toolchain}": "run", f"image_reproducible_{other.toolchain}": "run",
              "image_checks_catch_weak_images": "run"}
    assert cases == passed, ran.stdout[-6000:]
