#!/bin/sh
# A Wine session: a prefix, a display, and one Wine process held for the
# whole run. The end-to-end tests and scripts/run.sh both start theirs here,
# so the fonts, the settings and the cleanup are the same for both.
#
#   wine_session.sh start [--display <display>] [--desktop <width>x<height>]
#                         <state dir> <win32|win64> <prefix> <driver.exe> [Velbrin.exe...]
#   wine_session.sh run     <state dir> <command...>   (inside the session)
#   wine_session.sh restart <state dir>   (a new Wine server on the same prefix and display)
#   wine_session.sh stop [--now] <state dir>
#
# start opens a virtual display of its own, which has no window manager;
# with --display the windows open on that display instead, and its window
# manager manages them. With --desktop the driver, and what it starts, run
# in a Wine desktop window of that size (a virtual desktop), which Wine puts
# at the top left corner of a display with no window manager. Interrupted
# (INT, TERM or HUP), start ends all it had started and exits with 128 + the
# signal's number; a prefix whose first boot it cut short is made again from
# nothing by the next start. stop
# --now, for an interruption, gives the Wine server 1 s to save the
# registry and end, and kills it then.
#
# Wine 8 keeps HKLM\HARDWARE\DEVICEMAP\SERIALCOMM in a volatile key that it
# rebuilds whenever its server starts; holding a process keeps the server,
# and so the fixtures seeded into it, up until stop.
set -eu

command=${1:?start, run, restart or stop}
shift
display=
desktop=
hurry=
while [ "$command" = start ]; do
    case ${1:-} in
        --display) display=${2:?--display needs a display} ;;
        --desktop) desktop=${2:?--desktop needs a size} ;;
        *) break ;;
    esac
    shift 2
done
case $desktop in
    '' | [1-9]*x[1-9]*) ;;
    *)
        echo "--desktop takes <width>x<height>, not $desktop" >&2
        exit 2
        ;;
esac
if [ "$command" = stop ] && [ "${1:-}" = --now ]; then
    hurry=1
    shift
fi
state=${1:?state dir}
shift
# What start has started so far; renamed to session.env once the session is
# up, so that run never enters a half-made one.
starting_env="$state/starting.env"
session_env="$state/session.env"

# When a process started: with its pid, what tells it from a later process
# that got the same pid.
start_time() {
    [ -r "/proc/$1/stat" ] || return 1
    # Field 22; the name in field 2 may hold spaces, so count from its ')'.
    sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f20
}

# Whether that pid still is the process that started then (or, with no
# start time, any process), and has not ended (as a zombie has).
still_ours() {
    [ -n "$1" ] || return 1
    # Fields 3 (state) and 22 (start time), counted from the name's ')'.
    fields=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1,20)
    [ -n "$fields" ] && [ "${fields%% *}" != Z ] && [ "${2:-${fields#* }}" = "${fields#* }" ]
}

# Ends a process we started, only if that pid still is that process, and
# waits up to 1 s for it to go before killing it outright.
end_ours() {
    [ -n "$2" ] && still_ours "$1" "$2" || return 0
    kill "$1" 2>/dev/null || true
    i=0
    while still_ours "$1" "$2"; do
        i=$((i + 1))
        if [ $i -gt 20 ]; then
            kill -KILL "$1" 2>/dev/null || true
            return 0
        fi
        sleep 0.05
    done
}

load_session() {
    # shellcheck source=/dev/null  # written by start
    . "$1"
    export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES DISPLAY
}

# The step that runs in the background, for an interruption to end it.
step_pid=

# Runs a step in the background, its output added to a log, and waits for
# it. A trapped signal cuts a wait short at once, where the shell would run
# the trap only after a foreground command had ended (and Wine's processes
# outlive SIGINT).
step() {
    step_log=$1
    shift
    "$@" >>"$step_log" 2>&1 &
    step_pid=$!
    step_status=0
    wait "$step_pid" || step_status=$?
    step_pid=
    return $step_status
}

# Starts the held process, which brings up the Wine server, and waits for
# it. Its pid is written down at once, for a stop that comes meanwhile.
start_holder() {
    env=$1
    rm -f "$state/holder.log"
    # shellcheck disable=SC2153  # DRIVER comes from the session file
    wine "$DRIVER" hold >"$state/holder.log" 2>&1 &
    holder_pid=$!
    sed -i '/^HOLDER_/d' "$env"
    echo "HOLDER_PID=$holder_pid HOLDER_START=$(start_time $holder_pid)" >>"$env"
    i=0
    until grep -q ready "$state/holder.log" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt 600 ] || ! kill -0 $holder_pid 2>/dev/null; then
            echo "the held Wine process did not start:" >&2
            cat "$state/holder.log" >&2
            return 1
        fi
        sleep 0.1
    done
}

