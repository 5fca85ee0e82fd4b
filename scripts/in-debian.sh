#!/usr/bin/env bash
# Runs a command as root in a fresh Debian root, made from Debian's packages
# by mmdebstrap for this run alone, as on a newcomer's machine of that
# release.
#
#   bash scripts/in-debian.sh [--include NAME[=VERSION]]... [--mirror URL]
#        [--security-mirror URL] [--source DIR] [--output DIR]
#        [--] RELEASE COMMAND [ARG...]
#   bash scripts/in-debian.sh --releases     the releases, a codename a line
#
# RELEASE is one of scripts/debian-releases.txt. The root holds minbase, the
# root role of scripts/deps.sh (git, ca-certificates) and each --include
# (one package a time, pinned to a version with =), from RELEASE, RELEASE-updates and RELEASE-security of
# the archive that this machine's apt sources name (--mirror and
# --security-mirror name others). COMMAND runs in it as root, in /src (the
# --source tree as its clone has it, with its uncommitted changes) or /,
# with --output DIR bound read-write at /output, the environment of a root
# login (and CI when set), and this script's standard streams.
#
# mmdebstrap makes the root (its null format: the root lives only as long
# as its hooks) and runs COMMAND from its customize hook
# (scripts/in-debian-hook.sh), all in mount and pid namespaces of this run
# whose first process dies with this script, so that nothing stays mounted
# or running however the run ends. The downloaded packages are kept in
# ${XDG_CACHE_HOME:-~/.cache}/velbrin/debian/RELEASE/archives and synced
# into each root; the root itself is made anew each run.
#
# Exits with COMMAND's status; 130 after Ctrl-C, 143 after a TERM; 2 for a
# wrong argument; 125 when the root cannot be had, after one line that
# starts "in-debian.sh: " and says why and what to do.
set -euo pipefail
# In braces, read whole before it runs: an edit of this file during a run
# does not change that run.
{
# Ranges and classes below mean ASCII alone.
LC_ALL=C
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

cannot() {
    echo "in-debian.sh: $*" >&2
    exit 125
}
refuse() {
    echo "in-debian.sh: $*" >&2
    echo "usage: bash scripts/in-debian.sh [--include NAME[=VERSION]]... [--mirror URL] [--security-mirror URL]" \
        "[--source DIR] [--output DIR] [--] RELEASE COMMAND [ARG...]" >&2
    exit 2
}

# The project's releases: the codename that starts each line of the list
# that is no comment and not blank. This is the one reader of the list;
# the others ask it: bash scripts/in-debian.sh --releases.
releases=() line_number=0
while IFS= read -r line || [ -n "$line" ]; do
    line_number=$((line_number + 1))
    [[ -n ${line//[[:space:]]/} && $line != \#* ]] || continue
    if [[ ! $line =~ ^([a-z][a-z0-9]*)([[:space:]]|$) ]]; then
        echo "in-debian.sh: scripts/debian-releases.txt:$line_number: not a codename at the start of the line:" \
            "$line" >&2
        exit 2
    fi
    releases+=("${BASH_REMATCH[1]}")
done <"$here/debian-releases.txt"
if [ "${1:-}" = --releases ]; then
    printf '%s\n' "${releases[@]}"
    exit 0
fi

# A Debian package name, then optionally "=" and a version of Debian's
# syntax ([epoch:]upstream[-revision]): nothing that apt or mmdebstrap could
# take as an option, a pattern, a path or a second package.
package_pattern='^[a-z0-9][a-z0-9+.-]+(=([0-9]+:)?[0-9][A-Za-z0-9.+~-]*)?$'
# An archive: one word that mmdebstrap and apt take as a URI.
archive_pattern='^(https?|file)://[A-Za-z0-9._~:/?#@!$&()*+,;=%-]+$'

includes=() mirror='' security_mirror='' source_dir='' output_dir=''
while [ $# -gt 0 ]; do
    case $1 in
        --include | --mirror | --security-mirror | --source | --output)
            [ $# -ge 2 ] || refuse "$1 needs a value"
            case $1 in
                --include)
                    [[ $2 =~ $package_pattern ]] ||
                        refuse "--include takes a Debian package name, optionally =VERSION; not: $2"
                    includes+=("$2") ;;
                --mirror | --security-mirror)
                    [[ $2 =~ $archive_pattern ]] || refuse "$1 takes an archive's http, https or file URL; not: $2"
                    if [ "$1" = --mirror ]; then mirror=$2; else security_mirror=$2; fi ;;
                --source | --output)
                    [ -d "$2" ] || refuse "$1 takes a folder; not: $2"
                    if [ "$1" = --source ]; then source_dir=$(cd -- "$2" && pwd -P); else output_dir=$(cd -- "$2" && pwd); fi ;;
            esac
            shift 2 ;;
        --) shift; break ;;
        -*) refuse "unknown option $1" ;;
        *) break ;;
    esac
