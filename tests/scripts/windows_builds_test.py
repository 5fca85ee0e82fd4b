"""The Windows builds as CMakePresets.json describes them, read by both
readers: CMake's (cmake/windows_builds.cmake, the code every configure runs,
here run as a script) and the scripts' (scripts/windows_builds.sh, through
jq). Each case changes the presets of a copy of the files they read: the
presets as they are and the macros CMake expands must give both the same
builds and folders; a preset the project cannot read must stop each reader
that reads the field, with a message naming the preset and the field.

    /usr/bin/python3 windows_builds_test.py SOURCE WORK
"""
import copy
import json
import os
import shutil
import subprocess
import sys


def preset(presets, name, kind="configurePresets"):
    return next(p for p in presets[kind] if p["name"] == name)


def change(edit):
    def changed(presets):
        edit(presets)
        return presets
    return changed


def velbrin(presets, name):
    return preset(presets, name)["vendor"]["velbrin"]


# name | the change | the folders both must give, or the message each must
# stop with (None: that reader does not read the field, and goes on).
READABLE = [
    ("as they are", change(lambda p: None), {"gcc": "build/win32", "clang": "build/win32-clang"}),
    ("macros", change(lambda p: preset(p, "win32").update(binaryDir="${sourceDir}/out/${presetName}${dollar}")),
     {"gcc": "out/win32$", "clang": "build/win32-clang"}),
    ("relative binaryDir, from the source", change(lambda p: preset(p, "win32").update(binaryDir="out/gcc")),
     {"gcc": "out/gcc", "clang": "build/win32-clang"}),
    ("the other build is the release", change(lambda p: p["vendor"]["velbrin"].update(release="clang")
                                              or preset(p, "win32-clang")["cacheVariables"].update(VELBRIN_E2E_DRIVER="ON")
                                              or preset(p, "win32", "packagePresets").update(configurePreset="win32-clang")),
     {"gcc": "build/win32", "clang": "build/win32-clang"}),
]
BROKEN = [
    ("no disassembler", change(lambda p: velbrin(p, "win32").pop("disassembler")),
     "configure preset win32, vendor.velbrin.disassembler: missing", None),
    ("a Windows build without its name", change(lambda p: preset(p, "win32-clang").pop("vendor")),
     "configure preset win32-clang, vendor.velbrin.build: missing",
     "configure preset win32-clang, vendor.velbrin.build: missing"),
    ("two presets of one build", change(lambda p: velbrin(p, "win32-clang").update(build="gcc")),
     "configure preset win32-clang, vendor.velbrin.build: a second preset of build gcc",
     "configure preset win32-clang, vendor.velbrin.build: a second preset of build gcc"),
    ("an unknown release", change(lambda p: p["vendor"]["velbrin"].update(release="msvc")),
     'vendor.velbrin.release: "msvc" is none of the builds', 'vendor.velbrin.release: "msvc" is none of the builds'),
    ("no release", change(lambda p: p.pop("vendor")),
     "vendor.velbrin.release: missing", "vendor.velbrin.release: missing"),
    ("no binaryDir", change(lambda p: preset(p, "win32").pop("binaryDir")),
     "configure preset win32, binaryDir: missing", "configure preset win32, binaryDir: missing"),
    ("a macro of the environment", change(lambda p: preset(p, "win32").update(binaryDir="$env{HOME}/win32")),
     "configure preset win32, binaryDir: the macro $env{HOME} is not read here",
     "configure preset win32, binaryDir: the macro $env{HOME} is not read here"),
    ("a folder outside the tree", change(lambda p: preset(p, "win32").update(binaryDir="${sourceParentDir}/win32")),
     "configure preset win32, binaryDir:", "configure preset win32, binaryDir:"),
    ("the tree itself", change(lambda p: preset(p, "win32").update(binaryDir="${sourceDir}")),
     "configure preset win32, binaryDir:", "configure preset win32, binaryDir:"),
    ("inherited fields", change(lambda p: preset(p, "win32").update(inherits="host")),
     "configure preset win32, inherits:", "configure preset win32, inherits:"),
    ("no build type", change(lambda p: preset(p, "win32-clang")["cacheVariables"].pop("CMAKE_BUILD_TYPE")),
     "configure preset win32-clang, cacheVariables.CMAKE_BUILD_TYPE: missing", None),
    ("no such toolchain file", change(lambda p: preset(p, "win32").update(toolchainFile="${sourceDir}/cmake/none.cmake")),
     "configure preset win32, toolchainFile: no file", None),
    ("a disassembler that is no string", change(lambda p: velbrin(p, "win32").update(disassembler=["objdump"])),
     "configure preset win32, vendor.velbrin.disassembler: a JSON array", None),
    ("the release builds no driver", change(lambda p: preset(p, "win32")["cacheVariables"].pop("VELBRIN_E2E_DRIVER")),
     "configure preset win32, cacheVariables.VELBRIN_E2E_DRIVER:", None),
    ("no build preset of a build", change(lambda p: p["buildPresets"].remove(preset(p, "win32-clang", "buildPresets"))),
     "configure preset win32-clang, name: no build preset win32-clang", None),
    ("a package of another build", change(lambda p: preset(p, "win32", "packagePresets").update(
        configurePreset="win32-clang")),
     'package preset win32, configurePreset: "win32-clang"', None),
]
FILES = ["cmake/windows_builds.cmake", "cmake/mingw-w64-i686.cmake", "cmake/clang-i686.cmake",
         "scripts/windows_builds.sh", "scripts/windows_builds.jq", "scripts/deps.sh"]