# Wine's processes of our prefix: a Wine executable, with our WINEPREFIX in
# the environment it started with.
prefix_processes() {
    grep -lzxF "WINEPREFIX=$WINEPREFIX" /proc/[0-9]*/environ 2>/dev/null | while read -r environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
        case ${exe##*/} in
            wine | wine64 | wine-preloader | wine64-preloader | wineserver*) echo "$pid" ;;
        esac
    done
}

# Ends every process of our prefix, the held one included. wineserver -k
# has the server end them, save the registry and exit; wineserver -w returns
# as soon as it has. A process cut short while it started another leaves the
# server waiting 3 s for that one before it saves and exits: in a hurry, a
# server still up after 1 s is killed (else after 10 s). A process that was
# starting as the server ended outlives it: those are looked up and killed
# last.
stop_wine() {
    wineserver -k 2>/dev/null &
    stopper=$!
    wineserver -w 2>/dev/null &
    waiter=$!
    patience=200
    [ -z "$hurry" ] || patience=20
    i=0
    while still_ours $waiter; do
        i=$((i + 1))
        if [ $i = $patience ]; then
            wineserver -k9 2>/dev/null || true
        elif [ $i -gt $((patience + 20)) ]; then
            break
        fi
        sleep 0.05
    done
    # wineserver -k checks for the end only now and then.
    kill $stopper $waiter 2>/dev/null || true
    wait $stopper $waiter 2>/dev/null || true
    end_ours "${HOLDER_PID:-}" "${HOLDER_START:-}"
    i=0
    while left=$(prefix_processes) && [ -n "$left" ] && [ $i -lt 10 ]; do
        # shellcheck disable=SC2086  # one pid a word
        kill -KILL $left 2>/dev/null || true
        i=$((i + 1))
        sleep 0.05
    done
}

# A session that is up, or what an interrupted start left.
stop_session() {
    for env in "$session_env" "$starting_env"; do
        [ -f "$env" ] || continue
        (
            load_session "$env"
            [ -z "${WINEPREFIX:-}" ] || stop_wine
            end_ours "${XVFB_PID:-}" "${XVFB_START:-}"
        )
        rm -f "$env"
    done
}

# Ends what start has started, at once, and exits.
abandon_start() {
    trap '' INT TERM HUP
    hurry=1
    [ -z "$step_pid" ] || kill -KILL "$step_pid" 2>/dev/null || true
    # A job started just before the signal came (Xvfb) may not be written
    # down yet.
    ! still_ours "${!:-}" || kill "$!" 2>/dev/null || true
    stop_session
    echo "interrupted: the Wine session is stopped" >&2
    exit "$1"
}

# Debian's Wine finds its own fonts (Tahoma for "MS Shell Dlg", Marlett for
# the caption's buttons) only in the prefix. Each goes in under a temporary
# name, so an interruption leaves no cut font.
install_fonts() {
    fonts="$WINEPREFIX/drive_c/windows/Fonts"
    for font in /usr/share/wine/fonts/*.ttf; do
        [ -f "$font" ] || continue
        target="$fonts/${font##*/}"
        cmp -s "$font" "$target" || { cp "$font" "$target.part" && mv -f "$target.part" "$target"; }
    done
}

# HKCU settings. Managed: on a display of our own, with no window manager,
# Wine would wait 2 s for one each time a managed window is hidden, so its
# windows are its own; on another display its window manager manages them.
# ShowCrashDialog: a crash ends the program at once instead of opening
# Wine's crash dialog, which would wait for a click and take the focus.
# The desktop, with --desktop: Wine puts a program on the desktop that its
# AppDefaults name, a virtual one when Desktops gives it a size. It is the
# driver's alone: the default desktop, which the server's own programs
# have made by now, would change only with a new server, and a process
# started after the import sees its own at once; what the driver starts
# inherits its desktop. Without --desktop the keys go, in case a session
# with one used the prefix before.
write_settings() {
    driver_key="HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\${DRIVER##*/}\\Explorer"
    cat <<EOF
REGEDIT4

[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]
"Managed"="$1"

[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]
"ShowCrashDialog"=dword:00000000

EOF
    if [ -n "$2" ]; then
        cat <<EOF
[$driver_key]
"Desktop"="Velbrin"

[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]
"Velbrin"="$2"
EOF
    else
        cat <<EOF
[-$driver_key]

[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]
"Velbrin"=-
EOF
    fi
}

