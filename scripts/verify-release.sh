#!/usr/bin/env bash
# The release check: is this zip what this source makes? It reads the
# command line, installs what the check needs when it is missing (through
# scripts/deps.sh's table, the check role), then runs the check, Debian's
# Python with the release package: python3 -m machinery.check.
# docs/release-check.md says what it does and what each verdict means.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

help() {
    cat <<'TEXT'
usage: bash scripts/verify-release.sh [--mirror URL] [--security-mirror URL] ZIP

Checks that a release zip (ZIP, such as Velbrin-1.0-win32.zip) is what this
clone's source makes: it rebuilds the commit that the zip's Velbrin.buildinfo
names, in the Debian environment that it records (this machine when its
packages are those, else a fresh root made for it), makes the whole zip
again and compares every byte, the signature checked and copied.

It prints one line on stdout, and its progress on stderr:
  MATCH: ...         exit 0   every byte of the zip is what the commit makes
  NO MATCH: ...      exit 1   what the zip holds fails a check, and which
  CANNOT CHECK: ...  exit 2   this machine cannot do a step; the line says
                              what is missing and how to mend it
A wrong command line exits 64 with this usage; Ctrl-C exits 130.

  --mirror URL           the Debian archive for the root (http, https, or a
                         file:// folder of your own), such as a snapshot
                         archive that still serves the recorded versions
  --security-mirror URL  the same for its security archive
  -h, --help             this text

Example, from a clone that has the zip's commit (git fetch first):
  bash scripts/verify-release.sh ~/Downloads/Velbrin-1.0-win32.zip

It needs a Debian machine with git and a clone of the source, and installs
the rest (through sudo when not root). Read docs/release-check.md.
TEXT
}
usage_error() {
    echo "verify-release.sh: $*" >&2
    echo "usage: bash scripts/verify-release.sh [--mirror URL] [--security-mirror URL] ZIP (-h for help)" >&2
    exit 64
}

options=() zip='' given=0
while [ $# -gt 0 ]; do
    case $1 in
        -h | --help) help; exit 0 ;;
        --mirror | --security-mirror)
            [ $# -ge 2 ] || usage_error "$1 needs an archive's URL"
            [[ $2 =~ ^(https?|file):// ]] || usage_error "$1 takes an http://, https:// or file:// URL, not: $2"
            options+=("$1" "$2")
            shift 2 ;;
        --) shift; [ $# -eq 0 ] || { zip=$1; given=$((given + $#)); }; break ;;
        -*) usage_error "unknown option $1" ;;
        *) zip=$1; given=$((given + 1)); shift ;;
    esac
done
[ "$given" -ne 0 ] || usage_error "no zip given"
[ "$given" -eq 1 ] || usage_error "one zip at a time"
if [ -d "$zip" ]; then usage_error "$zip is a folder, not a zip"
elif [ -p "$zip" ]; then usage_error "$zip is a FIFO, not a zip"
elif [ -b "$zip" ] || [ -c "$zip" ]; then usage_error "$zip is a device, not a zip"
elif [ -S "$zip" ]; then usage_error "$zip is a socket, not a zip"
elif [ ! -e "$zip" ]; then usage_error "no such file: $zip"
elif [ ! -f "$zip" ]; then usage_error "$zip is not a file"
elif [ ! -r "$zip" ]; then usage_error "$zip cannot be read (its permissions)"
fi

# shellcheck source=scripts/deps.sh
source "$top/scripts/deps.sh"
mapfile -t needed < <(velbrin_packages_for check)
if ! velbrin_need_packages "${needed[@]}"; then
    mapfile -t missing < <(velbrin_missing_packages "${needed[@]}")
    echo "CANNOT CHECK: the check needs packages that this machine lacks and cannot install here" \
        "(${missing[*]}; the lines above say why): as root, apt-get install ${missing[*]}; then run this again"
    exit 2
fi
PYTHONPATH=$top exec /usr/bin/python3 -P -s -m machinery.check "${options[@]}" -- "$zip"
