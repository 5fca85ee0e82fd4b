#!/usr/bin/env bash
# mmdebstrap's customize hook for scripts/in-debian.sh: runs the run's
# COMMAND (NUL-separated in $IN_DEBIAN_RUN/command) in the root that
# mmdebstrap has just made at $1, and leaves its exit status in
# $IN_DEBIAN_RUN/status. COMMAND gets in-debian.sh's standard streams, fds
# 241-243, and not the cache's lock, fd 244. It exits 0 for any status, so
# that mmdebstrap goes on to keep the downloaded packages; the mounts it
# makes are in the run's mount namespace, and it takes them down before
# mmdebstrap's own.
set -euo pipefail
root=$1
run=$IN_DEBIAN_RUN
mapfile -d '' -t command <"$run/command"

# The root a mount point, so that its / is one: a command in it that makes
# a mount namespace with private propagation (in-debian.sh, nested) needs
# that. The copy of mmdebstrap's mounts under it comes down with it, in
# one detach (in a user namespace they cannot come down one by one).
mount --rbind "$root" "$root"
trap 'umount --lazy "$root"' EXIT
mount --make-rprivate "$root"
mkdir -p "$root/dev/shm"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
if [ -n "$IN_DEBIAN_OUTPUT" ]; then
    mkdir -p "$root/output"
    mount --bind "$IN_DEBIAN_OUTPUT" "$root/output"
fi
where=/
if [ -d "$run/src" ]; then
    mv "$run/src" "$root/src"
    where=/src
fi
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

environment=(HOME=/root USER=root LOGNAME=root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    TERM="${TERM:-dumb}")
[ -z "${CI+set}" ] || environment+=(CI="$CI")
# Ctrl-C is COMMAND's to handle; this hook waits for it and reports.
trap : INT
status=0
chroot "$root" env -i -C "$where" -- "${environment[@]}" "${command[@]}" \
    <&241 >&242 2>&243 241<&- 242>&- 243>&- 244>&- || status=$?
echo "$status" >"$run/status"
