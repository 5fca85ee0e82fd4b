#!/usr/bin/env bash
# shellcheck disable=SC2317  # the traps' functions
# Builds the presets and runs the tests: unit, image, package, end to end
# under Wine, bounded fuzzing, benchmark smoke runs and the scripts'.
# Installs what is missing first. docs/tests.md says what each kind checks.
#
# The install runs in this shell; the rest under scripts/subreaper.py, so
# that whatever the tests leave behind is ended before the prompt comes
# back. Ctrl-C stops it at any stage with 130 (TERM with 143, HUP with
# 129): the step under way gets the signal and is waited for (apt ends the
# package at hand; CTest, up to STOP_LIMIT s, its tests), then the Wine
# sessions of the tests are stopped, and nothing after it starts.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

usage() {
    cat <<'EOF'
usage: bash scripts/test.sh [-L REGEX] [-LE REGEX] [-R REGEX] [-E REGEX] [--output-junit FILE]

Installs the Debian packages that the builds and tests need (through sudo
when not root), builds the presets (host, and each Windows build), then
runs the tests with CTest: all of them, or those that the selection names,
as ctest takes it (several options narrow it together):

  -L REGEX     the tests with a label that matches (unit, image, package,
               e2e, soak, fuzz, scripts, bench, wine, wine32, wow64, gcc,
               clang, cross_release, slow)
  -LE REGEX    leaves out the tests with a label that matches
  -R REGEX     the tests whose name matches
  -E REGEX     leaves out the tests whose name matches
  --output-junit FILE
               CTest's JUnit report there (default: build/host/junit.xml)
  -h, --help   this text

The last line gives the counts: passed, failed and skipped. Exit status:
0 when no test failed, 8 when one did (CTest's), 130 after Ctrl-C, 1 when
a package or a build is missing and could not be had, 2 for a wrong option.
The quick loops of docs/tests.md:
  bash scripts/test.sh -L unit
  bash scripts/test.sh -LE 'wine|slow'
EOF
}

# In braces, read whole before it runs: an edit of this file (a checkout)
# during a run does not change that run.
{
args=("$@")
selection=()
junit=
while [ $# -gt 0 ]; do
    case $1 in
        -h | --help) usage; exit 0 ;;
        -L | -LE | -R | -E | --output-junit)
            if [ $# -lt 2 ] || [ -z "$2" ]; then
                echo "test.sh: $1 needs a value (bash scripts/test.sh --help)" >&2
                exit 2
            fi
            if [ "$1" = --output-junit ]; then
                junit=$(realpath -m -- "$2")
            else
                selection+=("$1" "$2")
            fi
            shift 2
            ;;
        *)
            echo "test.sh: unknown option $1 (bash scripts/test.sh --help)" >&2
            exit 2
            ;;
    esac
done
: "${junit:=$root/build/host/junit.xml}"

# shellcheck source=scripts/deps.sh
source scripts/deps.sh
# This script's own lines go to its stderr, not to an outer test.sh's.
unset VELBRIN_PROGRESS

# How long CTest gets, after Ctrl-C, to end its tests, which each end in
# their own way; then it is ended, and subreaper.py ends what it left.
STOP_LIMIT=20

if [ "${VELBRIN_SUBREAPER:-}" != "$PPID" ]; then
    trap 'trap "" INT TERM HUP; step_stop INT; echo interrupted >&2; exit 130' INT
    trap 'trap "" INT TERM HUP; step_stop TERM; exit 143' TERM
    trap 'trap "" INT TERM HUP; step_stop HUP; exit 129' HUP
    velbrin_need_packages "${VELBRIN_BUILD_PACKAGES[@]}" "${VELBRIN_TEST_PACKAGES[@]}" \
        "${VELBRIN_WINE_PACKAGES[@]}" || exit 1
    trap - INT TERM HUP
    exec /usr/bin/python3 scripts/subreaper.py bash scripts/test.sh "${args[@]}"
fi

# The tests' Wine sessions, stopped after an interruption: CTest ends its
# tests, not the fixtures that would stop them.
stop_sessions() {
    local state
    for state in build/host/tests/e2e/session-*; do
        [ ! -d "$state" ] || bash scripts/wine-session.sh stop "$state" >/dev/null 2>&1 || true
    done
}
interrupted() {
    trap '' INT TERM HUP
    [ "$1" -ne 130 ] || echo "interrupted" >&2
    local tests=$ctest_running
    # The follower first: it lives until this shell ends, and a wait for
    # the step that had lost its child would wait on it.
    [ -z "$follower" ] || kill "$follower" 2>/dev/null || true
    step_stop "$2" "$STOP_LIMIT"
    [ -z "$tests" ] || stop_sessions
    exit "$1"
}
ctest_running='' follower=''
trap 'interrupted 130 INT' INT
trap 'interrupted 143 TERM' TERM
trap 'interrupted 129 HUP' HUP

# shellcheck source=scripts/windows_builds.sh
source scripts/windows_builds.sh

# Each build's configure and build output in its own log under build/.
for build in "${VELBRIN_WINDOWS_BUILDS[@]}"; do
    step_build "${VELBRIN_BUILD_PRESET[$build]}" || exit 1
done
step_build "$VELBRIN_HARNESS_PRESET" || exit 1
step_build host || exit 1

# CTest's output as it is. The lines that long tests add as they go
# (step_note) reach the terminal through the progress file.
progress=build/host/progress.log
: >"$progress"
export VELBRIN_PROGRESS=$root/$progress
tail --pid=$$ -n +1 -F "$progress" >&2 2>/dev/null &
follower=$!
rm -f "$junit"
status=0
ctest_running=1
step_fg ctest --preset host --output-junit "$junit" "${selection[@]}" || status=$?
ctest_running=
sleep 0.2  # the last progress lines
kill "$follower" 2>/dev/null || true
wait "$follower" 2>/dev/null || true

echo
if [ -f "$junit" ]; then
    /usr/bin/python3 scripts/test_results.py summary "$junit"
else
    echo "CTest wrote no results (exit status $status)"
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
}
