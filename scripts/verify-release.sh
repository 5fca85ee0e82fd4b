#!/usr/bin/env bash
# The release check: is this zip what this clone's source makes?
#   bash scripts/verify-release.sh [--mirror URL] [--security-mirror URL] ZIP
# machinery/check.py reads the command line (-h says what it does), installs
# what the check needs, and checks; docs/release-check.md says what each
# verdict means. Where Debian's python3 is missing and python.sh cannot
# install it (its line on stderr says why), the answer is still a verdict:
# python.sh exits 1 before the check runs, and this trap says so on stdout.
trap '[ $? -ne 1 ] || [ -x /usr/bin/python3 ] || { echo "CANNOT CHECK: Debian'"'"'s python3, which runs the check," \
    "is not installed and cannot be installed from here: as root, run apt-get update && apt-get install python3," \
    "then verify-release.sh again"; exit 2; }' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/python.sh" check "$@"
