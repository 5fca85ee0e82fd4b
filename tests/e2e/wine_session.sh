#!/bin/sh
# The Wine session of one end-to-end run: a prefix and a virtual display of
# our own, and one Wine process held for the whole run.
#
#   wine_session.sh start <state dir> <prefix> <driver.exe> [Velbrin.exe]
#   wine_session.sh run   <state dir> <command...>   (inside the session)
#   wine_session.sh stop  <state dir>
#
# Wine 8 keeps HKLM\HARDWARE\DEVICEMAP\SERIALCOMM in a volatile key that it
# rebuilds whenever its server starts; holding a process keeps the server,
# and so the fixtures seeded into it, up until stop.
set -eu

command=${1:?start, run or stop}
state=${2:?state dir}
shift 2

stop_session() {
    [ -f "$state/session.env" ] || return 0
    . "$state/session.env"
    export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES DISPLAY
    # Every process of our prefix, the held one included, then the display.
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    [ -n "${HOLDER_PID:-}" ] && kill "$HOLDER_PID" 2>/dev/null || true
    [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
    rm -f "$state/session.env"
}

case "$command" in
start)
    prefix=${1:?prefix}
    driver=${2:?driver}
    shift
    for file in "$@"; do
        if [ ! -f "$file" ]; then
            echo "missing $file: build the win32 preset first" >&2
            exit 1
        fi
    done
    stop_session
    mkdir -p "$state" "$prefix"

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
    display=":$(head -n1 "$state/display")"

    WINEPREFIX=$(cd "$prefix" && pwd)
    WINEDEBUG=-all
    # No Mono or Gecko install dialogs.
    WINEDLLOVERRIDES="mscoree,mshtml="
    DISPLAY=$display
    export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES DISPLAY
    cat >"$state/session.env" <<EOF
WINEPREFIX='$WINEPREFIX'
WINEDEBUG='$WINEDEBUG'
WINEDLLOVERRIDES='$WINEDLLOVERRIDES'
DISPLAY='$DISPLAY'
XVFB_PID=$xvfb_pid
EOF
    # Once per run: creates the prefix the first time, updates it after that.
    [ -f "$WINEPREFIX/system.reg" ] || export WINEARCH=win32
    if ! wineboot -u >"$state/wineboot.log" 2>&1; then
        echo "wineboot failed:" >&2
        cat "$state/wineboot.log" >&2
        stop_session
        exit 1
    fi

    # With no window manager on the display, Wine waits 2 s for one each
    # time a managed window is hidden; windows of its own need no such wait.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >>"$state/wineboot.log" 2>&1

    wine "$driver" hold >"$state/holder.log" 2>&1 &
    echo "HOLDER_PID=$!" >>"$state/session.env"
    i=0
    until grep -q ready "$state/holder.log" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt 600 ]; then
            echo "the held Wine process did not start:" >&2
            cat "$state/holder.log" >&2
            stop_session
            exit 1
        fi
        sleep 0.1
    done
    echo "Wine session up: prefix $WINEPREFIX, display $DISPLAY"
    ;;
run)
    if [ ! -f "$state/session.env" ]; then
        echo "no Wine session in $state (the e2e_session_start test sets it up)" >&2
        exit 1
    fi
    . "$state/session.env"
    export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES DISPLAY
    exec "$@"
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
