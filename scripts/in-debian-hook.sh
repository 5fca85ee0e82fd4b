#!/usr/bin/env bash
# mmdebstrap's hooks for scripts/in-debian.sh, in the run's namespaces, on
# the root that mmdebstrap makes at ROOT:
#
#   in-debian-hook.sh archives ROOT   (setup) binds each local archive of
#       $IN_DEBIAN_RUN/archives (NUL-separated paths) read-only at the same
#       path in the root, where apt and dpkg inside take its files
#   in-debian-hook.sh run ROOT        (customize) runs the run's COMMAND
#       (NUL-separated in $IN_DEBIAN_RUN/command) with the root as the /
#       of a mount namespace of its own, and leaves its exit status in
#       $IN_DEBIAN_RUN/status
#
# COMMAND gets in-debian.sh's standard streams, fds 241-243, and not the
# cache's lock, fd 244. The run hook exits 0 for any status of COMMAND, so
# that mmdebstrap goes on to keep the downloaded packages. When the root
# cannot be had, a hook leaves in $IN_DEBIAN_RUN/cannot the line that
# in-debian.sh prints, and fails. Mounts are in the run's mount namespace;
# the run hook takes its own and the archives down before mmdebstrap's.
set -euo pipefail
mode=$1 root=$2
run=$IN_DEBIAN_RUN
cannot() {
    printf '%s\n' "$*" >"$run/cannot"
    exit 1
}
archives=()
[ ! -f "$run/archives" ] || mapfile -d '' -t archives <"$run/archives"

if [ "$mode" = archives ]; then
    for path in "${archives[@]}"; do
        # A link in the root on the way (/bin, /var/run) would put the mount
        # elsewhere, outside the root too.
        part=$root
        IFS=/ read -ra names <<<"${path#/}"
        for name in "${names[@]}"; do
            part+=/$name
            [ ! -L "$part" ] ||
                cannot "the local archive file://$path lies under ${part#"$root"}, which a Debian root holds as a" \
                    "link: move the archive to another folder (under /srv or your home)"
        done
        mkdir -p -- "$root$path"
        mount -o bind,ro,nosuid,nodev,noexec -- "$path" "$root$path" ||
            cannot "the local archive file://$path cannot be bound into the root read-only (mount's output in" \
                "the run's log): copy it to a folder on a plain local disk"
    done
    exit 0
fi

mapfile -d '' -t command <"$run/command"
# The root a mount point, so that the command's mount namespace can make it
# its /. The copy of mmdebstrap's mounts under it comes down with it, in
# one detach (in a user namespace they cannot come down one by one); the
# archives bound at setup are under the root itself.
mount --rbind "$root" "$root"
unmount() {
    umount --lazy "$root"
    local path
    for path in "${archives[@]}"; do umount --lazy -- "$root$path" || true; done
}
trap unmount EXIT
mount --make-rprivate "$root"
echo "in-debian.sh: the Debian $IN_DEBIAN_RELEASE root is made ($((EPOCHSECONDS - IN_DEBIAN_STARTED)) s); running the command" >&243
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
# The root becomes the / of a mount namespace of COMMAND's own (pivot_root,
# the outer / detached), not a chroot(2): the kernel refuses a chrooted
# process a user namespace, which a plain user's root inside needs. After
# the pivot, the programs are the root's. The pivot's own errors go to the
# run's log (fd 246); fd 245 hears that it went well.
: >"$run/pivoted"
status=0 started=$EPOCHSECONDS
# shellcheck disable=SC2016 # the inner shell's own arguments
unshare --mount --propagation private -- bash -c '
    { cd -- "$1" && pivot_root . . && umount --lazy . && cd /; } 2>&246 || exit 1
    echo pivoted >&245
    exec env -i -C "$2" -- "${@:3}" 245>&- 246>&-' pivot "$root" "$where" "${environment[@]}" "${command[@]}" \
    <&241 >&242 2>&243 245>"$run/pivoted" 246>&2 241<&- 242>&- 243>&- 244>&- || status=$?
[ -s "$run/pivoted" ] ||
    cannot "the root cannot be made the / of a mount namespace of its own (pivot_root; its output in the run's log):" \
        "run it where mount namespaces are allowed (as root, or with user namespaces on)"
echo "$status" >"$run/status"
echo "$EPOCHSECONDS" >"$run/ended"
echo "in-debian.sh: the command ended (exit $status, $((EPOCHSECONDS - started)) s); keeping the packages it" \
    "downloaded and removing the root" >&243
