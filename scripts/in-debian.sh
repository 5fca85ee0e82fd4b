#!/usr/bin/env bash
# Runs a command as root in a fresh Debian chroot that mmdebstrap makes for
# the run alone: machinery/chroot.py, docs/fresh-roots.md.
#   bash scripts/in-debian.sh --help
source "$(dirname "${BASH_SOURCE[0]}")/python.sh" chroot "$@"
