#!/usr/bin/env bash
# Runs bash scripts/test.sh in a fresh Debian chroot of a distribution:
# machinery/chroot.py, docs/fresh-roots.md.
#   bash scripts/test-in-debian.sh --help
source "$(dirname "${BASH_SOURCE[0]}")/python.sh" chroot test-in-debian "$@"
