#!/usr/bin/env bash
# Checks a release zip against the source: it rebuilds the commit that the
# zip's Velbrin.buildinfo names, in the build environment that it records
# (this machine's when its packages are those versions; else a Debian root
# made for it, through scripts/in-debian.sh), and compares every byte of the
# zip with what that build and the zip's signature make: Velbrin.exe (the
# build, or the build with one Authenticode signature added and nothing
# else), Velbrin.buildinfo, README.txt and SHA256SUMS.
#
#   bash scripts/verify-release.sh [--mirror URL] [--security-mirror URL] Velbrin-1.0-win32.zip
#
# --mirror names another Debian archive for the root, such as a snapshot
# archive, when the recorded versions are no longer served.
#
# Prints one verdict on stdout: MATCH (exit 0), NO MATCH and what differs
# (exit 1), or CANNOT CHECK and why (exit 2: the recorded environment or
# commit cannot be had here; never a guess). Writes only into a temporary
# folder, removed on exit and on Ctrl-C, and build/ (or, for another commit,
# a clone of it in that folder).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

no_match() {
    echo "NO MATCH: $*"
    exit 1
}
cannot_check() {
    echo "CANNOT CHECK: $*"
    exit 2
}
usage() {
    echo "verify-release.sh: $*" >&2
    echo "usage: bash scripts/verify-release.sh [--mirror URL] [--security-mirror URL] <release zip>" >&2
    exit 2
}

mirror=()
while [ $# -gt 1 ]; do
    case $1 in
        --mirror | --security-mirror) mirror+=("$1" "$2"); shift 2 ;;
        --) shift; break ;;
        *) usage "unknown option $1" ;;
    esac
