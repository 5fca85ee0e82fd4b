# shellcheck shell=bash
# The Windows builds of CMakePresets.json, for the scripts, which source this
# (bash 4) once they have installed their packages: it asks the one reader
# of the presets, `cmake -P cmake/windows_builds.cmake`. After it:
#   VELBRIN_WINDOWS_BUILDS      their names (vendor.velbrin.build), in the presets' order
#   VELBRIN_RELEASE_BUILD       the release build's name (the file's vendor.velbrin.release)
#   VELBRIN_BUILD_PRESET[name]  its configure and build preset
#   VELBRIN_BUILD_FOLDER[name]  its binaryDir, from the top of the tree
#   VELBRIN_RELEASE_PRESET, VELBRIN_RELEASE_FOLDER   the release build's
# Without cmake, or with presets that reader refuses, it ends the script with
# status 2 and says why (the reader's message names the preset and the field).
VELBRIN_WINDOWS_BUILDS=()
VELBRIN_RELEASE_BUILD=
declare -A VELBRIN_BUILD_PRESET=() VELBRIN_BUILD_FOLDER=()
velbrin_read_windows_builds() {
    local root=$1 said line name value build
    local -A values=()
    if ! command -v cmake >/dev/null; then
        echo "windows_builds.sh: cmake is not installed, and reading the Windows builds of" \
            "$root/CMakePresets.json needs it: apt-get install $(bash "$root/scripts/deps.sh" package-of cmake)" >&2
        exit 2
    fi
    # Script mode's message() writes to stderr: a NAME=VALUE line each, or
    # the reader's refusal.
    said=$(cd "$root" && cmake -P cmake/windows_builds.cmake 2>&1) || {
        echo "windows_builds.sh: $root/CMakePresets.json cannot be read:" >&2
        echo "$said" >&2
        exit 2
    }
    while IFS= read -r line; do
        [[ $line =~ ^(VELBRIN_[A-Za-z0-9_]+)=(.*)$ ]] || continue
        values[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
    done <<<"$said"
    IFS=';' read -r -a VELBRIN_WINDOWS_BUILDS <<<"${values[VELBRIN_WINDOWS_BUILDS]:-}"
    for build in "${VELBRIN_WINDOWS_BUILDS[@]}"; do
        for name in PRESET FOLDER; do
            value=${values[VELBRIN_${build}_${name}]:-}
            if [ -z "$value" ]; then
                echo "windows_builds.sh: cmake/windows_builds.cmake gave no VELBRIN_${build}_${name}" >&2
                exit 2
            fi
        done
        VELBRIN_BUILD_PRESET[$build]=${values[VELBRIN_${build}_PRESET]}
        VELBRIN_BUILD_FOLDER[$build]=${values[VELBRIN_${build}_FOLDER]}
    done
    VELBRIN_RELEASE_BUILD=${values[VELBRIN_RELEASE_BUILD]:-}
    if [ -z "$VELBRIN_RELEASE_BUILD" ] || [ -z "${VELBRIN_BUILD_PRESET[$VELBRIN_RELEASE_BUILD]:-}" ]; then
        echo "windows_builds.sh: cmake/windows_builds.cmake gave no release build among the builds" >&2
        exit 2
    fi
    # shellcheck disable=SC2034  # for the scripts that source this
    VELBRIN_RELEASE_PRESET=${VELBRIN_BUILD_PRESET[$VELBRIN_RELEASE_BUILD]}
    # shellcheck disable=SC2034
    VELBRIN_RELEASE_FOLDER=${VELBRIN_BUILD_FOLDER[$VELBRIN_RELEASE_BUILD]}
}
velbrin_read_windows_builds "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
