"""The recipes of docs/layout.md for the Windows builds, each followed in a
copy of the tree, and what the project then makes of it: the builds as the
one reader of the presets gives them (cmake/windows_builds.cmake, which
scripts/windows_builds.sh asks), the packages of their roles
(scripts/deps.sh, and the record's, release.record) and the release zip's
name; one recipe, another build as the release, is carried out for real:
that build's preset configured with the e2e driver and the session's
program, built whole and packed, its zip named after it and its README.txt
naming that zip. Then the presets the reader refuses, each stopping it and
the scripts with a message naming the preset and the field.

    /usr/bin/python3 windows_builds_test.py SOURCE WORK
"""
import copy
import json
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from checklist import check, exit_status  # noqa: E402


def preset(presets, name, kind="configurePresets"):
    return next(p for p in presets[kind] if p["name"] == name)


def velbrin(presets, name):
    return preset(presets, name)["vendor"]["velbrin"]


def change(edit):
    def changed(presets):
        edit(presets)
        return presets
    return changed


def with_roles(tree, rows):
    """scripts/deps.sh of TREE with the roles of ROWS ({tool: roles}) set."""
    path = os.path.join(tree, "scripts", "deps.sh")
    with open(path) as f:
        text = f.read()
    for tool, roles in rows.items():
        text, count = re.subn(rf"(?m)^({re.escape(tool)} +\S+ +\S+ +)\S+$", lambda m: m.group(1) + roles, text)
        if count != 1:
            raise RuntimeError(f"scripts/deps.sh has no row of {tool}")
    with open(path, "w") as f:
        f.write(text)


def third_build(presets):
    """A Windows build "third", on its own copy of the MinGW-w64 toolchain."""
    presets["configurePresets"].append({
        "name": "win32-third", "binaryDir": "${sourceDir}/build/win32-third",
        "toolchainFile": "${sourceDir}/cmake/third-i686.cmake", "cacheVariables": {"CMAKE_BUILD_TYPE": "MinSizeRel"},
        "vendor": {"velbrin": {"build": "third", "disassembler": "i686-w64-mingw32-objdump"}}})
    presets["buildPresets"].append({"name": "win32-third", "configurePreset": "win32-third"})


def third_build_files(tree):
    shutil.copy(os.path.join(tree, "cmake", "mingw-w64-i686.cmake"), os.path.join(tree, "cmake", "third-i686.cmake"))
    with_roles(tree, {"i686-w64-mingw32-g++": "gcc,clang,third", "i686-w64-mingw32-objdump": "gcc,third"})


def clang_release(presets):
    """win32-clang as the release: the file's vendor map, the driver and the
    session's program on its preset, and the package preset of its name."""
    presets["vendor"]["velbrin"]["release"] = "clang"
    preset(presets, "win32-clang")["cacheVariables"].update(VELBRIN_E2E_DRIVER="ON", VELBRIN_SESSION_TOOL="ON")
    preset(presets, "win32", "packagePresets").update(name="win32-clang", configurePreset="win32-clang",
                                                       displayName="Release zip of the win32-clang build")


# name | the change of the presets | the change of the other files | the
# builds and their folders | the release build, its preset and its zip.
RECIPES = [
    ("as they are", change(lambda p: None), None, {"gcc": "build/win32", "clang": "build/win32-clang"},
     ("gcc", "win32", "Velbrin-1.0-win32.zip")),
    ("macros in binaryDir", change(lambda p: preset(p, "win32").update(binaryDir="${sourceDir}/out/${presetName}${dollar}")),
     None, {"gcc": "out/win32$", "clang": "build/win32-clang"}, ("gcc", "win32", "Velbrin-1.0-win32.zip")),
    ("a relative binaryDir, from the top", change(lambda p: preset(p, "win32").update(binaryDir="out/gcc")), None,
     {"gcc": "out/gcc", "clang": "build/win32-clang"}, ("gcc", "win32", "Velbrin-1.0-win32.zip")),
    ("a third Windows build", change(third_build), third_build_files,
     {"gcc": "build/win32", "clang": "build/win32-clang", "third": "build/win32-third"},
     ("gcc", "win32", "Velbrin-1.0-win32.zip")),
    ("win32-clang as the release", change(clang_release), None,
     {"gcc": "build/win32", "clang": "build/win32-clang"}, ("clang", "win32-clang", "Velbrin-1.0-win32-clang.zip")),
]

