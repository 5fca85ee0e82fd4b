#!/bin/bash
# A Wine session for scripts/run.sh and the end-to-end tests: machinery/session.py
# (bash scripts/wine-session.sh --help; docs/wine-session.md).
source "$(dirname "${BASH_SOURCE[0]}")/python.sh" session "$@"