case "$command" in
start)
    arch=${1:?win32 or win64}
    prefix=${2:?prefix}
    driver=${3:?driver}
    shift 2
    for file in "$@"; do
        if [ ! -f "$file" ]; then
            echo "missing $file: build the Windows presets first" >&2
            exit 1
        fi
    done
    mkdir -p "$state"
    trap 'abandon_start 129' HUP
    trap 'abandon_start 130' INT
    trap 'abandon_start 143' TERM
    stop_session
    : >"$state/wineboot.log"
    # A first boot that was interrupted leaves a prefix that later boots do
    # not complete (DLLs missing): start that one again from nothing. It is
    # moved aside first, so that a removal cut short leaves no prefix that
    # looks whole.
    if [ -f "$prefix/.velbrin-first-boot" ]; then
        echo "removing $prefix, whose first boot did not finish"
        mv "$prefix" "$prefix.unfinished-boot.$$"
    fi
    for unfinished in "$prefix".unfinished-boot.*; do
        [ ! -e "$unfinished" ] || step "$state/wineboot.log" rm -rf "$unfinished"
    done
    mkdir -p "$prefix"
    if [ -f "$prefix/system.reg" ] && ! grep -q "^#arch=$arch\$" "$prefix/system.reg"; then
        echo "$prefix is not a $arch prefix: remove it and start again" >&2
        exit 1
    fi

    # No Mono or Gecko install dialogs (WINEDLLOVERRIDES), no Wine messages.
    cat >"$starting_env" <<EOF
WINEPREFIX='$(cd "$prefix" && pwd)'
WINEDEBUG='-all'
WINEDLLOVERRIDES='mscoree,mshtml='
DRIVER='$driver'
EOF
    if [ -n "$display" ]; then
        if ! xdpyinfo -display "$display" >/dev/null 2>&1; then
            echo "cannot open display $display" >&2
            rm -f "$starting_env"
            exit 1
        fi
        managed=Y
    else
        # Xvfb picks a free display number itself and writes it to the fd.
        rm -f "$state/display"
        Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$state/display" >"$state/xvfb.log" 2>&1 &
        xvfb_pid=$!
        echo "XVFB_PID=$xvfb_pid XVFB_START=$(start_time $xvfb_pid)" >>"$starting_env"
        i=0
        while [ ! -s "$state/display" ]; do
            i=$((i + 1))
            if [ $i -gt 100 ] || ! kill -0 $xvfb_pid 2>/dev/null; then
                echo "Xvfb did not start:" >&2
                cat "$state/xvfb.log" >&2
                stop_session
                exit 1
            fi
            sleep 0.1
        done
        display=":$(head -n1 "$state/display")"
        managed=N
    fi
    echo "DISPLAY='$display'" >>"$starting_env"
    load_session "$starting_env"

    # Once per run: creates the prefix the first time, updates it after that.
    export WINEARCH="$arch"
    [ -f "$WINEPREFIX/system.reg" ] || : >"$WINEPREFIX/.velbrin-first-boot"
    if ! step "$state/wineboot.log" wineboot -u; then
        echo "wineboot failed:" >&2
        cat "$state/wineboot.log" >&2
        stop_session
        exit 1
    fi
    rm -f "$WINEPREFIX/.velbrin-first-boot"
    install_fonts
    write_settings "$managed" "$desktop" >"$state/settings.reg"
    if ! step "$state/wineboot.log" wine reg import "$state/settings.reg"; then
        echo "the settings did not go in:" >&2
        cat "$state/wineboot.log" >&2
        stop_session
        exit 1
    fi

    if ! start_holder "$starting_env"; then
        stop_session
        exit 1
    fi
    mv "$starting_env" "$session_env"
    trap - HUP INT TERM
    echo "Wine session up: $arch prefix $WINEPREFIX, display $DISPLAY"
    ;;
run)
    if [ ! -f "$session_env" ]; then
        echo "no Wine session in $state (its session_start test sets it up)" >&2
        exit 1
    fi
    load_session "$session_env"
    exec "$@"
    ;;
restart)
    load_session "$session_env"
    stop_wine
    start_holder "$session_env"
    echo "Wine server restarted on $WINEPREFIX"
    ;;
stop)
    stop_session
    echo "Wine session stopped"
    ;;
*)
    echo "unknown command $command" >&2
    exit 2
    ;;
esac
