#!/bin/bash
# Builds Velbrin for Windows and opens its dialog under Wine, in a prefix of
# its own under build/. With $DISPLAY set the dialog opens there and the
# script waits until it is closed. Without a display it opens on a virtual
# one, clicks "Tous COM", saves a screenshot to build/screenshot.png and
# says what the dialog listed. The Wine session (display, prefix, settings,
# cleanup) is the end-to-end tests' one, scripts/wine-session.sh.
#
# Ctrl-C ends it at any moment with 130 (TERM with 143, HUP with 129), and
# ends all it started. The install runs in this shell, apt told to stop
# (it ends the package at hand first); the rest runs under
# scripts/subreaper.py, which ends whatever is left when it ends. Every
# command that is no builtin runs as a step (step.sh), which a signal cuts
# short: the build's compilers die of the terminal's SIGINT themselves;
# after the build, the session's stop ends the session and what ran in it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/step.sh
. "$root/scripts/step.sh"
session=(bash "$root/scripts/wine-session.sh")
state="$root/build/run-session"
prefix="$root/build/wine-prefix"
screenshot="$root/build/screenshot.png"
# This script's lines go to its own stderr, not to a test.sh's that runs it.
unset VELBRIN_PROGRESS

usage() {
    cat <<'EOF'
usage: bash scripts/run.sh

Installs the Debian packages it needs (through sudo when not root), builds
the release build of Velbrin and opens its dialog under Wine, in a prefix
of its own (build/wine-prefix). With DISPLAY set, the dialog opens there and
run.sh ends when it is closed. Without, it opens on a virtual display,
"Tous COM" is clicked, and the dialog is saved to build/screenshot.png.
Ctrl-C ends it at any stage, with exit status 130.
EOF
}

# A start under way is told to end what it started, and waited for: two
# stops at once would each end the other. The session's stop then ends the
# session and what ran in it (the dialog, import); a step outside it
# (sleep) is ended here. A session that this run did not start is left
# alone: another run's.
starting=
started=
cleanup() {
    if [ -n "$step_pid" ]; then
        kill -TERM "$step_pid" 2>/dev/null || true
        [ -z "$starting" ] || wait "$step_pid" 2>/dev/null || true
    fi
    [ -z "$started" ] || "${session[@]}" stop "$state" >/dev/null 2>&1 || true
}
interrupted() {
    trap '' INT TERM HUP
    [ "$1" -ne 130 ] || echo "interrupted" >&2
    exit "$1"  # through cleanup
}

# The session's start, while it runs: told to, it ends what it started.
start_session() {
    local status=0 arch
    # The architecture of a 32-bit prefix, in the session's own words.
    arch=$("${session[@]}" architectures | while read -r name wine_name; do
        [ "$wine_name" != win32 ] || echo "$name"
    done)
    starting=1 started=1
    step "${session[@]}" start "$@" "$state" "$arch" "$prefix" "$helper" "$program" >"$root/build/run-session.log" ||
        status=$?
    starting=
    return "$status"
}
pause() {
    step sleep "$1"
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

# With the whole script in functions, bash has parsed all of it before it
# runs any: a trap that runs while bash parses a line can fail on parsing.
main() {
    case ${1:-} in
        '') ;;
        -h | --help) usage; exit 0 ;;
        *) echo "run.sh: it takes no arguments, not $1 (bash scripts/run.sh --help)" >&2; exit 2 ;;
    esac
    cd "$root"

    if [ "${VELBRIN_SUBREAPER:-}" != "$PPID" ]; then
        trap 'trap "" INT TERM HUP; step_stop INT; echo interrupted >&2; exit 130' INT
        trap 'trap "" INT TERM HUP; step_stop TERM; exit 143' TERM
        trap 'trap "" INT TERM HUP; step_stop HUP; exit 129' HUP
        # shellcheck source=scripts/deps.sh
        . scripts/deps.sh
        velbrin_need_packages "${VELBRIN_BUILD_PACKAGES[@]}" "${VELBRIN_WINE_PACKAGES[@]}" || exit 1
        trap - INT TERM HUP
        exec /usr/bin/python3 scripts/subreaper.py bash scripts/run.sh "$@"
    fi

    trap cleanup EXIT
    trap 'interrupted 129' HUP
    trap 'interrupted 130' INT
    trap 'interrupted 143' TERM

    # Before the build, what would stop it after: a display that cannot be
    # opened, another run's session.
    if [ -n "${DISPLAY:-}" ] && ! step xdpyinfo -display "$DISPLAY" >/dev/null 2>&1; then
        echo "run.sh: cannot open the display that DISPLAY names, $DISPLAY: unset DISPLAY to have the dialog" \
            "on a virtual display (saved to build/screenshot.png), or set it to a display that is up" >&2
        exit 1
    fi
    mkdir -p "$state"
    if ! step flock --nonblock "$state/lock" true; then
        echo "run.sh: another run.sh holds this tree's Wine session ($state): close its dialog or stop it" \
            "with Ctrl-C, then run this again" >&2
        exit 1
    fi

    # shellcheck source=scripts/windows_builds.sh
    . scripts/windows_builds.sh
    program="$root/$VELBRIN_RELEASE_FOLDER/Velbrin.exe"
    helper="$root/$VELBRIN_HARNESS_FOLDER/tools/session/velbrin_session.exe"
    step_build "$VELBRIN_RELEASE_PRESET" Velbrin || exit 1
    step_build "$VELBRIN_HARNESS_PRESET" velbrin_session || exit 1

    if [ -n "${DISPLAY:-}" ]; then
        start_session --display "$DISPLAY"
        echo "Velbrin's dialog is open on display $DISPLAY; run.sh ends when it is closed (Ctrl-C closes it too)"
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
    local shown=$! line i _ x y w h list
    for ((i = 0; i < 300; i++)); do
        find_line 'frame ' && break
        kill -0 "$shown" 2>/dev/null || break
        pause 0.1
    done
    if ! find_line 'frame '; then
        echo "run.sh: the dialog did not show; what the session's program said:" >&2
        while IFS= read -r line; do echo "  ${line%$'\r'}" >&2; done <"$state/show.log"
        exit 1
    fi
    read -r _ x y w h <<<"$line"
    list=
    if find_line 'shown: ['; then
        list=${line#shown: [}
        list=${list%]}
    fi
    pause 1  # let the last paint reach the X server
    local margin=12
    step "${session[@]}" run "$state" import -window root \
        -crop "$((w + 2 * margin))x$((h + 2 * margin))+$((x - margin))+$((y - margin))" +repage "$screenshot"
    echo "Velbrin's dialog opened, and a click on \"Tous COM\" listed ${list:-no port}."
    echo "Its screenshot: $screenshot"
}

main "$@"
