#!/bin/bash
# A Wine session: a prefix, a display, and one Wine process held for the
# whole run. scripts/run.sh and the end-to-end tests both start theirs here,
# so the fonts, the settings and the cleanup are the same for both.
#
#   wine-session.sh start [--display <display>] [--desktop <width>x<height>]
#                         <state dir> <architecture> <prefix> <velbrin_session.exe> [file...]
#   wine-session.sh run     <state dir> <command...>   (inside the session)
#   wine-session.sh restart <state dir>   (a new Wine server on the same prefix and display)
#   wine-session.sh stop    <state dir>
#   wine-session.sh architectures   (the architectures: "NAME WINEARCH" a line)
#
# docs/wine-session.md says what a session holds and why, and how it ends.
# In short: each fact of a session is a file of its own in the state dir,
# read back as data, never sourced. Every process group the session starts
# (its Xvfb, its held process, each command of run) has a record in the
# state dir that the group holds locked while it lives; stop ends the live
# ones and lets Wine end its own: wineserver -k, then wineserver -w.
#
# The held process: Wine 8 keeps HKLM\HARDWARE\DEVICEMAP\SERIALCOMM in a
# volatile key that its mount manager rebuilds when the server starts its
# services, and Debian's wineserver ends (-p0) with its last process, so
# without one each test would start them again, under its seeded map;
# wineserver -p would keep the services, and the map, but not the desktop's
# explorer, which a test's program then starts and which holds that test's
# output open for 1 s after it.
set -euo pipefail
# shellcheck source=scripts/step.sh
. "$(dirname "${BASH_SOURCE[0]}")/step.sh"

# The project's words for the Wine architectures (the CTest labels), each
# with Wine's WINEARCH: the one list of them. CMake, run.sh and the e2e
# driver's table ask it (wine-session.sh architectures).
architectures='wine32 win32
wow64 win64'

usage() {
    cat <<'EOF'
usage: bash scripts/wine-session.sh start [--display DISPLAY] [--desktop WIDTHxHEIGHT]
                                    STATE_DIR ARCHITECTURE PREFIX VELBRIN_SESSION_EXE [FILE...]
       bash scripts/wine-session.sh run STATE_DIR COMMAND...
       bash scripts/wine-session.sh restart STATE_DIR
       bash scripts/wine-session.sh stop STATE_DIR
       bash scripts/wine-session.sh architectures
ARCHITECTURE is the first word of a line that "architectures" prints;
docs/wine-session.md says what each command does.
EOF
}
# A wrong command line: what is wrong, then the usage.
refuse() {
    echo "wine-session.sh: $*" >&2
    usage >&2
    exit 2
}

# Starts "$@" in a process group of its own, led by flock, which holds a
# lock on a record of the group in directory $1 for as long as the command
# runs: a record whose lock is free is stale, whatever process has its id
# now. The command gets no descriptor of the lock, so what Wine starts from
# it (its server, its services) cannot keep it. setsid puts the group in a
# session without a terminal: a terminal's Ctrl-C reaches only the scripts,
# whose traps stop the session. Its input is /dev/null. Sets group to its id
# and group_record to its record.
group=
group_record=
start_group() {
    local records=$1
    shift
    mkdir -p "$records"
    group_record=$(mktemp "$records/group.XXXXXX")
    # Not a group leader, a job of a script without job control: setsid
    # makes its group without a fork, so that $! is its id.
    setsid flock --close "$group_record" "$@" </dev/null &
    group=$!
    printf '%s\n' "$group" >"$group_record"
}

# Sends TERM to the live groups recorded in $1, and forgets the stale ones.
signal_groups() {
    local records=$1 record id
    for record in "$records"/group.*; do
        [ -f "$record" ] || continue
        id=
        read -r id <"$record" || true
        if [ -z "$id" ] || flock --nonblock "$record" true; then
            rm -f "$record"
        else
            kill -TERM -- "-$id" 2>/dev/null || true
        fi
    done
}

# Waits for the groups recorded in $1 to end, up to 10 s each; one still
# there then is killed.
await_groups() {
    local records=$1 record id
    for record in "$records"/group.*; do
        [ -f "$record" ] || continue
        if ! flock --wait 10 "$record" true; then
            id=
            read -r id <"$record" || true
            echo "process group $id outlived TERM by 10 s: killed" >&2
            [ -z "$id" ] || kill -KILL -- "-$id" 2>/dev/null || true
        fi
        rm -f "$record"
    done
}

# A fact of the session: the text of file $2 of state dir $1.
fact() {
    local value
    value=$(<"$1/$2")
    printf '%s' "$value"
}

