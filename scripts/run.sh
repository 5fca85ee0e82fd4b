#!/bin/bash
# Builds Velbrin for Windows and opens its dialog under Wine, in a prefix of
# its own under build/. With $DISPLAY set the dialog opens there and the
# script waits until it is closed. Without a display it opens on a virtual
# one, clicks "Tous COM", saves a screenshot to build/screenshot.png and
# prints its path. The Wine session (display, prefix, settings, cleanup) is
# the end-to-end tests' one, tests/e2e/wine_session.sh.
#
# Ctrl-C ends it at any moment with 130 (TERM with 143), and ends all it
# started. The build's compilers die of SIGINT themselves. After the build,
# every command that is no builtin runs in the background and is waited
# for: a trapped signal cuts wait short, where bash would run the trap only
# once a foreground command had ended (Wine's processes outlive SIGINT), and
# would drop the SIGINT altogether if that command ended normally as it came.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/windows_builds.sh
. "$root/scripts/windows_builds.sh"
session=(sh "$root/tests/e2e/wine_session.sh")
state="$root/build/run-session"
prefix="$root/build/wine-prefix"
program="$root/$VELBRIN_RELEASE_FOLDER/Velbrin.exe"
driver="$root/$VELBRIN_RELEASE_FOLDER/tests/e2e/velbrin_e2e.exe"

# Runs "$@" in the background and waits: a trapped signal cuts wait short.
step() {
    "$@" &
    local status=0
    wait $! || status=$?
    starting=
    return "$status"
}
pause() {
    step sleep "$1"
}
# The session's start, while it runs: told to, it ends what it started.
starting=
start_session() {
    starting=1
    step "${session[@]}" start "$@" "$state" win32 "$prefix" "$driver" "$program"
}
# Sets line to the first line of the driver's output that starts with $1,
# without the CR of Wine's line ends.
find_line() {
    while IFS= read -r line; do
        line=${line%$'\r'}
        [[ $line != "$1"* ]] || return 0
    done <"$state/show.log"
    return 1
}

# Interrupted, the Wine server is given 1 s to save the registry and end.
stop_options=()
# The steps come from the job table, which also holds one whose pid was not
# yet written down. A start is given 1.5 s to end; the session's stop then
# ends the Wine processes, and what is left (import, sleep) is killed.
# shellcheck disable=SC2086  # one pid a word
cleanup() {
    local pids i
    pids=$(jobs -pr)
    if [ -n "$starting" ] && [ -n "$pids" ]; then
        kill -TERM $pids 2>/dev/null || true
        for ((i = 0; i < 30; i++)); do
            kill -0 $pids 2>/dev/null || break
            sleep 0.05
        done
    fi
    "${session[@]}" stop "${stop_options[@]}" "$state" >/dev/null 2>&1 || true
    pids=$(jobs -pr)
    if [ -n "$pids" ]; then
        kill -KILL $pids 2>/dev/null || true
        wait $pids 2>/dev/null || true
    fi
}
interrupted() {
    trap '' INT TERM HUP
    stop_options=(--now)
    echo "interrupted" >&2
    exit "$1"  # through cleanup
}

# With the whole script in functions, bash has parsed all of it before it
# runs any: a trap that runs while bash parses a line can fail on parsing.
main() {
    cd "$root"
    . scripts/deps.sh
    velbrin_need_packages "${VELBRIN_BUILD_PACKAGES[@]}" "${VELBRIN_WINE_PACKAGES[@]}"

    trap cleanup EXIT
    trap 'interrupted 129' HUP
    trap 'interrupted 130' INT
    trap 'interrupted 143' TERM

    # In the foreground: Ctrl-C ends make and the compilers, and the trap
    # runs once they have gone.
    cmake --preset "$VELBRIN_RELEASE_PRESET" >/dev/null
    cmake --build --preset "$VELBRIN_RELEASE_PRESET"

    if [ -n "${DISPLAY:-}" ]; then
        start_session --display "$DISPLAY"
        local status=0
        step "${session[@]}" run "$state" wine "$program" || status=$?
        exit "$status"
    fi

    # On a Wine desktop window (the session's --desktop), which Wine puts at
    # the top left corner of the display, so that the dialog's place on
    # that desktop is its place in the screenshot. The driver starts the
    # program, clicks "Tous COM" and prints the dialog's frame. It is
    # started itself, not through explorer /desktop=, which under Wine 10
    # neither returns nor passes its output on. The log is emptied here:
    # the job opens it only later.
    start_session --desktop 640x480
    : >"$state/show.log"
    "${session[@]}" run "$state" wine "$driver" show "$program" >"$state/show.log" 2>&1 &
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
