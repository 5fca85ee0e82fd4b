#!/usr/bin/env bash
# The run command: builds Velbrin for Windows and opens its dialog under
# Wine (machinery/run.py; bash scripts/run.sh --help says how).
source "$(dirname "${BASH_SOURCE[0]}")/python.sh" run "$@"
