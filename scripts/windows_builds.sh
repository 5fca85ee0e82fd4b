# shellcheck shell=bash
# The Windows builds of cmake/windows_builds.txt, for the scripts, which
# source this (bash 4). After it:
#   VELBRIN_WINDOWS_BUILDS      their names, in the table's order
#   VELBRIN_RELEASE_BUILD       the release build's name
#   VELBRIN_BUILD_PRESET[name]  its preset
#   VELBRIN_BUILD_FOLDER[name]  its binary folder, from the top of the tree
#   VELBRIN_RELEASE_PRESET, VELBRIN_RELEASE_FOLDER   the release build's
# A line it cannot read ends the script with status 2, naming it. CMake
# reads the same table (cmake/windows_builds.cmake) and checks the presets
# against it.
VELBRIN_WINDOWS_BUILDS=()
VELBRIN_RELEASE_BUILD=
declare -A VELBRIN_BUILD_PRESET=() VELBRIN_BUILD_FOLDER=()
velbrin_read_windows_builds() {
    local table=$1 number=0 line kind name preset folder toolchain build_type disassembler extra
    while IFS= read -r line || [ -n "$line" ]; do
        number=$((number + 1))
        [[ $line =~ ^[\ ]*(#.*)?$ ]] && continue
        read -r kind name preset folder toolchain build_type disassembler extra <<<"$line"
        if [ "$kind" = build ] && [ -n "$disassembler" ] && [ -z "$extra" ]; then
            VELBRIN_WINDOWS_BUILDS+=("$name")
            VELBRIN_BUILD_PRESET[$name]=$preset
            VELBRIN_BUILD_FOLDER[$name]=$folder
        elif [ "$kind" = release ] && [ -n "$name" ] && [ -z "$preset" ]; then
            VELBRIN_RELEASE_BUILD=$name
        else
            echo "$table:$number: cannot read this line: $line" >&2
            exit 2
        fi
    done <"$table"
    if [ -z "$VELBRIN_RELEASE_BUILD" ] || [ -z "${VELBRIN_BUILD_PRESET[$VELBRIN_RELEASE_BUILD]:-}" ]; then
        echo "$table: no release line naming one of its builds" >&2
        exit 2
    fi
    VELBRIN_RELEASE_PRESET=${VELBRIN_BUILD_PRESET[$VELBRIN_RELEASE_BUILD]}
    VELBRIN_RELEASE_FOLDER=${VELBRIN_BUILD_FOLDER[$VELBRIN_RELEASE_BUILD]}
}
velbrin_read_windows_builds "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/cmake/windows_builds.txt"
