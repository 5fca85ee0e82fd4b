#!/usr/bin/env bash
# The test command: installs what is missing, builds the presets and runs
# the tests (machinery/suite.py; bash scripts/test.sh --help says how).
source "$(dirname "${BASH_SOURCE[0]}")/python.sh" suite "$@"