done
[ $# -eq 1 ] || usage "name one zip"
zip=$1
[ -f "$zip" ] || usage "no such file: $zip"
zip=$(cd "$(dirname "$zip")" && pwd)/$(basename "$zip")

# shellcheck source=scripts/deps.sh
source "$root/scripts/deps.sh"
# The release build's preset and folder, of this clone's cmake/windows_builds.txt.
# shellcheck source=scripts/windows_builds.sh
source "$root/scripts/windows_builds.sh"
preset=$VELBRIN_RELEASE_PRESET
velbrin_need_packages unzip openssl python3 git || exit 2
python=/usr/bin/python3
[ -x "$python" ] || python=python3
facts() { "$python" "$root/scripts/authenticode.py" "$@"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velbrin-verify.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# What it holds, before anything is unpacked: the four files and no other
# name (no folder, no path that climbs out).
files=(README.txt SHA256SUMS Velbrin.buildinfo Velbrin.exe)
names=$(unzip -Z1 "$zip" 2>/dev/null) || no_match "$zip is not a zip archive"
held=$(printf '%s\n' "$names" | LC_ALL=C sort | paste -sd' ')
[ "$held" = "${files[*]}" ] ||
    no_match "the zip holds $held; a release holds README.txt, SHA256SUMS, Velbrin.buildinfo and Velbrin.exe"
unzip -q "$zip" -d "$work/zip" || no_match "$zip does not unpack"
# A link could point at the build's own Velbrin.exe and so "match".
for name in "${files[@]}"; do
    if [ -L "$work/zip/$name" ] || [ ! -f "$work/zip/$name" ]; then no_match "the zip's $name is not a plain file"; fi
done
exe=$work/zip/Velbrin.exe

# Each other file on one line of SHA256SUMS, with its sum (the file itself
# is compared byte for byte at the end).
listed=()
while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    [ -n "$line" ] || continue
    [[ $line =~ ^([0-9a-fA-F]{64})\ [\ *](README\.txt|Velbrin\.buildinfo|Velbrin\.exe)$ ]] ||
        no_match "SHA256SUMS has a line that is not a sum of README.txt, Velbrin.buildinfo or Velbrin.exe: $line"
    name=${BASH_REMATCH[2]}
    want=$(printf '%s' "${BASH_REMATCH[1]}" | tr 'A-F' 'a-f')
    got=$(sha256sum "$work/zip/$name" | cut -d' ' -f1)
    [ "$got" = "$want" ] || no_match "$name does not match its sum in SHA256SUMS (it is $got)"
    listed+=("$name")
done <"$work/zip/SHA256SUMS"
[ "$(printf '%s\n' "${listed[@]}" | LC_ALL=C sort | paste -sd' ')" = "README.txt Velbrin.buildinfo Velbrin.exe" ] ||
    no_match "SHA256SUMS must list README.txt, Velbrin.buildinfo and Velbrin.exe once each; it lists ${listed[*]:-nothing}"

# The signature, before any build: one sound signature whose digest is the
# file's, or none. Whether Windows trusts its certificate is for Windows to
# say, not for this comparison.
exe_signed=0 exe_signer='' exe_timestamp='' exe_problem=''
checked=$(facts exe --format shell "$exe") || [ $? -eq 1 ] || cannot_check "scripts/authenticode.py failed on Velbrin.exe"
eval "$checked"
[ -z "$exe_problem" ] || no_match "Velbrin.exe: $exe_problem"
if [ "$exe_signed" = 1 ]; then
    signature="signed by $exe_signer, "
    if [ -n "$exe_timestamp" ]; then signature+="timestamped $exe_timestamp"; else signature+="no timestamp"; fi
else
    signature=unsigned
fi

# What Velbrin.buildinfo records (the project's own format, a field a line,
# packages on continuation lines " name (= version),").
buildinfo=$work/zip/Velbrin.buildinfo
tr -d '\r' <"$buildinfo" >"$work/buildinfo"
field() { sed -n "s/^$1: //p" "$work/buildinfo" | head -n1; }
commit=$(field Commit)
changes=$(field Uncommitted-Changes)
origin=$(field Build-Origin)
release=$(field Build-Release)
architecture=$(field Build-Architecture)
[[ $commit =~ ^[0-9a-f]{40}$ ]] ||
    cannot_check "Velbrin.buildinfo names no commit (${commit:-none}): the zip was built from a source outside git, so nothing says what to rebuild"
[ "$origin" = debian ] && [ -n "$release" ] ||
    cannot_check "Velbrin.buildinfo records no Debian build environment (origin ${origin:-none}), so none can be made to rebuild it"
# The environment block, as release_texts.cmake writes it.
sed -n '/^Build-Origin: /,/^Unsigned-Sha256: /p' "$work/buildinfo" | sed '$d' >"$work/recorded-environment"
pins=$(sed -n 's/^ \([a-z0-9][a-z0-9+.-]*\) (= \([^)]*\)),\{0,1\}$/\1=\2/p' "$work/recorded-environment" | paste -sd' ')
[ -n "$pins" ] || cannot_check "Velbrin.buildinfo lists no package versions"

# The source: this clone when it is at that commit (as it is, changes and
# all, said in the verdict); else a clone of that commit.
short=${commit:0:12}
head=$(git -C "$root" rev-parse HEAD 2>/dev/null || true)
source_name="commit $short"
if [ "$head" = "$commit" ]; then
    source=$root
    [ -z "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ] ||
        source_name="$source_name with uncommitted changes"
else
    git -C "$root" cat-file -e "$commit^{commit}" 2>/dev/null ||
        cannot_check "the zip was built from commit $commit, which this clone does not have: git fetch, then run this again"
    source=$work/source
    git clone --quiet --shared --no-checkout "$root" "$source" && git -C "$source" checkout --quiet "$commit" ||
        cannot_check "commit $short does not check out into $source"
fi
case $changes in yes) changed=1 ;; *) changed=0 ;; esac

# This machine's environment, written by the same code as the record: the
# same bytes mean the same packages.
here=''
if command -v cmake >/dev/null && command -v dpkg-query >/dev/null &&
    cmake -DENVIRONMENT_OUTPUT="$work/here-environment" -DSIGNED="$exe_signed" \
        -P "$source/cmake/release_texts.cmake" >/dev/null 2>&1; then
    tr -d '\r' <"$work/here-environment" >"$work/here"
    cmp -s "$work/here" "$work/recorded-environment" && here=1
fi

# Builds the commit into $1/Velbrin.built.exe and writes the zip's texts
# again into $1/stage, which holds the zip's Velbrin.exe (for SHA256SUMS),
# with the release build's preset ($6) and folder ($7). Run here or in the
# root, from the source's top.
# shellcheck disable=SC2016  # expanded by the shell that runs it, here or in the root
rebuild='set -e
out=$1
cmake --preset "$6" >"$out/build.log" 2>&1
cmake --build --preset "$6" --target Velbrin >>"$out/build.log" 2>&1
cp "$7/Velbrin.exe" "$out/Velbrin.built.exe"
cmake -DSTAGE="$out/stage" -DBUILT="$out/Velbrin.built.exe" -DSIGNER="$2" -DTIMESTAMP="$3" -DCOMMIT="$4" \
      -DCHANGES="$5" -P cmake/release_texts.cmake >>"$out/build.log" 2>&1'
out=$work/out
mkdir -p "$out/stage"
cp "$exe" "$out/stage/Velbrin.exe"
if [ -n "$here" ]; then
    where="this machine's own packages"
    echo "building Velbrin.exe of $source_name with this machine's packages, the recorded ones" >&2
    if ! (cd "$source" && bash -c "$rebuild" rebuild "$out" "$exe_signer" "$exe_timestamp" "$commit" "$changed" \
        "$preset" "$VELBRIN_RELEASE_FOLDER"); then
        tail -n 20 "$out/build.log" >&2
        cannot_check "the $preset preset does not build here (the lines above are the end of its log)"
    fi
else
    where="a root made for it"
    # What differs, package by package, for the verdict that cannot check.
    differs=()
    here_release=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
    [ "$here_release" = "$release" ] || differs+=("Debian $release (here ${here_release:-none})")
    for pin in $pins; do
        have=$(dpkg-query -W -f='${db:Status-Abbrev}|${Version}' "${pin%%=*}" 2>/dev/null || true)
        case $have in
            "ii |${pin#*=}") ;;
            "ii |"*) differs+=("${pin%%=*} ${pin#*=} (here ${have#ii |})") ;;
            *) differs+=("${pin%%=*} ${pin#*=} (not installed here)") ;;
        esac
    done
    [ ${#differs[@]} -gt 0 ] || differs+=("the same recorded versions, but other build packages installed here")
    what="the zip was built in Debian $release ($architecture) with other packages than this machine's: $(
        printf '%s, ' "${differs[@]}" | sed 's/, $//')"
    how="install exactly those versions here, or let this script make a root of Debian $release with them \
(scripts/in-debian.sh, mmdebstrap, and root or user namespaces); --mirror URL names another archive, such as a \
snapshot archive that still serves those versions"
    backports=()
    [[ " $pins" != *"~bpo"* ]] || backports=(--backports)
    in_debian=$root/scripts/in-debian.sh
    [ -f "$in_debian" ] ||
        cannot_check "$what; this clone has no scripts/in-debian.sh to make a root with them; $how"
    echo "building Velbrin.exe of $source_name in a root of Debian $release with the recorded packages" >&2
    status=0
    bash "$in_debian" --packages "$pins make" "${backports[@]}" "${mirror[@]}" --source "$source" --output "$out" \
        "$release" bash -c "$rebuild" rebuild /output "$exe_signer" "$exe_timestamp" "$commit" "$changed" \
        "$preset" "$VELBRIN_RELEASE_FOLDER" 2>"$work/in-debian.err" || status=$?
    if [ "$status" -eq 125 ]; then
        why=$(grep '^in-debian.sh: ' "$work/in-debian.err" | tail -n 1 || true)  # its last line says why
        cannot_check "$what; that root cannot be made here (${why:-in-debian.sh exited 125}); $how"
    elif [ "$status" -ne 0 ]; then
        tail -n 20 "$work/in-debian.err" "$out/build.log" >&2 2>/dev/null || true
        cannot_check "the $preset preset does not build in the root of Debian $release (exit $status; the lines above are the end of its log)"
    fi
fi

# Every byte: Velbrin.exe against the build (and its signature), then each
# text against what that build and that signature make.
built=$out/Velbrin.built.exe
exe_problem=''
checked=$(facts exe --format shell --build "$built" "$exe") || [ $? -eq 1 ] ||
    cannot_check "scripts/authenticode.py failed on Velbrin.exe"
eval "$checked"
note=''
[ "$changed" = 0 ] || note=" (the zip was built from that commit with uncommitted changes)"
[ -z "$exe_problem" ] || no_match "Velbrin.exe is not the $preset build of $source_name$([ "$exe_signed" = 0 ] || echo ' with its signature'): $exe_problem$note"
maker="the build of $source_name makes"
[ "$exe_signed" = 0 ] || maker="the build of $source_name and its signature make"
for name in Velbrin.buildinfo README.txt SHA256SUMS; do
    what=$(facts compare "$work/zip/$name" "$out/stage/$name") || no_match "$name is not what $maker: $what"
done
echo "MATCH: Velbrin.exe is the $preset build of $source_name, byte for byte, built in Debian $release with the recorded packages ($where), and README.txt, Velbrin.buildinfo and SHA256SUMS are what that build makes; $signature"
