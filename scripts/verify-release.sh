#!/usr/bin/env bash
# The release check: is this zip what this clone's source makes?
#   bash scripts/verify-release.sh [--mirror URL] [--security-mirror URL] ZIP
# machinery/check.py reads the command line (-h says what it does), installs
# what the check needs, and checks; docs/release-check.md says what each
# verdict means.
source "$(dirname "${BASH_SOURCE[0]}")/python.sh" check "$@"
