#!/usr/bin/env bash
# Builds the presets and runs every test: unit, image, end to end under
# Wine, bounded fuzzing and benchmark smoke runs. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

# Ctrl-C ends ctest before its fixtures can stop the Wine sessions; stop
# them here, a session still starting too (a start stops its own as well,
# when it gets the SIGINT).
interrupted() {
    trap - INT TERM
    echo "interrupted: stopping the Wine sessions" >&2
    for state in build/host/tests/e2e/session-*; do
        [ ! -d "$state" ] || bash scripts/wine-session.sh stop "$state" >/dev/null 2>&1 || true
    done
    exit 130
}
trap interrupted INT TERM

velbrin_need_packages "${VELBRIN_BUILD_PACKAGES[@]}" "${VELBRIN_TEST_PACKAGES[@]}" "${VELBRIN_WINE_PACKAGES[@]}"
# The Windows builds, which cmake reads: installed just above.
source scripts/windows_builds.sh

for build in "${VELBRIN_WINDOWS_BUILDS[@]}"; do
    cmake --preset "${VELBRIN_BUILD_PRESET[$build]}"
    cmake --build --preset "${VELBRIN_BUILD_PRESET[$build]}"
done
cmake --preset host
cmake --build --preset host
# CTest gives the counts above its time per label and the list of failures;
# the closing line gives them again.
log=build/host/ctest.log
status=0
ctest --preset host 2>&1 | tee "$log" || status=$?
echo
grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || echo "CTest gave no counts (exit status $status)"
exit "$status"
