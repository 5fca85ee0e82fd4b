#!/bin/bash
# A Wine session: a prefix, a display, and one Wine process held for the
# whole run. scripts/run.sh and the end-to-end tests both start theirs here,
# so the fonts, the settings and the cleanup are the same for both.
#
#   wine-session.sh start [--display <display>] [--desktop <width>x<height>] [--mark <id>]
#                         <state dir> <win32|win64> <prefix> <velbrin_session.exe> [file...]
#   wine-session.sh run     <state dir> <command...>   (inside the session)
#   wine-session.sh restart <state dir>   (a new Wine server on the same prefix and display)
#   wine-session.sh stop [--now] <state dir>
#
# A session's processes are those that carry its mark, VELBRIN_SESSION=<id>,
# in the environment they started with: start and run put it in the
# environment of what they start (Xvfb, Wine's server and processes), which
# passes it on. stop ends those and no other: not another session's, nor
# another user's, though they run the same programs. The id is new, or the
# one --mark gives, which no process may carry yet but the caller and those
# it runs under: run.sh gives its own, so that what it starts is the
# session's too. A stop never ends itself or those it runs under.
#
# start opens a virtual display of its own, which has no window manager;
# with --display the windows open on that display instead, and its window
# manager manages them. With --desktop the session's program (the held
# process, and run.sh's "show"), and what it starts, run in a Wine desktop
# window of that size (a virtual desktop), which Wine puts at the top left
# corner of a display with no window manager. The files after
# velbrin_session.exe (tools/session) must exist. Interrupted (INT, TERM or
# HUP), start ends all it had started and exits with 128 + the signal's
# number; a prefix whose first boot it cut short is made again from nothing
# by the next start. stop --now, for an interruption, gives the Wine server
# 1 s to save the registry and end, and kills it then.
#
# Wine 8 keeps HKLM\HARDWARE\DEVICEMAP\SERIALCOMM in a volatile key that it
# rebuilds whenever its server starts; holding a process keeps the server,
# and so the fixtures seeded into it, up until stop.
set -euo pipefail
# shellcheck source=scripts/step.sh
. "$(dirname "${BASH_SOURCE[0]}")/step.sh"

# Set by stop --now and by an interrupted start.
hurry=

