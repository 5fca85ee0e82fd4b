#!/bin/sh
# The Wine session of one end-to-end run: a prefix and a virtual display of
# our own, and one Wine process held for the whole run.
#
#   wine_session.sh start   <state dir> <win32|win64> <prefix> <driver.exe> [Velbrin.exe...]
#   wine_session.sh run     <state dir> <command...>   (inside the session)
#   wine_session.sh restart <state dir>   (a new Wine server on the same prefix and display)
#   wine_session.sh stop    <state dir>
#
# Wine 8 keeps HKLM\HARDWARE\DEVICEMAP\SERIALCOMM in a volatile key that it
# rebuilds whenever its server starts; holding a process keeps the server,
# and so the fixtures seeded into it, up until stop.
set -eu

command=${1:?start, run, restart or stop}
state=${2:?state dir}
shift 2

# When a process started: with its pid, what tells it from a later process
# that got the same pid.
start_time() {
    [ -r "/proc/$1/stat" ] || return 1
    # Field 22; the name in field 2 may hold spaces, so count from its ')'.
    sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f20
}

# Kills a process we started, only if that pid still is that process.
kill_ours() {
    pid=$1
    started=$2
    [ -n "$pid" ] && [ -n "$started" ] || return 0
    [ "$(start_time "$pid" 2>/dev/null || true)" = "$started" ] || return 0
    kill "$pid" 2>/dev/null || true
}

load_session() {
    . "$state/session.env"
    export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES DISPLAY
}

# Starts the held process, which brings up the Wine server, and waits for it.
start_holder() {
    rm -f "$state/holder.log"
    wine "$DRIVER" hold >"$state/holder.log" 2>&1 &
    holder_pid=$!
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
    sed -i '/^HOLDER_/d' "$state/session.env"
    echo "HOLDER_PID=$holder_pid HOLDER_START=$(start_time $holder_pid)" >>"$state/session.env"
}

# Every process of our prefix, the held one included.
stop_wine() {
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    kill_ours "${HOLDER_PID:-}" "${HOLDER_START:-}"
}

stop_session() {
    [ -f "$state/session.env" ] || return 0
    load_session
    stop_wine
    kill_ours "${XVFB_PID:-}" "${XVFB_START:-}"
    rm -f "$state/session.env"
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
    stop_session
    # A first boot that was interrupted leaves a prefix that later boots do
    # not complete (DLLs missing): start that one again from nothing.
    if [ -f "$prefix/.velbrin-first-boot" ]; then
        echo "removing $prefix, whose first boot did not finish"
        rm -rf "$prefix"
    fi
    mkdir -p "$state" "$prefix"
    if [ -f "$prefix/system.reg" ] && ! grep -q "^#arch=$arch\$" "$prefix/system.reg"; then
        echo "$prefix is not a $arch prefix: remove it and start again" >&2
        exit 1
    fi

    # Xvfb picks a free display number itself and writes it to the fd.
    rm -f "$state/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$state/display" >"$state/xvfb.log" 2>&1 &
    xvfb_pid=$!
    i=0
    while [ ! -s "$state/display" ]; do
        i=$((i + 1))
        if [ $i -gt 100 ] || ! kill -0 $xvfb_pid 2>/dev/null; then
            echo "Xvfb did not start:" >&2
            cat "$state/xvfb.log" >&2
            kill $xvfb_pid 2>/dev/null || true
            exit 1
        fi
        sleep 0.1
    done

    cat >"$state/session.env" <<EOF
WINEPREFIX='$(cd "$prefix" && pwd)'
WINEDEBUG='-all'
WINEDLLOVERRIDES='mscoree,mshtml='
DISPLAY=':$(head -n1 "$state/display")'
DRIVER='$driver'
XVFB_PID=$xvfb_pid XVFB_START=$(start_time $xvfb_pid)
EOF
    # No Mono or Gecko install dialogs (WINEDLLOVERRIDES), no Wine messages.
    load_session
    # Once per run: creates the prefix the first time, updates it after that.
    export WINEARCH=$arch
    [ -f "$WINEPREFIX/system.reg" ] || : >"$WINEPREFIX/.velbrin-first-boot"
    if ! wineboot -u >"$state/wineboot.log" 2>&1; then
        echo "wineboot failed:" >&2
        cat "$state/wineboot.log" >&2
        stop_session
        exit 1
    fi
    rm -f "$WINEPREFIX/.velbrin-first-boot"
    # With no window manager on the display, Wine waits 2 s for one each
    # time a managed window is hidden; windows of its own need no such wait.
    # A crash ends the program at once instead of opening Wine's crash
    # dialog, which would wait for a click and take the focus.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >>"$state/wineboot.log" 2>&1
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >>"$state/wineboot.log" 2>&1

    if ! start_holder; then
        stop_session
        exit 1
    fi
    echo "Wine session up: $arch prefix $WINEPREFIX, display $DISPLAY"
    ;;
run)
    if [ ! -f "$state/session.env" ]; then
        echo "no Wine session in $state (its session_start test sets it up)" >&2
        exit 1
    fi
    load_session
    exec "$@"
    ;;
restart)
    load_session
    stop_wine
    start_holder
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
