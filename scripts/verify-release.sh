#!/usr/bin/env bash
# Checks a release zip against the source: rebuilds the commit its
# Velbrin.buildinfo names, in a fresh folder, with the recorded Debian
# packages (this machine's when they are exactly those, else a root made
# for it through scripts/in-debian.sh), and compares every byte of the zip
# with what that build and the zip's signature make. docs/release-check.md
# says what each verdict means.
#
#   bash scripts/verify-release.sh [--mirror URL] [--security-mirror URL] Velbrin-1.0-win32.zip
#
# One verdict on stdout: MATCH (exit 0), NO MATCH (exit 1) or CANNOT CHECK
# (exit 2). The check is scripts/verify_release.py, run by Debian's Python;
# this installs what it needs when missing, through scripts/deps.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/deps.sh
source "$root/scripts/deps.sh"
mapfile -t needed < <(velbrin_packages_for check)
velbrin_need_packages "${needed[@]}" jq || exit 2
PYTHONPATH=$root exec /usr/bin/python3 -m release.check "$@"
