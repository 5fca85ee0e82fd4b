"""A second clean build of the program, with the toolchain file and
CMAKE_BUILD_TYPE of the build's preset, gives the bytes of that build's
Velbrin.exe."""
import hashlib
import os
import subprocess

from machinery import facts


def run(command):
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def test_reproducible(build, folder, tmp_path):
    reference = os.path.join(folder, "Velbrin.exe")
    assert os.path.isfile(reference), f"{reference} is missing: build the {build.preset} preset first"
    work = str(tmp_path / "build")
    configured = run(["cmake", "-S", facts.TOP, "-B", work, "--toolchain", build.toolchain_file,
                      f"-DCMAKE_BUILD_TYPE={build.build_type}"])
    assert configured.returncode == 0, "configuring the second build failed:\n" + configured.stderr
    built = run(["cmake", "--build", work, "--target", "Velbrin"])
    assert built.returncode == 0, "the second build failed:\n" + (built.stdout + built.stderr)[-3000:]
    first, second = sha256(reference), sha256(os.path.join(work, "Velbrin.exe"))
    assert first == second, f"two builds differ: {first} and {second}"
    print(f"two builds give the same {os.path.getsize(reference)} bytes (sha256 {first})")
