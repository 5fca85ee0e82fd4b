#!/bin/bash
# Builds Velbrin for Windows and opens its dialog under Wine, in a prefix of
# its own under build/. With $DISPLAY set the dialog opens there and the
# script waits until it is closed. Without a display it opens on a virtual
# one, clicks "Tous COM", saves a screenshot to build/screenshot.png and
# prints its path.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh
velbrin_need_packages "${VELBRIN_BUILD_PACKAGES[@]}" "${VELBRIN_WINE_PACKAGES[@]}"

cmake --preset win32 >/dev/null
cmake --build --preset win32

export WINEPREFIX="$root/build/wine-prefix"
export WINEDEBUG=-all
# No Mono or Gecko install dialogs.
export WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/system.reg" ] || export WINEARCH=win32
program="$root/build/win32/Velbrin.exe"
driver="$root/build/win32/tests/e2e/velbrin_e2e.exe"

xvfb_pid=
cleanup() {
    # Our prefix's processes, then our display.
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
# Stop at Ctrl-C, also where a command that catches it returns normally.
trap 'echo "interrupted" >&2; exit 130' INT TERM

headless=
if [ -z "${DISPLAY:-}" ]; then
    headless=1
    # Xvfb picks a free display number and writes it to the fd.
    display_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$display_file" ] && break
        sleep 0.1
    done
    if [ ! -s "$display_file" ]; then
        echo "Xvfb did not start" >&2
        exit 1
    fi
    export DISPLAY=":$(head -n1 "$display_file")"
    rm -f "$display_file"
fi

wineboot -u >/dev/null 2>&1
# Debian's Wine does not find its own fonts (Tahoma for "MS Shell Dlg",
# Marlett for the close box) unless they are in the prefix.
cp -n /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true

if [ -z "$headless" ]; then
    wine "$program"
    exit 0
fi

# In a Wine desktop window, which draws the dialog's frame and caption
# itself (there is no window manager here). The driver starts the program,
# clicks "Tous COM" and prints the dialog's frame.
log=$(mktemp)
wine explorer /desktop=Velbrin,640x480 "$driver" show "$program" >"$log" 2>&1 &
for _ in $(seq 300); do
    grep -q '^frame ' "$log" && break
    sleep 0.1
done
if ! grep -q '^frame ' "$log"; then
    echo "the dialog did not show:" >&2
    cat "$log" >&2
    exit 1
fi
grep '^shown' "$log"
read -r _ x y w h < <(grep '^frame ' "$log" | tr -d '\r')
rm -f "$log"
sleep 1  # let the last paint reach the X server
screenshot="$root/build/screenshot.png"
margin=12
import -window root -crop "$((w + 2 * margin))x$((h + 2 * margin))+$((x - margin))+$((y - margin))" +repage "$screenshot"
echo "$screenshot"
