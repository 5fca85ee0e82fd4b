#!/bin/sh
# "Tous COM" against the serial-port map as Wine's mount manager fills it
# when its server starts, from the port table HKLM\Software\Wine\Ports: the
# path real ports take. Nothing is written into the map itself.
#
#   system_map.sh <state dir> <driver.exe> <Velbrin.exe> <scenario>
# The scenario (scenarios.txt's system_map registration) gets the map's names.
set -eu
here=$(dirname "$0")
state=${1:?state dir}
driver=${2:?driver}
program=${3:?Velbrin.exe}
scenario=${4:?scenario}
session="$here/../../scripts/wine-session.sh"
in_session() { bash "$session" run "$state" "$@"; }
ports='HKLM\Software\Wine\Ports'

# Two pseudo-terminals, held open while the server starts: Wine maps a port
# only to a device that exists. Their holder ends with this script, however
# it ends: the EXIT trap ends it, and a SIGKILL of the script reaches it as
# its parent-death signal.
ptys="$state/ptys"
rm -f "$ptys"
/usr/bin/python3 -c '
import ctypes, os, pty, signal, sys, time
PR_SET_PDEATHSIG = 1
ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
if os.getppid() != int(sys.argv[1]):
    sys.exit(0)  # the script has gone already
ends = [pty.openpty() for _ in range(2)]
print(" ".join(os.ttyname(slave) for _, slave in ends), flush=True)
time.sleep(600)' $$ >"$ptys" &
pty_pid=$!
cleanup() {
    kill $pty_pid 2>/dev/null || true
    in_session wine reg delete "$ports" /v COM7 /f >/dev/null 2>&1 || true
    in_session wine reg delete "$ports" /v COM12 /f >/dev/null 2>&1 || true
}
trap cleanup EXIT
# A signal ends the script through its EXIT trap (sh runs none on a death
# by signal).
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
i=0
until [ -s "$ptys" ]; do
    i=$((i + 1))
    [ $i -le 50 ] || { echo "no pseudo-terminals"; exit 1; }
    sleep 0.1
done
read -r pty7 pty12 <"$ptys"
echo "COM7 = $pty7, COM12 = $pty12"

in_session wine reg add "$ports" /v COM7 /d "$pty7" /f >/dev/null
in_session wine reg add "$ports" /v COM12 /d "$pty12" /f >/dev/null
bash "$session" restart "$state"

# The map as another client reads it, in its enumeration order.
i=0
while :; do
    map=$(in_session wine "$driver" serial_map | tr -d '\r')
    if echo "$map" | grep -qx COM7 && echo "$map" | grep -qx COM12; then
        break
    fi
    i=$((i + 1))
    if [ $i -gt 50 ]; then
        echo "FAIL: the mount manager did not map COM7 and COM12; the map holds: $(echo $map)"
        exit 1
    fi
    sleep 0.2
done
echo "the map holds: $(echo $map)"
# shellcheck disable=SC2086  # one argument per name
in_session wine "$driver" "$scenario" "$program" $map