# name | the change | what the reader's message must hold.
REFUSED = [
    ("no disassembler", change(lambda p: velbrin(p, "win32").pop("disassembler")),
     "configure preset win32, vendor.velbrin.disassembler: missing"),
    ("a Windows build without its name", change(lambda p: preset(p, "win32-clang").pop("vendor")),
     "configure preset win32-clang, vendor.velbrin.build: missing"),
    ("two presets of one build", change(lambda p: velbrin(p, "win32-clang").update(build="gcc")),
     "configure preset win32-clang, vendor.velbrin.build: a second preset of build gcc"),
    ("an unknown release", change(lambda p: p["vendor"]["velbrin"].update(release="msvc")),
     'vendor.velbrin.release: "msvc" is none of the builds'),
    ("no release", change(lambda p: p.pop("vendor")), "vendor.velbrin.release: missing"),
    ("no binaryDir", change(lambda p: preset(p, "win32").pop("binaryDir")), "configure preset win32, binaryDir: missing"),
    ("a macro of the environment", change(lambda p: preset(p, "win32").update(binaryDir="$env{HOME}/win32")),
     "configure preset win32, binaryDir: the macro $env{HOME} is not read here"),
    ("a folder outside the tree", change(lambda p: preset(p, "win32").update(binaryDir="${sourceParentDir}/win32")),
     "configure preset win32, binaryDir:"),
    ("the tree itself", change(lambda p: preset(p, "win32").update(binaryDir="${sourceDir}")),
     "configure preset win32, binaryDir:"),
    ("inherited fields", change(lambda p: preset(p, "win32").update(inherits="host")), "configure preset win32, inherits:"),
    ("no build type", change(lambda p: preset(p, "win32-clang")["cacheVariables"].pop("CMAKE_BUILD_TYPE")),
     "configure preset win32-clang, cacheVariables.CMAKE_BUILD_TYPE: missing"),
    ("no such toolchain file", change(lambda p: preset(p, "win32").update(toolchainFile="${sourceDir}/cmake/none.cmake")),
     "configure preset win32, toolchainFile: no file"),
    ("a disassembler that is no string", change(lambda p: velbrin(p, "win32").update(disassembler=["objdump"])),
     "configure preset win32, vendor.velbrin.disassembler: a JSON array"),
    ("a line break in a folder", change(lambda p: preset(p, "win32").update(binaryDir="build/win32\nVELBRIN_x=y")),
     "configure preset win32, binaryDir: a line break or tab"),
    ("the release builds no driver", change(lambda p: preset(p, "win32")["cacheVariables"].pop("VELBRIN_E2E_DRIVER")),
     "configure preset win32, cacheVariables.VELBRIN_E2E_DRIVER:"),
    ("no build preset of a build", change(lambda p: p["buildPresets"].remove(preset(p, "win32-clang", "buildPresets"))),
     "configure preset win32-clang, name: no build preset win32-clang"),
    ("a package of another build", change(lambda p: preset(p, "win32", "packagePresets").update(
        configurePreset="win32-clang")), 'package preset win32, configurePreset: "win32-clang"'),
    ("no package preset", change(lambda p: p.pop("packagePresets")),
     "configure preset win32, name: no package preset win32 of it"),
    ("the release's package preset of another name", change(lambda p: preset(p, "win32", "packagePresets").update(
        name="zip")), "configure preset win32, name: no package preset win32 of it"),
    ("another build as the release, packaged under the old preset's name",
     change(lambda p: clang_release(p) or preset(p, "win32-clang", "packagePresets").update(name="win32")),
     "configure preset win32-clang, name: no package preset win32-clang of it"),
]


def run(command, cwd, env=None):
    return subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env)


