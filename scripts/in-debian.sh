#!/usr/bin/env bash
# Runs a command as root in a fresh copy of a Debian root made from Debian's
# own packages, as on a newcomer's machine of that release.
#
#   bash scripts/in-debian.sh [--packages "P1 P2=VERSION ..."] [--backports]
#        [--mirror URL] [--security-mirror URL] [--source DIR] [--output DIR]
#        [--] RELEASE COMMAND [ARG...]
#
# The pristine root (mmdebstrap's minbase, git, ca-certificates and the
# --packages, which may be pinned to a version) is made once and kept in
# ${XDG_CACHE_HOME:-~/.cache}/velbrin/debian, and made anew when the
# archive's package lists change. The suites are RELEASE, -updates and
# -security; --backports adds RELEASE-backports, which apt uses only for a
# version pinned here. Downloaded packages are kept beside it, so a second
# run installs from them.
#
# Each run works on a copy of the pristine root (a copy, not an overlay: in
# a user namespace overlayfs refuses the directory renames dpkg makes), in a
# mount and pid namespace of its own: however the run ends (Ctrl-C and a
# kill included) nothing stays mounted or running, and the copy is removed
# by a watcher that outlives the run. --source DIR copies the tree (with its
# git history and any uncommitted change) to /src in the root, where COMMAND
# starts; --output DIR is bound read-write at /output.
#
# Exits with COMMAND's status, or 125 when the root cannot be had, after one
# line that starts "in-debian.sh: " and says why and what to do.
set -euo pipefail
# In braces, read whole before it runs: an edit of this file during a run
# does not change that run.
{
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Removes what only the namespace's root may remove: as a plain user (mode
# unshare), files of subordinate ids.
remove_tree() {
    if [ "$mode" = root ]; then rm -rf "$@"; else unshare --user --map-auto --map-root-user rm -rf "$@"; fi
}
# When process $1 started, which tells it from a later one of its pid.
start_time() {
    cut -d' ' -f22 "/proc/$1/stat" 2>/dev/null
}
# Whether process $1 still is the one that started at $2.
alive() {
    [ "$(start_time "$1")" = "$2" ]
}

# The watcher's call, once a run has ended: its folder goes.
if [ "${1:-}" = --remove-run ]; then
    mode=$2
    remove_tree "$3"
    exit
fi
cannot() {
    echo "in-debian.sh: $*" >&2
    exit 125
}
usage() {
    echo "usage: bash scripts/in-debian.sh [--packages LIST] [--backports] [--mirror URL] [--security-mirror URL]" \
        "[--source DIR] [--output DIR] [--] RELEASE COMMAND [ARG...]" >&2
    exit 2
}

packages='' backports='' source_dir='' output_dir=''
mirror=http://deb.debian.org/debian
security_mirror=http://deb.debian.org/debian-security
while [ $# -gt 0 ]; do
    case $1 in
        --packages) packages=${2?}; shift 2 ;;
        --backports) backports=1; shift ;;
        --mirror) mirror=${2%/}; shift 2 ;;
        --security-mirror) security_mirror=${2%/}; shift 2 ;;
        --source) source_dir=$(cd "${2?}" && pwd); shift 2 ;;
        --output) output_dir=$(cd "${2?}" && pwd); shift 2 ;;
        --) shift; break ;;
        -*) usage ;;
        *) break ;;
    esac
