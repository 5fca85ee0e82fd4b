"""Proof that the image checks have teeth: copies of the program, each
linked with one hardening option of cmake/win32_program.cmake undone, and
the good image with its code made writable, must each fail check_image.py
on that weakness's fact; the unchanged copy must pass, so that each failure
is its weakness's. The copy is configured once, with the toolchain file and
CMAKE_BUILD_TYPE of the build's preset: a changed option only relinks.
"""
import json
import os
import shutil
import subprocess
import sys

import pefile
import pytest

from machinery import facts

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_image.py")

# The program alone, as tests/program_copy.cmake copies it.
PROGRAM = ("CMakeLists.txt", "CMakePresets.json", "project.json", "cmake", "src", "res")
OPTIONS = "cmake/win32_program.cmake"

# One name per weakness | the text of cmake/win32_program.cmake to edit and
# what replaces it, by the compiler's CMake id ("*" for any) | the fact that
# must then fail. GNU ld can drop the relocations of an image that keeps
# DYNAMIC_BASE; LLD has no such option, and drops them only for a fixed base.
WEAKNESSES = [
    ("no-dynamicbase", {"*": ("-Wl,--dynamicbase", "-Wl,--disable-dynamicbase")}, "DllCharacteristics DYNAMIC_BASE"),
    ("no-nxcompat", {"*": ("-Wl,--nxcompat", "-Wl,--disable-nxcompat")}, "DllCharacteristics NX_COMPAT"),
    ("seh-allowed", {"*": ("-Wl,--nxcompat -Wl,--no-seh", "-Wl,--nxcompat")}, "DllCharacteristics NO_SEH"),
    ("no-reloc-section", {"GNU": ("-Wl,--tsaware", "-Wl,--tsaware -Wl,--disable-reloc-section"),
                          "Clang": ("-Wl,--dynamicbase", "-Wl,--Xlink=-fixed")}, "base relocation directory"),
]


def run(command, **options):
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, **options)


class Copy:
    """A copy of the program in WORK, configured in WORK/build."""

    def __init__(self, work, build, objdump):
        self.work, self.objdump = work, objdump
        self.source, self.build_folder = os.path.join(work, "source"), os.path.join(work, "build")
        os.makedirs(self.source)
        for name in PROGRAM:
            path = os.path.join(facts.TOP, name)
            if os.path.isdir(path):
                shutil.copytree(path, os.path.join(self.source, name))
            else:
                shutil.copy(path, self.source)
        self.options = os.path.join(self.source, OPTIONS)
        with open(self.options) as f:
            self.pristine = f.read()
        # The compiler's id, from CMake's file API.
        query = os.path.join(self.build_folder, ".cmake", "api", "v1", "query")
        os.makedirs(query)
        open(os.path.join(query, "toolchains-v1"), "w").close()
        toolchain_file = os.path.join(self.source, os.path.relpath(build.toolchain_file, facts.TOP))
        configured = run(["cmake", "-S", self.source, "-B", self.build_folder, "--toolchain", toolchain_file,
                          f"-DCMAKE_BUILD_TYPE={build.build_type}"])
        if configured.returncode != 0:
            pytest.fail("the copy of the program did not configure:\n" + configured.stderr)
        self.compiler_id = self._compiler_id()

    def _compiler_id(self):
        reply = os.path.join(self.build_folder, ".cmake", "api", "v1", "reply")
        index = max(n for n in os.listdir(reply) if n.startswith("index-"))
        with open(os.path.join(reply, index)) as f:
            objects = json.load(f)["objects"]
        with open(os.path.join(reply, next(o["jsonFile"] for o in objects if o["kind"] == "toolchains"))) as f:
            toolchains = json.load(f)["toolchains"]
        return next(t["compiler"]["id"] for t in toolchains if t["language"] == "CXX")

    def build(self, name, text):
        """The copy linked with TEXT as its win32_program.cmake, its
        Velbrin.exe and Velbrin.map put in WORK/NAME."""
        with open(self.options, "w") as f:
            f.write(text)
        program = os.path.join(self.build_folder, "Velbrin.exe")
        if os.path.exists(program):
            os.remove(program)
        built = run(["cmake", "--build", self.build_folder, "-j8"])
        if built.returncode != 0:
            pytest.fail(f"the {name} copy did not build:\n" + (built.stdout + built.stderr)[-3000:])
        os.makedirs(os.path.join(self.work, name))
        for made in ("Velbrin.exe", "Velbrin.map"):
            shutil.copy(os.path.join(self.build_folder, made), os.path.join(self.work, name))

    def check(self, name):
        """check_image.py's run on WORK/NAME."""
        folder = os.path.join(self.work, name)
        return run([sys.executable, CHECKER, os.path.join(folder, "Velbrin.exe"), os.path.join(folder, "Velbrin.map"),
                    os.path.join(self.source, "res", "resource.h"), self.objdump])


@pytest.fixture(scope="module")
def copy(build, objdump, tmp_path_factory):
    made = Copy(str(tmp_path_factory.mktemp("weak-images")), build, objdump)
    made.build("good", made.pristine)
    made.good = made.check("good")
    return made


def expect_caught(copy, name, fact):
    checked = copy.check(name)
    output = checked.stdout + checked.stderr
    print(f"{name}:\n  " + "\n  ".join(line for line in output.splitlines() if line.startswith("FAIL ")))
    assert checked.returncode != 0, f"the checks passed the {name} image:\n{output}"
    assert f"FAIL {fact}:" in output, f"the checks failed the {name} image, but not on \"{fact}\":\n{output}"


def test_the_unchanged_copy_passes(copy):
    assert copy.good.returncode == 0, "the unchanged copy fails the checks:\n" + copy.good.stdout + copy.good.stderr


@pytest.mark.parametrize("name, changes, fact", WEAKNESSES, ids=[w[0] for w in WEAKNESSES])
def test_a_weak_image_is_caught(copy, name, changes, fact):
    if copy.good.returncode != 0:
        pytest.fail("the unchanged copy fails the checks: this one's failure would prove nothing")
    change = changes.get(copy.compiler_id, changes.get("*"))
    assert change, f"no change of {OPTIONS} makes the {name} image with the {copy.compiler_id} compiler's linker"
    old, new = change
    assert old in copy.pristine, f"no \"{old}\" in {OPTIONS}: the mutant needs updating"
    copy.build(name, copy.pristine.replace(old, new))
    expect_caught(copy, name, fact)


def test_writable_code_is_caught(copy):
    """The good image with .text writable, all else as linked (its checksum too)."""
    if copy.good.returncode != 0:
        pytest.fail("the unchanged copy fails the checks: this one's failure would prove nothing")
    folder = os.path.join(copy.work, "writable-text")
    os.makedirs(folder)
    shutil.copy(os.path.join(copy.work, "good", "Velbrin.map"), folder)
    pe = pefile.PE(os.path.join(copy.work, "good", "Velbrin.exe"))
    text = [s for s in pe.sections if s.Name.rstrip(b"\0") == b".text"]
    assert text, "no .text section in the good image: the mutant needs updating"
    text[0].Characteristics |= pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]
    pe.write(os.path.join(folder, "Velbrin.exe"))
    expect_caught(copy, "writable-text", "no writable and executable section")
