"""The project's Debian packages for the Python code, asked of the one list
in scripts/deps.sh (its table of each tool, its package and its roles)."""
import os
import subprocess

DEPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "deps.sh")


def ask(*arguments):
    listed = subprocess.run(["bash", DEPS, *arguments], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            check=True)
    return listed.stdout.split()


def package_of(*tools):
    """The package of each tool (a program, or a Python module)."""
    return ask("package-of", *tools)


def packages(*roles):
    """The packages of those roles (build: the release build's), each once."""
    return ask("packages", *roles)


def install_hint(*tools):
    """"apt-get install P..." for the tools, for a message; the tools'
    names where the list cannot be asked, so the message still stands."""
    try:
        named = package_of(*tools)
    except (OSError, subprocess.CalledProcessError):
        named = list(tools)
    return "apt-get install " + " ".join(named)