load_session() {
    local state=$1
    WINEPREFIX=$(fact "$state" prefix)
    DISPLAY=
    [ ! -f "$state/display" ] || DISPLAY=$(fact "$state" display)
    # No Mono or Gecko install dialogs (WINEDLLOVERRIDES), no Wine messages.
    WINEDEBUG=-all
    WINEDLLOVERRIDES='mscoree,mshtml='
    export WINEPREFIX DISPLAY WINEDEBUG WINEDLLOVERRIDES
}

# Starts the held process and waits for it to say it is ready. It is the
# first Wine process of its server, so the server and Wine's own processes
# (services, devices, the desktop's explorer) start with its log as their
# output, and it keeps them up until stop: see Hold in tools/session.
start_holder() {
    local state=$1 i
    rm -f "$state/holder.log"
    start_group "$state/groups" wine "$(fact "$state" helper)" hold >"$state/holder.log" 2>&1
    for ((i = 0; ; i++)); do
        ! grep -q ready "$state/holder.log" 2>/dev/null || return 0
        if [ $i -gt 1200 ] || ! kill -0 "$group" 2>/dev/null; then
            if [ -s "$state/holder.log" ]; then
                echo "the held Wine process did not start; it said:" >&2
                cat "$state/holder.log" >&2
            else
                echo "the held Wine process did not start, and said nothing (to see why:" \
                    "WINEPREFIX=$WINEPREFIX wine $(fact "$state" helper) hold)" >&2
            fi
            return 1
        fi
        sleep 0.1
    done
}

# Ends the session's Wine: what has not reached the Wine server yet goes
# with its group; the server ends the rest, saves the registry and exits.
stop_wine() {
    local state=$1
    signal_groups "$state/groups"
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    await_groups "$state/groups"
}

