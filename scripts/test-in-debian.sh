#!/usr/bin/env bash
# Runs the README's test command, bash scripts/test.sh, in a fresh root of
# a Debian release of scripts/debian-releases.txt, as a newcomer's machine
# of that release has it: only Debian's packages, none of the project's
# installed, no locale set.
#
#   bash scripts/test-in-debian.sh [--output-junit FILE] bookworm     (Debian 12)
#   bash scripts/test-in-debian.sh [--output-junit FILE] trixie       (Debian 13)
#
# The root is made for the run by scripts/in-debian.sh, which keeps the
# downloaded packages. The cross-release checks (CTest label cross_release)
# and in-debian.sh's own tests (roots) make roots of their own and run
# once, from the machine itself, not in here: VELBRIN_CROSS_RELEASE_TESTS=OFF
# leaves them out of this suite.
# --output-junit: CTest's JUnit report of the run, written to FILE here.
# Exits with the test command's status, or 125 when no root can be had
# (one line says why). Its last line is the test command's closing line.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage() {
    echo "usage: bash scripts/test-in-debian.sh [--output-junit FILE] RELEASE (one of scripts/debian-releases.txt)" >&2
    exit 2
}
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
    echo "usage: bash scripts/test-in-debian.sh [--output-junit FILE] RELEASE (one of scripts/debian-releases.txt)"
    echo "Runs bash scripts/test.sh in a fresh root of Debian RELEASE (docs/fresh-roots.md)."
    exit 0
fi
output=() junit=()
if [ "${1:-}" = --output-junit ]; then
    if [ $# -lt 2 ] || [ -z "$2" ]; then usage; fi
    mkdir -p "$(dirname "$2")"
    output=(--output "$(dirname "$2")")
    junit=(--output-junit "/output/$(basename "$2")")
    shift 2
fi
[ $# -eq 1 ] || usage
exec bash "$root/scripts/in-debian.sh" --source "$root" "${output[@]}" -- "$1" \
    env VELBRIN_CROSS_RELEASE_TESTS=OFF bash scripts/test.sh "${junit[@]}"
