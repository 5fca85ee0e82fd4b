#!/bin/bash
# Builds Velbrin for Windows and opens its dialog under Wine, in a prefix of
# its own under build/. With $DISPLAY set the dialog opens there and the
# script waits until it is closed. Without a display it opens on a virtual
# one, clicks "Tous COM", saves a screenshot to build/screenshot.png and
# prints its path. The Wine session (display, prefix, settings, cleanup) is
# the end-to-end tests' one, scripts/wine-session.sh.
#
# Ctrl-C ends it at any moment with 130 (TERM with 143), and ends all it
# started: the build's compilers die of SIGINT themselves; after the build,
# the session's stop ends the session and what ran in it. Every command
# after the build that is no builtin runs in the background and is waited
# for (step).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/step.sh
. "$root/scripts/step.sh"
session=(bash "$root/scripts/wine-session.sh")
state="$root/build/run-session"
prefix="$root/build/wine-prefix"
# The release build's, once its folder is known (main).
program='' helper=''

pause() {
    step sleep "$1"
}
# The session's start, while it runs: told to, it ends what it started.
starting=
start_session() {
    local status=0
    starting=1
    step "${session[@]}" start "$@" "$state" wine32 "$prefix" "$helper" "$program" ||
        status=$?
    starting=
    return "$status"
}
# Sets line to the first line of the show's output that starts with $1,
# without the CR of Wine's line ends.
find_line() {
    while IFS= read -r line; do
        line=${line%$'\r'}
        [[ $line != "$1"* ]] || return 0
    done <"$state/show.log"
    return 1
}

# A start under way is told to end what it started, and waited for: two
# stops at once would each end the other. The session's stop then ends the
# session and what ran in it (the dialog, import); a step outside it
# (sleep) is ended here.
cleanup() {
    if [ -n "$step_pid" ]; then
        kill -TERM "$step_pid" 2>/dev/null || true
        [ -z "$starting" ] || wait "$step_pid" 2>/dev/null || true
    fi
    "${session[@]}" stop "$state" >/dev/null 2>&1 || true
}
interrupted() {
    trap '' INT TERM HUP
    echo "interrupted" >&2
    exit "$1"  # through cleanup
}

# With the whole script in functions, bash has parsed all of it before it
# runs any: a trap that runs while bash parses a line can fail on parsing.
main() {
    cd "$root"
    . scripts/deps.sh
    velbrin_need_packages "${VELBRIN_BUILD_PACKAGES[@]}" "${VELBRIN_WINE_PACKAGES[@]}"
    # shellcheck source=scripts/windows_builds.sh
    . scripts/windows_builds.sh
    program="$root/$VELBRIN_RELEASE_FOLDER/Velbrin.exe"
    helper="$root/$VELBRIN_RELEASE_FOLDER/tools/session/velbrin_session.exe"

    trap cleanup EXIT
    trap 'interrupted 129' HUP
    trap 'interrupted 130' INT
    trap 'interrupted 143' TERM

    # In the foreground: Ctrl-C ends make and the compilers, and the trap
    # runs once they have gone.
    cmake --preset "$VELBRIN_RELEASE_PRESET" >/dev/null
    cmake --build --preset "$VELBRIN_RELEASE_PRESET" --target Velbrin velbrin_session

    if [ -n "${DISPLAY:-}" ]; then
        start_session --display "$DISPLAY"
        local status=0
        step "${session[@]}" run "$state" wine "$program" || status=$?
        exit "$status"
    fi

    # On a Wine desktop window (the session's --desktop), which Wine puts at
    # the top left corner of the display, so that the dialog's place on
    # that desktop is its place in the screenshot. The session's program
    # starts Velbrin, clicks "Tous COM" and prints the dialog's frame. It is
    # started itself, not through explorer /desktop=, which under Wine 10
    # neither returns nor passes its output on. The log is emptied here:
    # the job opens it only later.
    start_session --desktop 640x480
    : >"$state/show.log"
    "${session[@]}" run "$state" wine "$helper" show "$program" >"$state/show.log" 2>&1 &
    local shown=$! line i _ x y w h
    for ((i = 0; i < 300; i++)); do
        find_line 'frame ' && break
        kill -0 "$shown" 2>/dev/null || break
        pause 0.1
    done
    if ! find_line 'frame '; then
        echo "the dialog did not show:" >&2
        while IFS= read -r line; do echo "$line" >&2; done <"$state/show.log"
        exit 1
    fi
    read -r _ x y w h <<<"$line"
    find_line 'shown' && echo "$line"
    pause 1  # let the last paint reach the X server
    local screenshot="$root/build/screenshot.png" margin=12
    step "${session[@]}" run "$state" import -window root \
        -crop "$((w + 2 * margin))x$((h + 2 * margin))+$((x - margin))+$((y - margin))" +repage "$screenshot"
    echo "$screenshot"
}

main "$@"
