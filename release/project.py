"""What the release code asks of the project's one reader of each fact:
the packages of scripts/deps.sh's table, the Debian releases of
scripts/debian-releases.txt (read by scripts/in-debian.sh) and the Windows
builds of CMakePresets.json (read by cmake/windows_builds.cmake)."""
import os
import subprocess

from release.steps import capture

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ask(command, top=TOP):
    """The words that COMMAND (run from TOP) prints on stdout; it must succeed."""
    code, out, err = capture(command, cwd=top)
    if code != 0:
        raise subprocess.CalledProcessError(code, command, out, err)
    return out.split()


def package_of(*tools):
    """The package of each tool (a program, or a Python module)."""
    return ask(["bash", os.path.join(TOP, "scripts", "deps.sh"), "package-of", *tools])


def packages(*roles):
    """The packages of those roles of the table, each once."""
    return ask(["bash", os.path.join(TOP, "scripts", "deps.sh"), "packages", *roles])


def install_hint(*tools):
    """"apt-get install P..." for the tools, for a message; the tools'
    names where the table cannot be asked, so the message still stands."""
    try:
        named = package_of(*tools)
    except (OSError, subprocess.CalledProcessError):
        named = list(tools)
    return "apt-get install " + " ".join(named)


def debian_releases():
    """The codenames of the project's Debian releases, oldest first."""
    return tuple(ask(["bash", os.path.join(TOP, "scripts", "in-debian.sh"), "--releases"]))


class BuildsUnreadable(Exception):
    """The Windows builds cannot be read from a tree's presets."""


def windows_builds(top):
    """{NAME: value} of what cmake/windows_builds.cmake of the tree at TOP
    says of its Windows builds (VELBRIN_RELEASE_BUILD, VELBRIN_<build>_PRESET,
    VELBRIN_RELEASE_PRESET, VELBRIN_RELEASE_ZIP, ...); BuildsUnreadable with
    CMake's own message when it cannot read them."""
    code, _, said = capture(["cmake", "-P", os.path.join("cmake", "windows_builds.cmake")], cwd=top)
    if code != 0:
        raise BuildsUnreadable(" ".join(said.split())[-300:])
    # Script mode's message() writes to stderr, a NAME=VALUE line each.
    return dict(line.split("=", 1) for line in said.splitlines() if line.startswith("VELBRIN_") and "=" in line)