# The session in $1, up or half made: its Wine, then its display.
stop_session() {
    local state=$1
    rm -f "$state/up"
    if [ -f "$state/prefix" ]; then
        (
            load_session "$state"
            stop_wine "$state"
        )
    fi
    signal_groups "$state/display-server"
    await_groups "$state/display-server"
    rm -f "$state/prefix" "$state/display"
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
# AppDefaults name, a virtual one when Desktops gives it a size; what it
# starts inherits its desktop. Without --desktop the keys go, in case a
# session with one used the prefix before.
write_settings() {
    local managed=$1 desktop=$2 helper
    helper=$(fact "$state" helper)
    local key="HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\${helper##*/}\\Explorer"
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

# Interrupted: ends what start has started, and exits.
abandon_start() {
    trap '' INT TERM HUP
    [ -z "$step_pid" ] || kill -TERM "$step_pid" 2>/dev/null || true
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

# Opens a display of the session's own; Xvfb picks a free number itself and
# writes it to the fd given, so two sessions never take the same one.
start_display() {
    local state=$1 i
    rm -f "$state/display-number"
    start_group "$state/display-server" \
        Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$state/display-number" >"$state/xvfb.log" 2>&1
    for ((i = 0; ; i++)); do
        [ ! -s "$state/display-number" ] || break
        if [ $i -gt 100 ] || ! kill -0 "$group" 2>/dev/null; then
            give_up "$state" "Xvfb did not start:" "$(cat "$state/xvfb.log")"
        fi
        sleep 0.1
    done
    printf ':%s' "$(head -n1 "$state/display-number")" >"$state/display"
}

start() {
    local display='' desktop='' state arch winearch='' prefix helper file unfinished managed name wine_name
    while :; do
        case ${1:-} in
            --display | --desktop)
                if [ $# -lt 2 ] || [ -z "$2" ]; then refuse "$1 needs a value"; fi
                if [ "$1" = --display ]; then display=$2; else desktop=$2; fi
                ;;
            *) break ;;
        esac
        shift 2
    done
    [[ $desktop =~ ^([1-9][0-9]*x[1-9][0-9]*)?$ ]] || refuse "--desktop takes WIDTHxHEIGHT, not $desktop"
    [ $# -ge 4 ] || refuse "start needs a state dir, an architecture, a prefix and velbrin_session.exe"
    state=$1 arch=$2 prefix=$3 helper=$4
    # The one place that turns the project's word for an architecture into
    # Wine's.
    while read -r name wine_name; do
        [ "$name" != "$arch" ] || winearch=$wine_name
    done <<<"$architectures"
    [ -n "$winearch" ] || refuse "the architecture is one of: $(cut -d' ' -f1 <<<"$architectures" | paste -sd ' '); not $arch"
    shift 3
    for file in "$@"; do
        if [ ! -f "$file" ]; then
            echo "missing $file: build the Windows presets first" >&2
            exit 1
        fi
    done
    mkdir -p "$state"
    # The session's lock, taken here and inherited by every group the
    # session starts, so that it is held for as long as any of them lives:
    # a second start on this state dir, while this one runs or its session
    # is up, is refused rather than ending the first one's session.
    exec {session_lock}>>"$state/lock"
    if ! flock --nonblock "$session_lock"; then
        echo "the Wine session in $state is in use by another run (its processes hold $state/lock):" \
            "let that run end, or end its session: bash scripts/wine-session.sh stop $state" >&2
        exit 1
    fi
    trap 'abandon_start "$state" 129' HUP
    trap 'abandon_start "$state" 130' INT
    trap 'abandon_start "$state" 143' TERM
    stop_session "$state"

    : >"$state/wineboot.log"
    # A first boot that was interrupted leaves a prefix that later boots do
    # not complete (DLLs missing): start that one again from nothing. It is
    # moved aside first, so that a removal cut short leaves no prefix that
    # looks whole.
    if [ -f "$prefix/.velbrin-first-boot" ]; then
        step_note "removing $prefix, whose first boot did not finish"
        mv "$prefix" "$prefix.unfinished-boot.$$"
    fi
    for unfinished in "$prefix".unfinished-boot.*; do
        [ ! -e "$unfinished" ] || step rm -rf "$unfinished" >>"$state/wineboot.log" 2>&1
    done
    mkdir -p "$prefix"
    if [ -f "$prefix/system.reg" ] && ! grep -q "^#arch=$winearch\$" "$prefix/system.reg"; then
        give_up "$state" "$prefix is not a $arch prefix: remove it and start again"
    fi

    printf '%s' "$(cd "$prefix" && pwd)" >"$state/prefix"
    printf '%s' "$helper" >"$state/helper"
    if [ -n "$display" ]; then
        xdpyinfo -display "$display" >/dev/null 2>&1 ||
            give_up "$state" "cannot open display $display: start it, or let the session open one of its own" \
                "(no --display)"
        printf '%s' "$display" >"$state/display"
        managed=Y
    else
        start_display "$state"
        managed=N
    fi
    load_session "$state"

    # The held process is the server's first: the server creates the prefix
    # the first time (wineboot), updates it after a new Wine. A first boot
    # is the one long step, with a line when it starts and when it ends.
    export WINEARCH="$winearch"
    local first_boot='' started=$SECONDS
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        first_boot=1
        : >"$WINEPREFIX/.velbrin-first-boot"
        step_note "making the $arch Wine prefix $WINEPREFIX (its first boot)..."
    fi
    start_holder "$state" || give_up "$state"
    rm -f "$WINEPREFIX/.velbrin-first-boot"
    [ -z "$first_boot" ] || step_note "making the $arch Wine prefix $WINEPREFIX: done in $((SECONDS - started)) s"
    install_fonts
    write_settings "$managed" "$desktop" >"$state/settings.reg"
    step wine reg import "$state/settings.reg" >>"$state/wineboot.log" 2>&1 ||
        give_up "$state" "the settings did not go in:" "$(cat "$state/wineboot.log")"
    : >"$state/up"
    trap - HUP INT TERM
    echo "Wine session up: $arch prefix $WINEPREFIX, display $DISPLAY"
}

# A command in the session, in a group of its own that stop ends; a signal
# to run is passed on to it.
run() {
    local state=${1:?state dir} status=0
    shift
    if [ ! -f "$state/up" ]; then
        echo "no Wine session in $state (its session_start test sets it up)" >&2
        exit 1
    fi
    load_session "$state"
    local passed_on
    trap 'passed_on=1; kill -INT -- "-$group" 2>/dev/null || true' INT
    trap 'passed_on=1; kill -TERM -- "-$group" 2>/dev/null || true' TERM HUP
    start_group "$state/groups" "$@"
    # A signal passed on cuts wait short; the command's own status is the
    # one that counts.
    while :; do
        passed_on=
        status=0
        wait "$group" || status=$?
        [ -n "$passed_on" ] || break
    done
    rm -f "$group_record"
    exit "$status"
}

main() {
    [ $# -gt 0 ] || refuse "no command given"
    local command=$1
    shift
    case $command in
        -h | --help)
            usage
            ;;
        architectures)
            printf '%s\n' "$architectures"
            ;;
        start)
            start "$@"
            ;;
        run)
            [ $# -ge 2 ] || refuse "run needs a state dir and a command"
            run "$@"
            ;;
        restart)
            [ $# -eq 1 ] || refuse "restart takes a state dir"
            load_session "$1"
            stop_wine "$1"
            start_holder "$1"
            echo "Wine server restarted on $WINEPREFIX"
            ;;
        stop)
            [ $# -eq 1 ] || refuse "stop takes a state dir"
            stop_session "$1"
            echo "Wine session stopped"
            ;;
        *)
            refuse "unknown command $command"
            ;;
    esac
}

main "$@"
