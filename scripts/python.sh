# shellcheck shell=bash
# What every command of scripts/ does first: hand its job to the project's
# machinery, a Python package that Debian's python3 runs. Sourced by the
# commands, with the machinery's module and the command's arguments:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/python.sh" MODULE "$@"
#
# Where /usr/bin/python3 is missing (a fresh Debian has none), it installs
# python3 first, through sudo when not root; where it cannot, it says so in
# one line with the command that does it, and exits 1. Then it replaces
# this shell with /usr/bin/python3 -P -s -m machinery.MODULE, the tree's top
# alone on PYTHONPATH: none of the caller's modules, nor the user's site.
velbrin_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ ! -x /usr/bin/python3 ]; then
    velbrin_sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "${0##*/}: Debian's python3 is not installed, and it runs this command; as root, run" \
                "apt-get update && apt-get install python3, then ${0##*/} again" >&2
            exit 1
        fi
        velbrin_sudo=(sudo)
    fi
    echo "${0##*/}: installing Debian's python3, which runs this command (apt-get update, apt-get install python3)" >&2
    if ! { "${velbrin_sudo[@]}" apt-get update -q && "${velbrin_sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -q -y python3; } >/dev/null; then
        echo "${0##*/}: python3 could not be installed (apt-get's words are above); as root, run" \
            "apt-get update && apt-get install python3, then ${0##*/} again" >&2
        exit 1
    fi
fi
velbrin_module=$1
shift
unset PYTHONHOME PYTHONSTARTUP PYTHONINSPECT
PYTHONPATH=$velbrin_top exec /usr/bin/python3 -P -s -m "machinery.$velbrin_module" "$@"
