"""What the image tests share: the Windows build they check, named by its
toolchain (--toolchain gcc), its preset's facts from machinery.facts, and
the folder of its build (--folder, which the host build may point
elsewhere; its preset's binaryDir by default)."""
import shutil

import pytest

from machinery import facts



def pytest_addoption(parser):
    parser.addoption("--toolchain", help="the toolchain of the Windows build to check (gcc, clang)")
    parser.addoption("--folder", help="the folder of its build, where its Velbrin.exe is")


@pytest.fixture(scope="session")
def build(request):
    """The machinery.facts Build of --toolchain."""
    name = request.config.getoption("--toolchain")
    presets = facts.presets()
    found = presets.build(name) if name else None
    if found is None:
        pytest.fail(f"--toolchain {name}: none of the Windows builds' toolchains "
                    f"({', '.join(b.toolchain for b in presets.builds)})")
    return found


@pytest.fixture(scope="session")
def folder(request, build):
    return request.config.getoption("--folder") or build.folder


@pytest.fixture(scope="session")
def objdump(build):
    """The disassembler of the build, found on PATH."""
    found = shutil.which(build.disassembler)
    if found is None:
        pytest.fail(f"{build.disassembler} is not installed: as root, "
                    f"{facts.install_line([facts.package_of(build.disassembler) or build.disassembler])}")
    return found
