# shellcheck shell=bash disable=SC2016  # the macros are literal text
# The Windows builds of CMakePresets.json, for the scripts, which source this
# (bash 4; it reads the presets with jq, which it installs through
# deps.sh when it is missing). After it:
#   VELBRIN_WINDOWS_BUILDS      their names (vendor.velbrin.build), in the presets' order
#   VELBRIN_RELEASE_BUILD       the release build's name (the file's vendor.velbrin.release)
#   VELBRIN_BUILD_PRESET[name]  its configure and build preset
#   VELBRIN_BUILD_FOLDER[name]  its binaryDir, from the top of the tree
#   VELBRIN_RELEASE_PRESET, VELBRIN_RELEASE_FOLDER   the release build's
# A preset it cannot read ends the script with status 2, naming the preset
# and the field. CMake reads the same fields (cmake/windows_builds.cmake).
VELBRIN_WINDOWS_BUILDS=()
VELBRIN_RELEASE_BUILD=
declare -A VELBRIN_BUILD_PRESET=() VELBRIN_BUILD_FOLDER=()
velbrin_read_windows_builds() {
    local root=$1 lines kind name preset folder
    # The scripts source this before they install their packages.
    if ! command -v jq >/dev/null; then
        # shellcheck source=scripts/deps.sh
        declare -F velbrin_need_packages >/dev/null || . "$root/scripts/deps.sh"
        velbrin_need_packages "$(velbrin_package_of jq)" || exit 2
    fi
    lines=$(jq -r -f "$root/scripts/windows_builds.jq" "$root/CMakePresets.json") || {
        echo "windows_builds.sh: $root/CMakePresets.json is not JSON that jq reads" >&2
        exit 2
    }
    while IFS=$'\t' read -r kind name preset folder; do
        case $kind in
            error) echo "windows_builds.sh: $name" >&2; exit 2 ;;
            release) VELBRIN_RELEASE_BUILD=$name ;;
            build)
                if [ -n "${VELBRIN_BUILD_PRESET[$name]:-}" ]; then
                    echo "windows_builds.sh: CMakePresets.json: configure preset $preset, vendor.velbrin.build: a second preset of build $name" >&2
                    exit 2
                fi
                folder=$(velbrin_preset_path "$root" "$preset" "$folder") || exit 2
                VELBRIN_WINDOWS_BUILDS+=("$name")
                VELBRIN_BUILD_PRESET[$name]=$preset
                VELBRIN_BUILD_FOLDER[$name]=$folder
                ;;
        esac
    done <<<"$lines"
    if [ -z "${VELBRIN_BUILD_PRESET[$VELBRIN_RELEASE_BUILD]:-}" ]; then
        echo "windows_builds.sh: CMakePresets.json: the file's vendor map, vendor.velbrin.release:" \
            "\"$VELBRIN_RELEASE_BUILD\" is none of the builds (${VELBRIN_WINDOWS_BUILDS[*]})" >&2
        exit 2
    fi
    # shellcheck disable=SC2034  # for the scripts that source this
    VELBRIN_RELEASE_PRESET=${VELBRIN_BUILD_PRESET[$VELBRIN_RELEASE_BUILD]}
    # shellcheck disable=SC2034
    VELBRIN_RELEASE_FOLDER=${VELBRIN_BUILD_FOLDER[$VELBRIN_RELEASE_BUILD]}
}

# The binaryDir FOLDER of PRESET with its macros expanded as CMake expands
# them, from the top of the tree ROOT; fails on a macro that depends on more
# than the file, and on a folder outside the tree.
velbrin_preset_path() {
    local root=$1 preset=$2 folder=$3 macro rest
    rest=$folder
    while [[ $rest =~ \$[a-z]*\{[^}]*\} ]]; do
        macro=${BASH_REMATCH[0]}
        case $macro in
            '${sourceDir}' | '${sourceParentDir}' | '${sourceDirName}' | '${fileDir}' | '${presetName}' | '${dollar}') ;;
            *)
                echo "windows_builds.sh: CMakePresets.json: configure preset $preset, binaryDir: the macro $macro is not read here" >&2
                return 1
                ;;
        esac
        rest=${rest#*"$macro"}
    done
    folder=${folder//'${sourceDir}'/$root}
    folder=${folder//'${sourceParentDir}'/${root%/*}}
    folder=${folder//'${sourceDirName}'/${root##*/}}
    folder=${folder//'${fileDir}'/$root}
    folder=${folder//'${presetName}'/$preset}
    folder=${folder//'${dollar}'/\$}
    folder=${folder#"$root"/}
    if [[ $folder == /* || /$folder/ == */../* || $folder == . || -z $folder ]]; then
        echo "windows_builds.sh: CMakePresets.json: configure preset $preset, binaryDir: $3 is not a folder inside the source tree" >&2
        return 1
    fi
    echo "${folder%/}"
}
velbrin_read_windows_builds "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
