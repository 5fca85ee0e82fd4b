#!/usr/bin/env bash
# Runs the README's test command, bash scripts/test.sh, in a fresh root of
# a Debian release, as a newcomer's machine of that release has it: only
# Debian's packages, none of the project's installed, no locale set.
#
#   bash scripts/test-in-debian.sh bookworm     (Debian 12)
#   bash scripts/test-in-debian.sh trixie       (Debian 13)
#
# The root and the downloaded packages are kept in the user's cache folder
# and reused (scripts/in-debian.sh); each run starts from the pristine root
# and removes its copy when it ends. Exits with the test command's status,
# or 125 when no root can be had (one line says why). Its last line is the
# test command's closing line, the counts.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: bash scripts/test-in-debian.sh <release: bookworm, trixie, ...>" >&2; exit 2; }
exec bash "$root/scripts/in-debian.sh" --source "$root" "$1" bash scripts/test.sh
