#!/usr/bin/env bash
# Runs a command as root in a fresh Debian root, made from Debian's packages
# by mmdebstrap for this run alone, as on a newcomer's machine of that
# release.
#
#   bash scripts/in-debian.sh [--include NAME[=VERSION]]... [--mirror URL]
#        [--security-mirror URL] [--source DIR] [--output DIR]
#        [--] RELEASE COMMAND [ARG...]
#   bash scripts/in-debian.sh --releases     the releases, a codename a line
#   bash scripts/in-debian.sh --help         this text
#
# RELEASE is one of scripts/debian-releases.txt. The root holds minbase, the
# root role of scripts/deps.sh (git, ca-certificates) and each --include
# (one package a time, pinned to a version with =), from RELEASE,
# RELEASE-updates and RELEASE-security of the archive that this machine's
# apt sources name (--mirror and --security-mirror name others: http,
# https, or file:// for a local archive, which is bound into the root
# read-only and taken unsigned). COMMAND runs in it as root, in /src (the
# --source tree as its clone has it, with its uncommitted changes) or /,
# with --output DIR bound read-write at /output, the environment of a root
# login (and CI when set), and this script's standard streams. The root is
# the / of COMMAND's own mount namespace, so a plain user in it can make
# user namespaces (and roots of this script).
#
# mmdebstrap makes the root (its null format: the root lives only as long
# as its hooks) and runs COMMAND from its customize hook
# (scripts/in-debian-hook.sh), all in mount and pid namespaces of this run
# whose first process dies with this script, so that nothing stays mounted
# or running however the run ends. The downloaded packages are kept in
# ${XDG_CACHE_HOME:-~/.cache}/velbrin/debian/RELEASE/archives and synced
# into each root; the root itself is made anew each run. Lines on stderr
# say when making the root starts and ends, and when COMMAND ends.
#
# Exits with COMMAND's status; 130 after Ctrl-C, 143 after a TERM; 2 for a
# wrong argument; 125 when the root cannot be had, after one line that
# starts "in-debian.sh: " and says what is missing and what mends it (the
# tools' own output in a log that it names).
set -euo pipefail
# In braces, read whole before it runs: an edit of this file during a run
# does not change that run.
{
# Ranges and classes below mean ASCII alone.
LC_ALL=C
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
begun=$EPOCHSECONDS

say() {
    echo "in-debian.sh: $*" >&2
}
cannot() {
    say "$@"
    exit 125
}
refuse() {
    say "$@"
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
# -h: the comment at the top of this file.
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
    sed -n '2,/^set -euo pipefail$/{/^set /d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"
    exit 0
fi
if [ "${1:-}" = --releases ]; then
    printf '%s\n' "${releases[@]}"
    exit 0
fi

# A Debian package name, then optionally "=" and a version of Debian's
# syntax ([epoch:]upstream[-revision]): nothing that apt or mmdebstrap could
# take as an option, a pattern, a path or a second package.
package_pattern='^[a-z0-9][a-z0-9+.-]+(=([0-9]+:)?[0-9][A-Za-z0-9.+~-]*)?$'
# An archive: one word that mmdebstrap and apt take as a URI; a local one
# is an absolute path with no escapes to decode.
archive_pattern='^(https?://[A-Za-z0-9._~:/?#@!$&()*+,;=%-]+|file:///[A-Za-z0-9._~/+,=@-]*)$'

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
                    [[ $2 =~ $archive_pattern ]] ||
                        refuse "$1 takes an archive's http, https or file:/// URL; not: $2"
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

# The package cache, and the runs' folders in it: this machine's to give.
# HOME may be unset where a service runs this.
user=$(id -un) uid=$(id -u)
home=${HOME:-$(getent passwd "$uid" | cut -d: -f6)}
home=${home%/}
cache=${XDG_CACHE_HOME:-$home/.cache}/velbrin/debian
if [ -n "${XDG_CACHE_HOME:-}" ]; then
    cache_fix="set XDG_CACHE_HOME to another folder that $user can write"
else
    cache_fix="set XDG_CACHE_HOME to a folder that $user can write"
fi
{ mkdir -p -- "$cache/runs" "$cache/$release/archives" && [ -w "$cache/runs" ] && [ -w "$cache/$release/archives" ] &&
    : >>"$cache/runs.lock" && : >>"$cache/$release/lock"; } 2>/dev/null ||
    cannot "the package cache $cache cannot be written by $user: $cache_fix"
# A root of the release build's packages takes about 2 GiB while it lives.
if read -r free_blocks block_size < <(stat -f -c '%a %S' -- "$cache" 2>/dev/null); then
    free=$((free_blocks * block_size >> 20))
    [ "$free" -ge 1024 ] ||
        cannot "only $free MiB are free under $cache, and a root takes up to 2 GiB: free space there, or set" \
            "XDG_CACHE_HOME to a folder on a disk with room"
fi

# shellcheck source=scripts/deps.sh
source "$here/deps.sh"
# As root, the namespaces are root's; as another user, a user namespace
# maps that user's subordinate ids too (util-linux's --map-auto, through
# uidmap's newuidmap), in which dpkg can give files to the system users.
userns=() needed=()
command -v mmdebstrap >/dev/null || needed+=("$(velbrin_package_of mmdebstrap)")
if [ "$uid" -ne 0 ]; then
    userns=(--user --map-auto --map-root-user)
    command -v newuidmap >/dev/null || needed+=("$(velbrin_package_of newuidmap)")
fi
if [ ${#needed[@]} -gt 0 ]; then
    install_log=$cache/apt-install.log
    [ "$uid" -eq 0 ] || command -v sudo >/dev/null ||
        cannot "${needed[*]} must be installed to make the root, and only root can install packages here (no" \
            "sudo): as root, apt-get install ${needed[*]}"
    say "installing ${needed[*]}, which make the root (apt-get; its output in $install_log)"
    step=$EPOCHSECONDS
    # shellcheck disable=SC2034 # deps.sh's
    velbrin_apt_log=$install_log
    if ! velbrin_need_packages "${needed[@]}" 2>"$install_log.said"; then
        cat "$install_log.said" >>"$install_log" 2>/dev/null || true
        rm -f "$install_log.said"
        as_root=''
        [ "$uid" -eq 0 ] || as_root='sudo '
        cannot "${needed[*]} could not be installed, and they make the root (apt's output in $install_log):" \
            "${as_root}apt-get install ${needed[*]}"
    fi
    rm -f "$install_log.said"
    say "installed ${needed[*]} ($((EPOCHSECONDS - step)) s)"
fi
if [ ${#userns[@]} -gt 0 ]; then
    if ! unshare --user true 2>/dev/null; then
        # Which switch keeps them off, where the kernel says.
        setting=''
        for switch in kernel/unprivileged_userns_clone=1 user/max_user_namespaces=10000 \
            kernel/apparmor_restrict_unprivileged_userns=0; do
            value=$(cat "/proc/sys/${switch%=*}" 2>/dev/null) || continue
            case $switch in
                */max_user_namespaces=*) [ "$value" -ne 0 ] || setting=$switch ;;
                *=1) [ "$value" -ne 0 ] || setting=$switch ;;
                *=0) [ "$value" -eq 0 ] || setting=$switch ;;
            esac
            [ -z "$setting" ] || break
        done
        [ -z "$setting" ] ||
            cannot "$user cannot make a user namespace, which a plain user's root needs: sudo sysctl -w" \
                "$(tr / . <<<"${setting%=*}")=${setting#*=} (or run it as root)"
        cannot "$user cannot make a user namespace here (a container or chroot that refuses them), and a plain" \
            "user's root needs one: run it as root"
    fi
    # A line of NAME or UID:START:COUNT in each file.
    has_ids() {
        local name rest
        while IFS=: read -r name rest; do
            [ "$name" != "$user" ] && [ "$name" != "$uid" ] || return 0
        done <"$1"
        return 1
    } 2>/dev/null
    if ! has_ids /etc/subuid || ! has_ids /etc/subgid; then
        # The first range past every range given out already.
        first=100000
        for file in /etc/subuid /etc/subgid; do
            while IFS=: read -r _ start count; do
                [[ $start =~ ^[0-9]+$ && $count =~ ^[0-9]+$ ]] || continue
                [ $((start + count)) -le "$first" ] || first=$((start + count))
            done <"$file"
        done 2>/dev/null
        cannot "$user has no subordinate ids in /etc/subuid and /etc/subgid, which a plain user's root needs:" \
            "sudo usermod --add-subuids $first-$((first + 65535)) --add-subgids $first-$((first + 65535)) $user"
    fi
    unshare "${userns[@]}" true 2>/dev/null ||
        cannot "$user's subordinate ids of /etc/subuid and /etc/subgid cannot be mapped (newuidmap and newgidmap" \
            "refuse them, or they are outside the ids this system has): sudo apt-get install --reinstall uidmap," \
            "and give $user a range of 65536 ids of its own there"
fi

# The archive of this machine's apt sources: the URI of a Debian release's
# own suite (by its Release file's codename, or the suite as written before
# the lists were fetched), and of its -security suite.
given_mirror=''
[ -z "$mirror$security_mirror" ] || given_mirror=1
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
        cannot "this machine's apt sources name no security archive of Debian ${releases[*]} (no" \
            "$release-security suite): name one with --security-mirror URL"
fi

# A local archive is the user's own folder: taken as it is, unsigned
# (apt's trusted=yes), with the suites it has (RELEASE at least for
# --mirror), and bound at its own path into the root for the root's apt.
# http(s) archives are checked against Debian's keyring.
local_archives=()
local_archive() {
    local url=$1 path
    path=${url#file://}
    while [[ $path == ?*/ ]]; do path=${path%/}; done
    [ -d "$path" ] || cannot "the local archive $url is no folder here: name a folder that holds dists/ and pool/"
    [ "$(realpath -e -- "$path" 2>/dev/null)" = "$path" ] ||
        cannot "the local archive $url is named through a link, . or ..: name it as" \
            "file://$(realpath -e -- "$path" 2>/dev/null)"
    case $path/ in
        / | /bin/* | /sbin/* | /lib/* | /lib32/* | /lib64/* | /libx32/* | /proc/* | /sys/* | /dev/* | /run/* | \
            /var/run/* | /var/lock/* | /src/* | /output/*)
            cannot "the local archive $url lies where a root has its own files or this run's mounts: move it to" \
                "another folder (under /srv or your home)" ;;
    esac
    [[ " ${local_archives[*]} " == *" $path "* ]] || {
        local_archives+=("$path")
        say "$url is a local archive: apt in the root takes it unsigned ([trusted=yes]), as the folder of" \
            "whoever runs this"
    }
    archive_path=$path
}
# Whether the Release file in FOLDER has a Suite or Codename field of SUITE.
names_suite() {
    local file line
    for file in "$1/InRelease" "$1/Release"; do
        [ -f "$file" ] || continue
        while IFS= read -r line; do
            line=${line%$'\r'}
            [ "$line" != "Suite: $2" ] && [ "$line" != "Codename: $2" ] || return 0
        done < <(head -c 65536 -- "$file")
    done
    return 1
}
# The source lines of each archive, "deb URI SUITE main".
mirror_sources=() security_sources=()
suite_source() {
    local -n lines=$1
    local url=$2 suite=$3 required=$4
    if [[ $url == file://* ]]; then
        local_archive "$url"
        if [ -d "$archive_path/dists/$suite" ]; then
            # mmdebstrap picks the essential packages by the suite that the
            # Release file names.
            names_suite "$archive_path/dists/$suite" "$suite" ||
                cannot "the local archive $url has no dists/$suite/Release that names the suite $suite:" \
                    "make it with apt-ftparchive -o APT::FTPArchive::Release::Codename=$suite release" \
                    "dists/$suite >dists/$suite/Release (apt-utils)"
            lines+=("deb [trusted=yes] file://$archive_path $suite main")
        elif [ -n "$required" ]; then
            cannot "the local archive $url holds no Debian $release (no dists/$suite/ in it): index its .deb files" \
                "with apt-ftparchive packages and apt-ftparchive release (apt-utils), or name another with --mirror URL"
        fi
    else
        lines+=("deb $url $suite main")
    fi
}
suite_source mirror_sources "$mirror" "$release" needed
suite_source mirror_sources "$mirror" "$release-updates" ''
suite_source security_sources "$security_mirror" "$release-security" ''
sources=("${mirror_sources[@]}" "${security_sources[@]}")
options=()
# A snapshot archive's lists are past their Valid-Until date for good. The
# option stays in the root for its own apt-get update.
if [ -n "$given_mirror" ] || [ "$(apt-config dump --format '%v%n' Acquire::Check-Valid-Until 2>/dev/null)" = false ]; then
    options+=(--aptopt='Acquire::Check-Valid-Until "false"')
fi
mapfile -t root_packages < <(velbrin_packages_for root)
for package in "${root_packages[@]}" "${includes[@]}"; do options+=(--include="$package"); done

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
run=$(mktemp -d "$cache/runs/run.XXXXXX" 2>/dev/null) ||
    cannot "no folder for the run can be made in $cache/runs: $cache_fix"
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
# The run's log: the tools' own output. A run that cannot make its root
# keeps it as RELEASE/failed.log.
log=$run/run.log
kept_log=$cache/$release/failed.log
keep_log() {
    cp -- "$log" "$kept_log" 2>/dev/null || kept_log=$log
}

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
    if ! {
        if [ "$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null)" = "$source_dir" ]; then
            git clone --quiet --no-hardlinks --dissociate -- "$source_dir" "$run/src" &&
                (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard | existing |
                    tar --null -T - -c) | tar -C "$run/src" -x
        else
            cp -a -- "$source_dir/." "$run/src/"
        fi
    } >>"$log" 2>&1; then
        keep_log
        cannot "the source $source_dir cannot be copied for the root (the output in $kept_log): free space under" \
            "$cache, or $cache_fix"
    fi
fi
printf '%s\0' "$@" >"$run/command"
[ ${#local_archives[@]} -eq 0 ] || printf '%s\0' "${local_archives[@]}" >"$run/archives"
hooks=()
# shellcheck disable=SC2016 # the hooks' $1 is mmdebstrap's
[ ${#local_archives[@]} -eq 0 ] || hooks+=(--setup-hook='bash "$IN_DEBIAN_HOOK" archives "$1"')

# What the hook needs: COMMAND gets this script's own streams (mmdebstrap's
# go to the log) as fds 241-243, and the cache's lock is open as fd 244 for
# the hooks that read and write the cache: shared while its packages are
# copied in, exclusive while the root's are copied back. High numbers:
# mmdebstrap hands the numbers of its own pipes to dash, which reads one
# digit.
exec 241<&0 242>&1 243>&2 244>"$cache/$release/lock"
export IN_DEBIAN_RUN=$run IN_DEBIAN_OUTPUT=$output_dir IN_DEBIAN_HOOK=$here/in-debian-hook.sh \
    IN_DEBIAN_RELEASE=$release IN_DEBIAN_STARTED=$begun
say "making a fresh Debian $release root (mmdebstrap, from $mirror)"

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
    "${hooks[@]}" \
    --customize-hook='bash "$IN_DEBIAN_HOOK" run "$1"' \
    --customize-hook='flock --exclusive 244' \
    --customize-hook='sync-out /var/cache/apt/archives archives' \
    --customize-hook='flock --unlock 244' \
    -- "$release" /dev/null "${sources[@]}" </dev/null >>"$log" 2>&1) &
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
    status=$(cat "$run/status")
    if [ "$made" -ne 0 ]; then
        keep_log
        say "the command ended (exit $status), but the packages of this run could not be kept in" \
            "$cache/$release/archives (mmdebstrap's output in $kept_log)"
    else
        say "the root is removed ($((EPOCHSECONDS - $(cat "$run/ended"))) s; $((EPOCHSECONDS - begun)) s in all)"
    fi
    exit "$status"
fi

# No root: the hook's line, or else what the archive says.
keep_log
[ ! -s "$run/cannot" ] || cannot "$(cat "$run/cannot") (the run's log: $kept_log)"
say "mmdebstrap could not make the root ($((EPOCHSECONDS - begun)) s); asking the archive why (apt-get update)"
# The archive asked on its own, through apt with lists of this run's: each
# archive's suites, then each pinned version. Nothing it fetches is installed.
probe=$run/probe
mkdir -p "$probe/lists/partial" "$probe/cache/archives/partial" "$probe/parts"
: >"$probe/status"
apt_probe=(-o "Dir::Etc::SourceList=$probe/sources.list" -o "Dir::Etc::SourceParts=$probe/parts"
    -o "Dir::State::Lists=$probe/lists" -o "Dir::Cache=$probe/cache" -o "Dir::State::status=$probe/status"
    -o Debug::NoLocking=true -o APT::Update::Error-Mode=any -o Acquire::Retries=0
    -o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30)
[ -z "$given_mirror" ] || apt_probe+=(-o Acquire::Check-Valid-Until=false)
for url in "$mirror" "$security_mirror"; do
    if [ "$url" = "$mirror" ]; then lines=("${mirror_sources[@]}"); else lines=("${security_sources[@]}"); fi
    [ ${#lines[@]} -gt 0 ] || continue
    printf '%s\n' "${lines[@]}" >"$probe/sources.list"
    printf '$ apt-get update (%s)\n' "$url" >>"$log"
    apt-get "${apt_probe[@]}" update </dev/null >>"$log" 2>&1 || {
        keep_log
        cannot "the archive $url cannot be reached, or serves no Debian $release (apt's output in $kept_log):" \
            "name another with --mirror URL and --security-mirror URL"
    }
done
printf '%s\n' "${sources[@]}" >"$probe/sources.list"
apt-get "${apt_probe[@]}" update </dev/null >>"$log" 2>&1 || true
unserved=()
for package in "${includes[@]}"; do
    [[ $package == *=* ]] || continue
    apt-get "${apt_probe[@]}" download --print-uris -- "$package" </dev/null >>"$log" 2>&1 || unserved+=("$package")
done
keep_log
[ ${#unserved[@]} -eq 0 ] ||
    cannot "the archive $mirror no longer serves ${unserved[*]}: a snapshot archive of the time serves them (name" \
        "it with --mirror URL and --security-mirror URL), or a local archive of those packages"
cannot "mmdebstrap could not make a Debian $release root, though the archive serves what it asks for: its" \
    "output, in $kept_log, says why"
}