done
[ $# -ge 2 ] || usage
release=$1
shift
[[ $release =~ ^[a-z]+$ ]] || usage

# As root, mmdebstrap's root mode; as another user, its unshare mode, and
# our namespaces map that user's subordinate ids (util-linux's --map-auto).
if [ "$(id -u)" -eq 0 ]; then
    mode=root
    userns=()
else
    mode=unshare
    userns=(--user --map-auto --map-root-user)
    if ! grep -qs "^$(id -un):" /etc/subuid || ! unshare "${userns[@]}" true 2>/dev/null; then
        cannot "not root, and $(id -un) cannot make a user namespace with subordinate ids" \
            "(no line for $(id -un) in /etc/subuid and /etc/subgid, or user namespaces are off):" \
            "run it as root, or add \"$(id -un):100000:65536\" to both files"
    fi
fi
if ! command -v mmdebstrap >/dev/null; then
    # shellcheck source=scripts/deps.sh
    source "$here/deps.sh"
    velbrin_need_packages mmdebstrap >&2 || cannot "mmdebstrap is needed to make the root: apt-get install mmdebstrap"
fi

# HOME may be unset where a service runs this.
home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
cache=${XDG_CACHE_HOME:-$home/.cache}/velbrin/debian
mkdir -p "$cache/runs" "$cache/$release/archives/partial"

suites=("$release" "$release-updates")
[ -z "$backports" ] || suites+=("$release-backports")
sources=()
for suite in "${suites[@]}"; do sources+=("deb $mirror $suite main"); done
sources+=("deb $security_mirror $release-security main")

# The archive's package lists as they are now: the root is kept while they
# and what goes into it are unchanged. apt-helper comes with apt.
lists=$(mktemp -d "${TMPDIR:-/tmp}/velbrin-lists.XXXXXX")
trap 'rm -rf "$lists"' EXIT
recipe=$(printf '%s\n' "format 2" "$mode" "$packages" "${sources[@]}" | sha256sum | cut -c1-12)
fingerprint=()
for suite in "${suites[@]}"; do
    /usr/lib/apt/apt-helper -qq download-file "$mirror/dists/$suite/InRelease" "$lists/$suite" >/dev/null 2>&1 ||
        cannot "the archive $mirror does not serve $suite (or cannot be reached): name another with --mirror"
    fingerprint+=("$(sha256sum <"$lists/$suite")")
done
/usr/lib/apt/apt-helper -qq download-file "$security_mirror/dists/$release-security/InRelease" \
    "$lists/security" >/dev/null 2>&1 ||
    cannot "the archive $security_mirror does not serve $release-security: name another with --security-mirror"
fingerprint+=("$(sha256sum <"$lists/security")")
lists_key=$(printf '%s\n' "${fingerprint[@]}" | sha256sum | cut -c1-12)
pristine=$cache/$release/root-$recipe-$lists_key
# Held while a root is made or removed (exclusive) and while one is copied
# (shared): runs of other recipes, or at the same time, share the folder.
lock=$cache/$release/lock
exec {lock_fd}>"$lock"

# Runs that ended without their watcher (the machine stopped) leave their
# folder: each names its owner's pid and start time.
for run in "$cache"/runs/*; do
    [ -d "$run" ] || continue
    owner=$(cat "$run/owner" 2>/dev/null) || owner=
    if [ -z "$owner" ]; then
        # Another run's, just made, that has yet to write its owner.
        [ -z "$(find "$run" -maxdepth 0 -mmin -1)" ] || continue
    elif alive "${owner% *}" "${owner#* }"; then
        continue
    fi
    remove_tree "$run"
done

flock -x "$lock_fd"
if [ ! -d "$pristine" ]; then
    echo "in-debian.sh: making a pristine Debian $release root (mmdebstrap, $mode mode)" >&2
    include=git,ca-certificates
    options=()
    # A snapshot archive's lists are past their Valid-Until date for good;
    # the option stays in the root for its own apt-get update.
    [ "$mirror" = http://deb.debian.org/debian ] || options+=(--aptopt='Acquire::Check-Valid-Until "false"')
    for package in $packages; do include+=",$package"; done
    part=$pristine.part
    remove_tree "$part"
    mkdir -p "$part"
    log=$cache/$release/mmdebstrap-$recipe.log
    # The packages' pins resolve against every suite; backports has priority
    # 100, so only a version pinned here comes from it.
    made=0
    if [ "$mode" = root ]; then
        unshare --mount --propagation private mmdebstrap --mode=root --variant=minbase --include="$include" \
            "${options[@]}" \
            "$release" "$part" "${sources[@]}" >"$log" 2>&1 || made=$?
    else
        # Unpacked in a namespace of ours, so the ids are ours to remove;
        # /dev comes from the host at each run.
        mmdebstrap --mode=unshare --variant=minbase --include="$include" --format=tar "${options[@]}" \
            "$release" - "${sources[@]}" 2>"$log" |
            unshare "${userns[@]}" tar -x -C "$part" --exclude='./dev/*' || made=$?
    fi
    if [ "$made" -ne 0 ]; then
        remove_tree "$part"
        pinned=''
        for package in $packages; do [[ $package != *=* ]] || pinned+=" $package"; done
        if [ -n "$pinned" ]; then
            cannot "mmdebstrap could not make a $release root with${pinned} (log: $log): a version no longer" \
                "served comes from a snapshot archive, e.g. --mirror http://snapshot.debian.org/archive/debian/<date>/" \
                "--security-mirror http://snapshot.debian.org/archive/debian-security/<date>/"
        fi
        cannot "mmdebstrap could not make a $release root (log: $log)"
    fi
    mv "$part" "$pristine"
    # Older roots of this release are out of date now.
    for old in "$cache/$release/root-$recipe"-*; do
        [ "$old" = "$pristine" ] || remove_tree "$old"
    done
fi
flock -u "$lock_fd"
exec {lock_fd}>&-

run=$(mktemp -d "$cache/runs/run.XXXXXX")
echo "$$ $(start_time $$)" >"$run/owner"
mkdir "$run/root"

# The watcher: once this script has ended, however it ended (its pid no
# longer the process that started then), it kills the namespace's first
# process, if still there (the kernel kills the rest of the namespace with
# it), and removes the run's folder. In a session of its own and with the
# signals ignored, Ctrl-C and a killed process group leave it be.
(
    trap '' INT TERM HUP
    exec setsid bash -c "$(declare -f start_time alive)"'
        while alive $1; do sleep 0.5; done
        if read -r pid start <"$2/unshare.pid" 2>/dev/null && alive "$pid" "$start"; then
            kill -KILL "$pid"
            while alive "$pid" "$start"; do sleep 0.1; done
        fi
        exec bash "$3" --remove-run "$4" "$2"' \
        watcher "$(cat "$run/owner")" "$run" "$here/in-debian.sh" "$mode" </dev/null >/dev/null 2>&1
) &
trap 'rm -rf "$lists"; remove_tree "$run"' EXIT

# The source as its clone has it, then its working files over it.
if [ -n "$source_dir" ]; then
    mkdir -p "$run/src"
    if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
        git clone --quiet --no-hardlinks "$source_dir" "$run/src"
        git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
            (cd "$source_dir" && xargs -0 -r sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\0" "$f"; done' sh) |
            tar -C "$source_dir" --null -T - -c | tar -C "$run/src" -x
    else
        cp -a "$source_dir/." "$run/src/"
    fi
fi

# In the namespaces: the copy, the kernel's file systems, a /dev of the
# host's character devices and a pseudo-terminal instance of its own, the
# package cache and the output folder; then COMMAND under chroot, with the
# plain environment of a root login. The first process waits for it, so
# that Ctrl-C reaches COMMAND, not an init that ignores it.
setup='
set -eu
run=$1 pristine=$2 archives=$3 output=$4 lock=$5
shift 5
r=$run/root
flock -s "$lock" cp -a "$pristine/." "$r/"
# A mount point, so that its / is one too: unshare --propagation, and so a
# root made by a command in here, needs one.
mount --bind "$r" "$r"
[ ! -d "$run/src" ] || mv "$run/src" "$r/src"
mount -t proc proc "$r/proc"
mount --rbind /sys "$r/sys"
mount -t tmpfs -o mode=755,nosuid tmpfs "$r/dev"
for node in null zero full random urandom tty; do
    : >"$r/dev/$node"
    mount --bind "/dev/$node" "$r/dev/$node"
done
mkdir "$r/dev/pts" "$r/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$r/dev/pts"
ln -s pts/ptmx "$r/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$r/dev/shm"
ln -s /proc/self/fd "$r/dev/fd"
ln -s /proc/self/fd/0 "$r/dev/stdin"
ln -s /proc/self/fd/1 "$r/dev/stdout"
ln -s /proc/self/fd/2 "$r/dev/stderr"
mount --bind "$archives" "$r/var/cache/apt/archives"
cp -L /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
if [ -n "$output" ]; then
    mkdir -p "$r/output"
    mount --bind "$output" "$r/output"
fi
where=/
[ ! -d "$r/src" ] || where=/src
status=0
chroot "$r" /usr/bin/env -i HOME=/root USER=root LOGNAME=root \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TERM="${TERM:-dumb}" ${CI:+CI="$CI"} sh -c "cd $where && exec \"\$@\"" sh "$@" || status=$?
exit "$status"
'
# In the background, so that a TERM is handled at once; a background job
# starts with SIGINT ignored, which env puts back for COMMAND.
env --default-signal=INT unshare "${userns[@]}" --mount --propagation private --pid --fork --kill-child \
    sh -c "$setup" setup "$run" "$pristine" "$cache/$release/archives" "$output_dir" "$lock" "$@" &
namespace=$!
echo "$namespace $(start_time "$namespace")" >"$run/unshare.pid"
# Ctrl-C reaches the whole foreground group, COMMAND included, which ends
# in its own way: it is given 60 s. A TERM is for this script alone: the
# namespace goes at once, and all that runs in it with it.
running() {
    local state
    state=$(cut -d' ' -f3 "/proc/$namespace/stat" 2>/dev/null) && [ "$state" != Z ]
}
interrupted=
trap 'interrupted=130' INT
trap 'interrupted=143; kill -KILL $namespace 2>/dev/null' TERM
status=0
wait "$namespace" || status=$?
if [ -n "$interrupted" ]; then
    for ((i = 0; i < 600; i++)); do
        running || break
        sleep 0.1
    done
    kill -KILL "$namespace" 2>/dev/null || true
    wait "$namespace" 2>/dev/null || true
fi
exit "${interrupted:-$status}"
}