done
[ $# -ge 2 ] || refuse "a release and a command are needed"
release=$1
shift
[[ " ${releases[*]} " == *" $release "* ]] ||
    refuse "the release is one of scripts/debian-releases.txt (${releases[*]}); not: $release"

# As root, the namespaces are root's; as another user, a user namespace
# maps that user's subordinate ids too (util-linux's --map-auto), in which
# dpkg can give files to the system users.
userns=()
if [ "$(id -u)" -ne 0 ]; then
    userns=(--user --map-auto --map-root-user)
    if ! unshare "${userns[@]}" true 2>/dev/null; then
        cannot "not root, and $(id -un) cannot make a user namespace with subordinate ids" \
            "(no line for $(id -un) in /etc/subuid and /etc/subgid, or user namespaces are off):" \
            "run it as root, or add \"$(id -un):100000:65536\" to both files"
    fi
fi
# shellcheck source=scripts/deps.sh
source "$here/deps.sh"
if ! command -v mmdebstrap >/dev/null; then
    velbrin_need_packages mmdebstrap >&2 ||
        cannot "mmdebstrap is needed to make the root: apt-get install $(velbrin_package_of mmdebstrap)"
fi

# The archive of this machine's apt sources: the URI of a Debian release's
# own suite (by its Release file's codename, or the suite as written before
# the lists were fetched), and of its -security suite.
if [ -z "$mirror" ] || [ -z "$security_mirror" ]; then
    found_mirror='' found_security=''
    # shellcheck disable=SC2016 # apt's fields, not the shell's
    while read -r uri codename suite; do
        name=${codename:-$suite}
        if [ -z "$found_security" ] && [[ " ${releases[*]} " == *" ${name%-security} "* && $name == *-security ]]; then
            found_security=$uri
        elif [ -z "$found_mirror" ] && [[ " ${releases[*]} " == *" $name "* ]]; then
            found_mirror=$uri
        fi
    done < <(apt-get indextargets --format '$(REPO_URI) $(CODENAME) $(RELEASE)' 'Target-Of: deb' 2>/dev/null || true)
    mirror=${mirror:-$found_mirror}
    security_mirror=${security_mirror:-$found_security}
    [ -n "$mirror" ] ||
        cannot "this machine's apt sources name no archive of Debian ${releases[*]}: name one with --mirror URL"
    [ -n "$security_mirror" ] ||
        cannot "this machine's apt sources name no security archive of Debian ${releases[*]}:" \
            "name one with --security-mirror URL"
    given_mirror=''
else
    given_mirror=1
fi
sources=("deb $mirror $release main" "deb $mirror $release-updates main" "deb $security_mirror $release-security main")
options=()
# A snapshot archive's lists are past their Valid-Until date for good. The
# option stays in the root for its own apt-get update.
if [ -n "$given_mirror" ] || [ "$(apt-config dump --format '%v%n' Acquire::Check-Valid-Until 2>/dev/null)" = false ]; then
    options+=(--aptopt='Acquire::Check-Valid-Until "false"')
fi
mapfile -t root_packages < <(velbrin_packages_for root)
for package in "${root_packages[@]}" "${includes[@]}"; do options+=(--include="$package"); done

# HOME may be unset where a service runs this.
home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
cache=${XDG_CACHE_HOME:-$home/.cache}/velbrin/debian
mkdir -p "$cache/runs" "$cache/$release/archives"
remove=(rm -rf --one-file-system --)
[ ${#userns[@]} -eq 0 ] || remove=(unshare "${userns[@]}" "${remove[@]}")

# Each run's folder is locked (fd 240) for as long as any process of the
# run lives.
# Under the folders' own lock, a run makes and locks its folder, and
# removes the unlocked ones that runs killed with the machine left.
exec {runs_fd}>"$cache/runs.lock"
flock -x "$runs_fd"
for old in "$cache"/runs/run.*; do
    [ ! -d "$old" ] || flock -n "$old" "${remove[@]}" "$old" 2>/dev/null || true
done
run=$(mktemp -d "$cache/runs/run.XXXXXX")
exec 240<"$run"
flock -x 240
flock -u "$runs_fd"
exec {runs_fd}>&-
# A SIGKILL of this script leaves the folder to this one process, which
# removes it once the lock is free, that is when the whole run is gone.
setsid flock -x "$run" "${remove[@]}" "$run" </dev/null >/dev/null 2>&1 240<&- &
remover=$!
# shellcheck disable=SC2317 # run by the trap
finish() {
    "${remove[@]}" "$run" 2>/dev/null || true
    kill "$remover" 2>/dev/null || true
}
trap finish EXIT

# The source as its clone has it, then its working files over it (those
# that exist: a deleted file is the clone's).
existing() {
    local file
    while IFS= read -r -d '' file; do
        [ ! -e "$file" ] && [ ! -L "$file" ] || printf '%s\0' "$file"
    done
}
if [ -n "$source_dir" ]; then
    # A clone's top only: a plain folder inside some other work tree is copied.
    if [ "$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null)" = "$source_dir" ]; then
        git clone --quiet --no-hardlinks -- "$source_dir" "$run/src"
        (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard | existing |
            tar --null -T - -c) | tar -C "$run/src" -x
    else
        cp -a -- "$source_dir/." "$run/src/"
    fi
fi
printf '%s\0' "$@" >"$run/command"

# What the hook needs: COMMAND gets this script's own streams (mmdebstrap's
# go to its log) as fds 241-243, and the cache's lock is open as fd 244 for
# the hooks that read and write the cache: shared while its packages are
# copied in, exclusive while the root's are copied back. High numbers:
# mmdebstrap hands the numbers of its own pipes to dash, which reads one
# digit.
exec 241<&0 242>&1 243>&2 244>"$cache/$release/lock"
export IN_DEBIAN_RUN=$run IN_DEBIAN_OUTPUT=$output_dir IN_DEBIAN_HOOK=$here/in-debian-hook.sh
log=$run/mmdebstrap.log
echo "in-debian.sh: making a fresh Debian $release root (mmdebstrap)" >&2

# setpriv: this script's death kills unshare, unshare's kills mmdebstrap,
# the namespace's first process, and the kernel the rest with it. The hooks'
# paths are relative to the cache of the release, where mmdebstrap starts.
# A background job starts with SIGINT ignored, which env puts back.
# shellcheck disable=SC2016 # the hooks' $1 is mmdebstrap's
(
    # What this script was handed beyond its streams stays out of the run,
    # and so out of the fds 3-9 that mmdebstrap needs for its pipes.
    for fd in /proc/self/fd/*; do
        fd=${fd##*/}
        [ "$fd" -le 2 ] || [ "$fd" -ge 240 ] || exec {fd}>&-
    done
    cd "$cache/$release" && TMPDIR=$run exec env --default-signal=INT setpriv --pdeathsig KILL -- \
    unshare "${userns[@]}" --mount --propagation private --pid --fork --kill-child -- \
    mmdebstrap --mode=unshare --variant=minbase --format=null --skip=essential/unlink --skip=cleanup/apt \
    "${options[@]}" \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
    --setup-hook='flock --shared 244' \
    --setup-hook='sync-in archives /var/cache/apt/archives' \
    --setup-hook='flock --unlock 244' \
    --customize-hook='bash "$IN_DEBIAN_HOOK" "$1"' \
    --customize-hook='flock --exclusive 244' \
    --customize-hook='sync-out /var/cache/apt/archives archives' \
    --customize-hook='flock --unlock 244' \
    -- "$release" /dev/null "${sources[@]}" </dev/null >"$log" 2>&1) &
namespace=$!
exec 241<&- 242>&- 243>&- 244>&-
# Ctrl-C reaches the whole foreground group, COMMAND included, which ends
# in its own way; the run ends when it has. A TERM is for this script
# alone: the namespace goes at once, and all that runs in it with it.
interrupted=
trap 'interrupted=130' INT
trap 'interrupted=143; kill -KILL "$namespace" 2>/dev/null || true' TERM
made=0
while true; do
    made=0
    wait "$namespace" 2>/dev/null || made=$?
    # A trapped signal ends the wait, not the run.
    [[ " $(jobs -rp | tr '\n' ' ') " == *" $namespace "* ]] || break
done
[ -z "$interrupted" ] || exit "$interrupted"
if [ -f "$run/status" ]; then
    [ "$made" -eq 0 ] || {
        tail -n 5 "$log" >&2
        echo "in-debian.sh: the packages of this run could not be kept in $cache/$release/archives" >&2
    }
    exit "$(cat "$run/status")"
fi
cp "$log" "$cache/$release/mmdebstrap-failed.log" 2>/dev/null || true
tail -n 15 "$log" >&2
pins=''
for package in "${includes[@]}"; do [[ $package != *=* ]] || pins=1; done
if [ -n "$pins" ]; then
    cannot "mmdebstrap could not make a Debian $release root with the pinned versions from $mirror" \
        "(the lines above, the whole log in $cache/$release/mmdebstrap-failed.log): the archive cannot be" \
        "reached, or no longer serves a pinned version; a snapshot archive of the time serves it: name it" \
        "with --mirror URL and --security-mirror URL"
fi
cannot "mmdebstrap could not make a Debian $release root from $mirror (the lines above, the whole log in" \
    "$cache/$release/mmdebstrap-failed.log): the archive cannot be reached; name another with --mirror URL"
}