# Sets the array named $1 to the live processes that carry mark $2, but
# this one and those it runs under (a subshell of this script, forked with
# its environment, and this script among them); with $3 = wine, to Wine's
# own of them.
# Another user's environment cannot be read, so theirs are never listed.
marked_processes() {
    local -n found=$1
    local mark=$2 only=${3:-} pid environ listed fields exe
    local -A callers=()
    # Up the parents, from field 4 of stat; the name in field 2 may hold
    # spaces and ")", so the fields are counted from its last ") ".
    pid=$BASHPID
    while [ "$pid" -gt 1 ] && read -r fields <"/proc/$pid/stat" 2>/dev/null; do
        callers[$pid]=1
        read -r _ pid _ <<<"${fields##*) }"
    done
    # grep runs with the mark emptied: this shell may carry it, and grep
    # must not find itself.
    listed=$(VELBRIN_SESSION='' exec grep -lsxzF "VELBRIN_SESSION=$mark" /proc/[0-9]*/environ) || true
    found=()
    for environ in $listed; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        [ -z "${callers[$pid]:-}" ] || continue
        # Not one that has ended, only not yet reaped (state Z, field 3).
        read -r fields <"/proc/$pid/stat" 2>/dev/null || continue
        [[ ${fields##*) } != Z* ]] || continue
        if [ "$only" = wine ]; then
            exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
            case ${exe##*/} in
                wine | wine64 | wine-preloader | wine64-preloader | wineserver*) ;;
                *) continue ;;
            esac
        fi
        found+=("$pid")
    done
}

# Ends every process that carries mark $1: TERM for 1 s, then KILL. Done
# after two scans in a row find none, so that one forked as it looked, which
# has the mark only once it has started its program, is not missed.
end_marked() {
    local mark=$1 i quiet=0 signal=TERM
    local -a left
    for ((i = 0; i < 40 && quiet < 2; i++)); do
        marked_processes left "$mark"
        if [ ${#left[@]} = 0 ]; then
            quiet=$((quiet + 1))
        else
            quiet=0
            [ $i -lt 20 ] || signal=KILL
            kill -"$signal" "${left[@]}" 2>/dev/null || true
        fi
        sleep 0.05
    done
}

load_session() {
    # shellcheck source=/dev/null  # written by start
    . "$1"
    export VELBRIN_SESSION WINEPREFIX WINEDEBUG WINEDLLOVERRIDES DISPLAY
}

# Starts the held process, which brings up the Wine server, and waits for
# it to say it is ready.
start_holder() {
    local state=$1 holder i
    rm -f "$state/holder.log"
    # shellcheck disable=SC2153  # HELPER comes from the session file
    wine "$HELPER" hold >"$state/holder.log" 2>&1 &
    holder=$!
    for ((i = 0; ; i++)); do
        ! grep -q ready "$state/holder.log" 2>/dev/null || return 0
        if [ $i -gt 600 ] || ! kill -0 "$holder" 2>/dev/null; then
            echo "the held Wine process did not start:" >&2
            cat "$state/holder.log" >&2
            return 1
        fi
        sleep 0.1
    done
}

# Ends the session's Wine processes, the held one included, and leaves its
# display. wineserver -k has the server end them, save the registry and
# exit; wineserver -w returns as soon as it has. A process cut short while it
# started another leaves the server waiting 3 s for that one before it saves
# and exits: in a hurry, a server still up after 1 s is killed (else after
# 10 s). A process that was starting as the server ended outlives it: those
# are looked up and killed last.
stop_wine() {
    local stopper waiter patience=200 i
    local -a left
    [ -z "$hurry" ] || patience=20
    wineserver -k 2>/dev/null &
    stopper=$!
    wineserver -w 2>/dev/null &
    waiter=$!
    for ((i = 1; ; i++)); do
        kill -0 "$waiter" 2>/dev/null || break
        if [ $i = $patience ]; then
            wineserver -k9 2>/dev/null || true
        elif [ $i -gt $((patience + 20)) ]; then
            break
        fi
        sleep 0.05
    done
    # wineserver -k checks for the end only now and then.
    kill "$stopper" "$waiter" 2>/dev/null || true
    wait "$stopper" "$waiter" 2>/dev/null || true
    for ((i = 0; i < 10; i++)); do
        marked_processes left "$VELBRIN_SESSION" wine
        [ ${#left[@]} != 0 ] || break
        kill -KILL "${left[@]}" 2>/dev/null || true
        sleep 0.05
    done
}

# The session in $1 that is up, or what an interrupted start left: its Wine
# processes, then all else that carries its mark (the display, a command
# that run started).
stop_session() {
    local state=$1 env
    for env in "$state/session.env" "$state/starting.env"; do
        [ -f "$env" ] || continue
        (
            load_session "$env"
            [ -z "${WINEPREFIX:-}" ] || stop_wine
            end_marked "$VELBRIN_SESSION"
        )
        rm -f "$env"
    done
}

# Debian's Wine finds its own fonts (Tahoma for "MS Shell Dlg", Marlett for
# the caption's buttons) only in the prefix. Each goes in under a temporary
# name, so an interruption leaves no cut font.
install_fonts() {
    local fonts="$WINEPREFIX/drive_c/windows/Fonts" font target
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
# session program's alone: the default desktop, which the server's own
# programs have made by now, would change only with a new server, and a
# process started after the import sees its own at once; what it starts
# inherits its desktop. Without --desktop the keys go, in case a session
# with one used the prefix before.
write_settings() {
    local managed=$1 desktop=$2
    local key="HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\${HELPER##*/}\\Explorer"
    cat <<EOF
REGEDIT4

[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]
"Managed"="$managed"

[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]
"ShowCrashDialog"=dword:00000000

EOF
    if [ -n "$desktop" ]; then
        cat <<EOF
[$key]
"Desktop"="Velbrin"

[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]
"Velbrin"="$desktop"
EOF
    else
        cat <<EOF
[-$key]

[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]
"Velbrin"=-
EOF
    fi
}

# Interrupted: ends what start has started, at once, and exits.
abandon_start() {
    trap '' INT TERM HUP
    hurry=1
    stop_session "$1"
    echo "interrupted: the Wine session is stopped" >&2
    exit "$2"
}

# A start that cannot go on: what it started ends with it.
give_up() {
    local state=$1
    shift
    printf '%s\n' "$@" >&2
    stop_session "$state"
    exit 1
}

start() {
    local display='' desktop='' mark='' state arch prefix helper file unfinished managed
    local -a carriers
    while :; do
        case ${1:-} in
            --display) display=${2:?--display needs a display} ;;
            --desktop) desktop=${2:?--desktop needs a size} ;;
            --mark) mark=${2:?--mark needs an id} ;;
            *) break ;;
        esac
        shift 2
    done
    if [[ ! $desktop =~ ^([1-9][0-9]*x[1-9][0-9]*)?$ ]]; then
        echo "--desktop takes <width>x<height>, not $desktop" >&2
        exit 2
    fi
    # In a single-quoted line of the session file, and in grep's pattern.
    if [[ ! $mark =~ ^[A-Za-z0-9._-]*$ ]]; then
        echo "--mark takes letters, digits and ._-, not $mark" >&2
        exit 2
    fi
    state=${1:?state dir}
    arch=${2:?win32 or win64}
    prefix=${3:?prefix}
    helper=${4:?velbrin_session.exe}
    shift 3
    for file in "$@"; do
        if [ ! -f "$file" ]; then
            echo "missing $file: build the Windows presets first" >&2
            exit 1
        fi
    done
    mkdir -p "$state"
    trap 'abandon_start "$state" 129' HUP
    trap 'abandon_start "$state" 130' INT
    trap 'abandon_start "$state" 143' TERM
    stop_session "$state"
    if [ -z "$mark" ]; then
        mark=$(</proc/sys/kernel/random/uuid)
    else
        marked_processes carriers "$mark"
        if [ ${#carriers[@]} != 0 ]; then
            echo "mark $mark is carried by other processes (${carriers[*]}): their stop would end this session's" >&2
            exit 1
        fi
    fi
    # What start has started so far, from before the first thing it starts;
    # renamed to session.env once the session is up, so that run never
    # enters a half-made one.
    local env="$state/starting.env"
    echo "VELBRIN_SESSION='$mark'" >"$env"
    export VELBRIN_SESSION=$mark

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
        [ ! -e "$unfinished" ] || step rm -rf "$unfinished" >>"$state/wineboot.log" 2>&1
    done
    mkdir -p "$prefix"
    if [ -f "$prefix/system.reg" ] && ! grep -q "^#arch=$arch\$" "$prefix/system.reg"; then
        give_up "$state" "$prefix is not a $arch prefix: remove it and start again"
    fi

    # No Mono or Gecko install dialogs (WINEDLLOVERRIDES), no Wine messages.
    cat >>"$env" <<EOF
WINEPREFIX='$(cd "$prefix" && pwd)'
WINEDEBUG='-all'
WINEDLLOVERRIDES='mscoree,mshtml='
HELPER='$helper'
EOF
    if [ -n "$display" ]; then
        xdpyinfo -display "$display" >/dev/null 2>&1 || give_up "$state" "cannot open display $display"
        managed=Y
    else
        # Xvfb picks a free display number itself and writes it to the fd.
        local xvfb i
        rm -f "$state/display"
        Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$state/display" >"$state/xvfb.log" 2>&1 &
        xvfb=$!
        for ((i = 0; ; i++)); do
            [ ! -s "$state/display" ] || break
            if [ $i -gt 100 ] || ! kill -0 "$xvfb" 2>/dev/null; then
                give_up "$state" "Xvfb did not start:" "$(cat "$state/xvfb.log")"
            fi
            sleep 0.1
        done
        display=":$(head -n1 "$state/display")"
        managed=N
    fi
    echo "DISPLAY='$display'" >>"$env"
    load_session "$env"

    # Once per run: creates the prefix the first time, updates it after that.
    export WINEARCH="$arch"
    [ -f "$WINEPREFIX/system.reg" ] || : >"$WINEPREFIX/.velbrin-first-boot"
    step wineboot -u >>"$state/wineboot.log" 2>&1 ||
        give_up "$state" "wineboot failed:" "$(cat "$state/wineboot.log")"
    rm -f "$WINEPREFIX/.velbrin-first-boot"
    install_fonts
    write_settings "$managed" "$desktop" >"$state/settings.reg"
    step wine reg import "$state/settings.reg" >>"$state/wineboot.log" 2>&1 ||
        give_up "$state" "the settings did not go in:" "$(cat "$state/wineboot.log")"
    start_holder "$state" || give_up "$state"
    mv "$env" "$state/session.env"
    trap - HUP INT TERM
    echo "Wine session up: $arch prefix $WINEPREFIX, display $DISPLAY"
}

main() {
    local command=${1:?start, run, restart or stop} state
    shift
    case $command in
        start)
            start "$@"
            ;;
        run)
            state=${1:?state dir}
            shift
            if [ ! -f "$state/session.env" ]; then
                echo "no Wine session in $state (its session_start test sets it up)" >&2
                exit 1
            fi
            load_session "$state/session.env"
            exec "$@"
            ;;
        restart)
            state=${1:?state dir}
            load_session "$state/session.env"
            stop_wine
            start_holder "$state"
            echo "Wine server restarted on $WINEPREFIX"
            ;;
        stop)
            if [ "${1:-}" = --now ]; then
                hurry=1
                shift
            fi
            stop_session "${1:?state dir}"
            echo "Wine session stopped"
            ;;
        *)
            echo "unknown command $command" >&2
            exit 2
            ;;
    esac
}

main "$@"
