#!/usr/bin/env bash
# Builds the three presets and runs every test: unit, image, end to end under
# Wine, bounded fuzzing and benchmark smoke runs. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
velbrin_need_packages "${VELBRIN_BUILD_PACKAGES[@]}" "${VELBRIN_TEST_PACKAGES[@]}" "${VELBRIN_WINE_PACKAGES[@]}"

cmake --preset win32
cmake --build --preset win32
cmake --preset win32-clang
cmake --build --preset win32-clang
cmake --preset host
cmake --build --preset host
ctest --preset host
