#!/bin/bash
# Builds Velbrin for Windows and opens its dialog under Wine, in a prefix of
# its own under build/. With $DISPLAY set the dialog opens there and the
# script waits until it is closed. Without a display it opens on a virtual
# one, clicks "Tous COM", saves a screenshot to build/screenshot.png and
# prints its path. The Wine session (display, prefix, settings, cleanup) is
# the end-to-end tests' one, tests/e2e/wine_session.sh.
#
# Ctrl-C ends it at any moment with 130 (TERM with 143), and ends all it
# started: the build's compilers die of SIGINT themselves; the Wine steps,
# whose processes outlive it, run in the background, so that the trap runs
# at once and stops the session.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh
velbrin_need_packages "${VELBRIN_BUILD_PACKAGES[@]}" "${VELBRIN_WINE_PACKAGES[@]}"

session=(sh "$root/tests/e2e/wine_session.sh")
state="$root/build/run-session"
prefix="$root/build/wine-prefix"
program="$root/build/win32/Velbrin.exe"
driver="$root/build/win32/tests/e2e/velbrin_e2e.exe"
log=

# The steps in the background, from the job table, which also holds one
# whose pid was not yet written down. The session's start ends what it
# started when told to, and is given 1.5 s; the other steps (a Wine process,
# import) are killed, and the session's stop ends the rest.
step_is_start=
# shellcheck disable=SC2086  # one pid a word
end_steps() {
    local pids i
    pids=$(jobs -pr)
    [ -n "$pids" ] || return 0
    if [ -n "$step_is_start" ]; then
        kill -TERM $pids 2>/dev/null || true
        for ((i = 0; i < 30; i++)); do
            kill -0 $pids 2>/dev/null || break
            sleep 0.05
        done
    fi
    kill -KILL $pids 2>/dev/null || true
    wait $pids 2>/dev/null || true
}
cleanup() {
    end_steps
    "${session[@]}" stop "$state" >/dev/null 2>&1 || true
    [ -z "$log" ] || rm -f "$log"
}
interrupted() {
    trap '' INT TERM HUP
    echo "interrupted" >&2
    exit "$1"  # through cleanup
}
trap cleanup EXIT
trap 'interrupted 129' HUP
trap 'interrupted 130' INT
trap 'interrupted 143' TERM

# In the foreground: Ctrl-C ends make and the compilers, and the trap runs
# once they have gone.
cmake --preset win32 >/dev/null
cmake --build --preset win32

# Runs "$@" in the background and waits: a trapped signal cuts wait short.
step() {
    "$@" &
    local status=0
    wait $! || status=$?
    step_is_start=
    return "$status"
}
start_session() {
    step_is_start=1
    step "${session[@]}" start "$@" "$state" win32 "$prefix" "$driver" "$program"
}

if [ -n "${DISPLAY:-}" ]; then
    start_session --display "$DISPLAY"
    status=0
    step "${session[@]}" run "$state" wine "$program" || status=$?
    exit "$status"
fi

start_session
# In a Wine desktop window, which draws the dialog's frame and caption
# itself (there is no window manager here). The driver starts the program,
# clicks "Tous COM" and prints the dialog's frame.
log=$(mktemp)
"${session[@]}" run "$state" wine explorer /desktop=Velbrin,640x480 "$driver" show "$program" >"$log" 2>&1 &
shown_pid=$!
for _ in $(seq 300); do
    grep -q '^frame ' "$log" && break
    kill -0 "$shown_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q '^frame ' "$log"; then
    echo "the dialog did not show:" >&2
    cat "$log" >&2
    exit 1
fi
grep '^shown' "$log"
read -r _ x y w h < <(grep '^frame ' "$log" | tr -d '\r')
sleep 1  # let the last paint reach the X server
screenshot="$root/build/screenshot.png"
margin=12
step "${session[@]}" run "$state" import -window root \
    -crop "$((w + 2 * margin))x$((h + 2 * margin))+$((x - margin))+$((y - margin))" +repage "$screenshot"
echo "$screenshot"