def copy_tree(source, tree):
    """The tree's files, its build folders and git's left out."""
    shutil.rmtree(tree, ignore_errors=True)
    shutil.copytree(source, tree, symlinks=True, ignore=lambda folder, names: [
        n for n in names if os.path.samefile(folder, source) and n in ("build", ".git")])


def read_with_cmake(tree):
    said = run(["cmake", "-P", "cmake/windows_builds.cmake"], tree)
    values = dict(line.split("=", 1) for line in said.stderr.splitlines() if said.returncode == 0 and "=" in line)
    return said.returncode, values, said.stderr


def read_with_scripts(tree, env=None):
    said = run(["bash", "-c", 'source scripts/windows_builds.sh && for b in "${VELBRIN_WINDOWS_BUILDS[@]}"; '
                'do printf "%s=%s=%s\\n" "$b" "${VELBRIN_BUILD_PRESET[$b]}" "${VELBRIN_BUILD_FOLDER[$b]}"; done; '
                'printf "release=%s=%s=%s\\n" "$VELBRIN_RELEASE_BUILD" "$VELBRIN_RELEASE_PRESET" '
                '"$VELBRIN_RELEASE_FOLDER"'], tree, env)
    lines = [line.split("=") for line in said.stdout.splitlines()] if said.returncode == 0 else []
    return said.returncode, {line[0]: tuple(line[1:]) for line in lines}, said.stderr


def packages(tree, *roles):
    return run(["bash", "scripts/deps.sh", "packages", *roles], tree).stdout.split()


def record_packages(tree, build):
    """release.record's packages of BUILD, run from TREE."""
    said = run([sys.executable, "-c", "import sys; from machinery import record; "
                "print(' '.join(record.build_packages(sys.argv[1])))", build], tree,
               dict(os.environ, PYTHONPATH=tree))
    return said.stdout.split() if said.returncode == 0 else said.stderr


def follow(tree, name, folders, release):
    build, release_preset, zip_name = release
    status, values, err = read_with_cmake(tree)
    cmake_folders = {b: values.get(f"VELBRIN_{b}_FOLDER") for b in values.get("VELBRIN_WINDOWS_BUILDS", "").split(";")
                     if b}
    check(status == 0 and cmake_folders == folders, f"{name}: the reader gives the builds and their folders",
          f"exit {status}, {cmake_folders}\n{err}")
    got = tuple(values.get(f"VELBRIN_RELEASE_{k}") for k in ("BUILD", "PRESET", "ZIP"))
    check(got == (build, release_preset, "build/" + zip_name),
          f"{name}: the reader gives the release build {build}, its preset {release_preset} and its zip "
          f"build/{zip_name}", str(got))
    status, builds, err = read_with_scripts(tree)
    want = {b: (values.get(f"VELBRIN_{b}_PRESET"), f) for b, f in folders.items()}
    want["release"] = (build, release_preset, folders[build])
    check(status == 0 and builds == want, f"{name}: the scripts' windows_builds.sh gives the same",
          f"exit {status}, {builds}, want {want}\n{err}")
    windows = packages(tree, "windows")
    for each in folders:
        own = packages(tree, each)
        both = packages(tree, "windows", each)
        check(sorted(both) == sorted(set(windows) | set(own)) and len(set(both)) == len(both) and own,
              f"{name}: the packages of the {each} build are those of every Windows build and its own, each once",
              f"{both}")
        check(set(own) <= set(packages(tree, "windows", "builds")),
              f"{name}: the scripts install the {each} build's packages")
    check(record_packages(tree, build) == packages(tree, "windows", build),
          f"{name}: the record lists the packages of the release build, {build}", str(record_packages(tree, build)))