def read_with_cmake(tree):
    run = subprocess.run(["cmake", "-P", "cmake/windows_builds.cmake"], cwd=tree, capture_output=True, text=True)
    values = dict(line.split("=", 1) for line in run.stderr.splitlines() if run.returncode == 0 and "=" in line)
    folders = {build: values[f"VELBRIN_{build}_FOLDER"] for build in values.get("VELBRIN_WINDOWS_BUILDS", "").split(";")
               if build}
    return run.returncode, folders, run.stderr


def read_with_bash(tree):
    run = subprocess.run(["bash", "-c", 'source scripts/windows_builds.sh && for b in "${VELBRIN_WINDOWS_BUILDS[@]}"; '
                          'do printf "%s=%s\\n" "$b" "${VELBRIN_BUILD_FOLDER[$b]}"; done'],
                         cwd=tree, capture_output=True, text=True)
    folders = dict(line.split("=", 1) for line in run.stdout.splitlines()) if run.returncode == 0 else {}
    return run.returncode, folders, run.stderr


def main():
    source, work = sys.argv[1:3]
    with open(os.path.join(source, "CMakePresets.json")) as f:
        pristine = json.load(f)
    failures = []

    def case(name, edit, text=None):
        tree = os.path.join(work, name.replace(" ", "-"))
        shutil.rmtree(tree, ignore_errors=True)
        for path in FILES:
            os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
            shutil.copy(os.path.join(source, path), os.path.join(tree, path))
        with open(os.path.join(tree, "CMakePresets.json"), "w") as f:
            f.write(text if text is not None else json.dumps(edit(copy.deepcopy(pristine)), indent=2))
        return read_with_cmake(tree), read_with_bash(tree)

    def report(name, holds, detail):
        print(("ok   " if holds else "FAIL ") + name + ("" if holds else f": {detail}"))
        if not holds:
            failures.append(name)

    for name, edit, folders in READABLE:
        (cmake_status, cmake_folders, cmake_err), (bash_status, bash_folders, bash_err) = case(name, edit)
        report(f"{name}: CMake reads them", cmake_status == 0 and cmake_folders == folders,
               f"exit {cmake_status}, {cmake_folders}\n{cmake_err}")
        report(f"{name}: the scripts read them", bash_status == 0 and bash_folders == folders,
               f"exit {bash_status}, {bash_folders}\n{bash_err}")
    for name, edit, cmake_message, bash_message in BROKEN:
        (cmake_status, _, cmake_err), (bash_status, _, bash_err) = case(name, edit)
        report(f"{name}: CMake stops", cmake_status != 0 and cmake_message in " ".join(cmake_err.split()),
               f"exit {cmake_status}, want a message with \"{cmake_message}\":\n{cmake_err}")
        if bash_message is None:
            report(f"{name}: the scripts, which do not read it, go on", bash_status == 0, bash_err)
        else:
            report(f"{name}: the scripts stop", bash_status == 2 and bash_message in bash_err,
                   f"exit {bash_status}, want a message with \"{bash_message}\":\n{bash_err}")
    (cmake_status, _, cmake_err), (bash_status, _, bash_err) = case("not JSON", lambda p: p, '{"configurePresets": [')
    report("not JSON: CMake stops", cmake_status != 0 and "CMakePresets.json" in cmake_err, cmake_err)
    report("not JSON: the scripts stop", bash_status == 2 and "is not JSON that jq reads" in bash_err, bash_err)

    if failures:
        print(f"{len(failures)} failed: {', '.join(failures)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
