# shellcheck shell=bash
# The Windows builds of CMakePresets.json, for the scripts, which source this
# (bash 4) once they have installed their packages: it asks the presets'
# reader, machinery.facts, through Debian's python3. After it:
#   VELBRIN_WINDOWS_BUILDS      their toolchains (vendor.velbrin.toolchain), in the presets' order
#   VELBRIN_RELEASE_BUILD       the release preset's toolchain (the file's vendor.velbrin.release)
#   VELBRIN_BUILD_PRESET[name]  its configure and build preset
#   VELBRIN_BUILD_FOLDER[name]  its binaryDir, from the top of the tree
#   VELBRIN_RELEASE_PRESET, VELBRIN_RELEASE_FOLDER   the release preset's
#   VELBRIN_HARNESS_PRESET, VELBRIN_HARNESS_FOLDER   the harness preset's
# Without that python3, or with presets the reader refuses, it ends the
# script with status 2 and says why (the reader's message names the preset
# and the field).
VELBRIN_WINDOWS_BUILDS=()
VELBRIN_RELEASE_BUILD=
declare -A VELBRIN_BUILD_PRESET=() VELBRIN_BUILD_FOLDER=()
velbrin_read_windows_builds() {
    local root=$1 said line name value build
    local -A values=()
    if [ ! -x /usr/bin/python3 ]; then
        echo "windows_builds.sh: there is no /usr/bin/python3, Debian's, and reading the Windows builds of" \
            "$root/CMakePresets.json needs it: apt-get install $(bash "$root/scripts/deps.sh" package-of python3)" >&2
        exit 2
    fi
    # A NAME=VALUE line each (the reader refuses a line break in a field),
    # or the reader's refusal.
    # shellcheck disable=SC2016  # Python's text
    said=$(PYTHONPATH=$root /usr/bin/python3 -P -s -c '
import os, sys
from machinery import facts
try:
    presets = facts.presets()
except facts.FactsError as e:
    sys.exit(str(e))
top = presets.top
print("VELBRIN_WINDOWS_BUILDS=" + ";".join(b.toolchain for b in presets.builds))
print("VELBRIN_RELEASE_BUILD=" + presets.release.toolchain)
for b in presets.builds:
    print(f"VELBRIN_{b.toolchain}_PRESET={b.preset}")
    print(f"VELBRIN_{b.toolchain}_FOLDER={os.path.relpath(b.folder, top)}")
print(f"VELBRIN_HARNESS_PRESET={presets.harness}")
print(f"VELBRIN_HARNESS_FOLDER={os.path.relpath(presets.harness_folder, top)}")
' 2>&1) || {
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
                echo "windows_builds.sh: machinery.facts gave no VELBRIN_${build}_${name}" >&2
                exit 2
            fi
        done
        VELBRIN_BUILD_PRESET[$build]=${values[VELBRIN_${build}_PRESET]}
        VELBRIN_BUILD_FOLDER[$build]=${values[VELBRIN_${build}_FOLDER]}
    done
    VELBRIN_RELEASE_BUILD=${values[VELBRIN_RELEASE_BUILD]:-}
    if [ -z "$VELBRIN_RELEASE_BUILD" ] || [ -z "${VELBRIN_BUILD_PRESET[$VELBRIN_RELEASE_BUILD]:-}" ]; then
        echo "windows_builds.sh: machinery.facts gave no release build among the builds" >&2
        exit 2
    fi
    # shellcheck disable=SC2034  # for the scripts that source this
    VELBRIN_RELEASE_PRESET=${VELBRIN_BUILD_PRESET[$VELBRIN_RELEASE_BUILD]}
    # shellcheck disable=SC2034
    VELBRIN_RELEASE_FOLDER=${VELBRIN_BUILD_FOLDER[$VELBRIN_RELEASE_BUILD]}
    # shellcheck disable=SC2034
    VELBRIN_HARNESS_PRESET=${values[VELBRIN_HARNESS_PRESET]:-}
    # shellcheck disable=SC2034
    VELBRIN_HARNESS_FOLDER=${values[VELBRIN_HARNESS_FOLDER]:-}
}
velbrin_read_windows_builds "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