def carried_out(tree, name, build, release_preset, zip_name):
    """The release preset configured, built whole (the driver and the
    session's program too) and packed, in TREE."""
    started = time.monotonic()
    for step in (["cmake", "--preset", release_preset], ["cmake", "--build", "--preset", release_preset],
                 ["cpack", "--preset", release_preset]):
        done = run(step, tree)
        check(done.returncode == 0, f"{name}: {' '.join(step)} succeeds", (done.stdout + done.stderr)[-3000:])
        if done.returncode != 0:
            return
    folder = read_with_cmake(tree)[1][f"VELBRIN_{build}_FOLDER"]
    for made in ("tests/e2e/velbrin_e2e.exe", "tools/session/velbrin_session.exe"):
        check(os.path.isfile(os.path.join(tree, folder, made)), f"{name}: the {release_preset} build makes {made}")
    zips = sorted(n for n in os.listdir(os.path.join(tree, "build")) if n.endswith(".zip"))
    check(zips == [zip_name], f"{name}: cpack --preset {release_preset} makes {zip_name}, and no other zip",
          ", ".join(zips))
    if zips != [zip_name]:
        return
    with zipfile.ZipFile(os.path.join(tree, "build", zip_name)) as z:
        files = {n: z.read(n) for n in z.namelist()}
    with open(os.path.join(tree, folder, "Velbrin.exe"), "rb") as f:
        check(files.get("Velbrin.exe") == f.read(), f"{name}: the zip's Velbrin.exe is the {build} build's")
    readme = files.get("README.txt", b"").decode("utf-8-sig")
    check(readme.count(f"verify-release.sh {zip_name}\r\n") == 2,
          f"{name}: README.txt names {zip_name} in its check's command, in French and English")
    record = files.get("Velbrin.buildinfo", b"").decode("ascii", "replace")
    recorded = set(re.findall(r"(?m)^ ([a-z0-9][a-z0-9+.-]+) \(= ", record))
    wanted = set(packages(tree, "windows", build))
    check(wanted <= recorded, f"{name}: Velbrin.buildinfo records the packages of the {build} build",
          f"missing {sorted(wanted - recorded)}")
    print(f"     configured, built and packed in {time.monotonic() - started:.1f} s")


def main():
    source, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with open(os.path.join(source, "CMakePresets.json")) as f:
        pristine = json.load(f)

    def tree_of(name, edit=None, text=None, files=None):
        tree = os.path.join(work, re.sub(r"[^A-Za-z0-9]+", "-", name).strip("-"))
        copy_tree(source, tree)
        with open(os.path.join(tree, "CMakePresets.json"), "w") as f:
            f.write(text if text is not None else json.dumps(edit(copy.deepcopy(pristine)), indent=2))
        if files:
            files(tree)
        return tree

    for name, edit, files, folders, release in RECIPES:
        tree = tree_of(name, edit, files=files)
        follow(tree, name, folders, release)
        if release[0] != "gcc":
            carried_out(tree, name, *release)

    for name, edit, message in REFUSED:
        tree = tree_of(name, edit)
        status, _, err = read_with_cmake(tree)
        check(status != 0 and message in " ".join(err.split()),
              f"{name}: the reader stops, naming the preset and the field",
              f"exit {status}, want \"{message}\":\n{err}")
        status, _, err = read_with_scripts(tree)
        check(status == 2 and message in " ".join(err.split()),
              f"{name}: the scripts stop with status 2 and the reader's message", f"exit {status}:\n{err}")

    tree = tree_of("not JSON", text='{"configurePresets": [')
    status, _, err = read_with_cmake(tree)
    check(status != 0 and "CMakePresets.json" in err, "not JSON: the reader stops", err)
    status, _, err = read_with_scripts(tree)
    check(status == 2 and "CMakePresets.json" in err, "not JSON: the scripts stop with status 2", err)

    # Without cmake, the scripts say how to install it.
    tools = os.path.join(work, "no-cmake-bin")
    os.makedirs(tools, exist_ok=True)
    for name in ("bash", "dirname"):
        if not os.path.lexists(os.path.join(tools, name)):
            os.symlink(shutil.which(name), os.path.join(tools, name))
    status, _, err = read_with_scripts(tree_of("no cmake", change(lambda p: None)), dict(os.environ, PATH=tools))
    check(status == 2 and "cmake is not installed" in err and "apt-get install cmake" in err,
          "no cmake: the scripts stop with status 2, naming its package", f"exit {status}: {err}")

    return exit_status()


if __name__ == "__main__":
    sys.exit(main())
