#!/usr/bin/env bash
# Checks a release zip against this clone: the zip's SHA256SUMS, then its
# Velbrin.exe, without its signature if it has one, byte for byte against
# the Velbrin.exe that the release build's preset (cmake/windows_builds.txt:
# win32) builds from this clone (the build is byte-reproducible, so an
# up-to-date build/win32 is used as it is).
#
#   bash scripts/verify-release.sh Velbrin-1.0-win32.zip
#
# Prints one verdict, MATCH or NO MATCH and why; exits 0 on a match, 1 when
# the zip does not match, 2 when it cannot check (usage, build). Writes only
# into a temporary folder, removed on exit and on Ctrl-C, and build/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

no_match() {
    echo "NO MATCH: $*"
    exit 1
}
cannot_check() {
    echo "verify-release.sh: $*" >&2
    exit 2
}

[ $# -eq 1 ] || cannot_check "usage: bash scripts/verify-release.sh <release zip>"
zip=$1
[ -f "$zip" ] || cannot_check "no such file: $zip"
zip=$(cd "$(dirname "$zip")" && pwd)/$(basename "$zip")

# shellcheck source=scripts/deps.sh
source "$root/scripts/deps.sh"
# shellcheck source=scripts/windows_builds.sh
source "$root/scripts/windows_builds.sh"
preset=$VELBRIN_RELEASE_PRESET
velbrin_need_packages "${VELBRIN_BUILD_PACKAGES[@]}" "${VELBRIN_RELEASE_PACKAGES[@]}" || exit 2

work=$(mktemp -d "${TMPDIR:-/tmp}/velbrin-verify.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# What it holds, before anything is unpacked: the three files and no other
# name (no folder, no path that climbs out).
names=$(unzip -Z1 "$zip" 2>/dev/null) || no_match "$zip is not a zip archive"
held=$(printf '%s\n' "$names" | LC_ALL=C sort | paste -sd' ')
[ "$held" = "README.txt SHA256SUMS Velbrin.exe" ] ||
    no_match "the zip holds $held; a release holds README.txt, SHA256SUMS and Velbrin.exe"
unzip -q "$zip" -d "$work/zip" || no_match "$zip does not unpack"
# A link could point at the build's own Velbrin.exe and so "match".
for name in README.txt SHA256SUMS Velbrin.exe; do
    if [ -L "$work/zip/$name" ] || [ ! -f "$work/zip/$name" ]; then no_match "the zip's $name is not a plain file"; fi
done
exe=$work/zip/Velbrin.exe

# Each other file on one line of SHA256SUMS (CRLF or LF), with its sum.
listed=()
while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    [ -n "$line" ] || continue
    [[ $line =~ ^([0-9a-fA-F]{64})\ [\ *](README\.txt|Velbrin\.exe)$ ]] ||
        no_match "SHA256SUMS has a line that is not a sum of README.txt or Velbrin.exe: $line"
    name=${BASH_REMATCH[2]}
    want=$(printf '%s' "${BASH_REMATCH[1]}" | tr 'A-F' 'a-f')
    got=$(sha256sum "$work/zip/$name" | cut -d' ' -f1)
    [ "$got" = "$want" ] || no_match "$name does not match its sum in SHA256SUMS (it is $got)"
    listed+=("$name")
done <"$work/zip/SHA256SUMS"
[ "$(printf '%s\n' "${listed[@]}" | LC_ALL=C sort | paste -sd' ')" = "README.txt Velbrin.exe" ] ||
    no_match "SHA256SUMS must list README.txt and Velbrin.exe once each; it lists ${listed[*]:-nothing}"

# The signature, if any: its digest must be the file's, or the file changed
# after it was signed. Whether Windows trusts the certificate is for Windows
# (or osslsigncode verify with the CA) to say, not for this comparison.
report=$(osslsigncode verify -in "$exe" 2>&1 || true)
if [[ $report == *"No signature found"* ]]; then
    signature="unsigned"
    cp "$exe" "$work/stripped.exe"
else
    current=$(sed -n 's/^Current message digest *: *\([0-9A-F]*\).*/\1/p' <<<"$report" | head -n1)
    calculated=$(sed -n 's/^Calculated message digest *: *\([0-9A-F]*\).*/\1/p' <<<"$report" | head -n1)
    [ -n "$current" ] || no_match "Velbrin.exe is not a PE image that osslsigncode can read"
    [ "$current" = "$calculated" ] || no_match "Velbrin.exe was changed after it was signed (its digest is not the signature's)"
    subject=$(sed -n '/^Signer.s certificate:/,/Subject:/s/^[[:space:]]*Subject: *//p' <<<"$report" | head -n1)
    # osslsigncode writes the UTF-8 bytes of a name as \xHH.
    subject=$(printf '%b' "$subject")
    stamp=$(sed -n 's/^[[:space:]]*Timestamp time: *//p' <<<"$report" | head -n1)
    signature="signed by ${subject:-a signer with no subject}, "
    if [ -n "$stamp" ]; then signature+="timestamped $stamp"; else signature+="no timestamp"; fi
    osslsigncode remove-signature -in "$exe" -out "$work/stripped.exe" >/dev/null 2>&1 ||
        no_match "the signature of Velbrin.exe cannot be removed"
fi

# The commit that the zip's README.txt names, if any, against the clone's.
named=$(sed -n 's/^ *\([0-9a-f]\{40\}\)\r\{0,1\}$/\1/p' "$work/zip/README.txt" | head -n1)
note=''

# The build of this clone; with nothing changed, nothing is rebuilt.
if commit=$(git -C "$root" rev-parse --short=12 HEAD 2>/dev/null); then
    source_name="commit $commit"
    [ -z "$named" ] || [ "$named" = "$(git -C "$root" rev-parse HEAD)" ] ||
        note="; the zip names commit $named"
    [ -z "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ] ||
        source_name="$source_name with uncommitted changes"
else
    source_name="the source tree $root"
fi
echo "building Velbrin.exe of $source_name ($VELBRIN_RELEASE_FOLDER)" >&2
if ! (cd "$root" && cmake --preset "$preset" && cmake --build --preset "$preset" --target Velbrin) >"$work/build.log" 2>&1; then
    tail -n 20 "$work/build.log" >&2
    cannot_check "the $preset preset does not build here (the lines above are the end of its log)"
fi
built=$root/$VELBRIN_RELEASE_FOLDER/Velbrin.exe

if cmp -s "$work/stripped.exe" "$built"; then
    echo "MATCH: Velbrin.exe is the $preset build of $source_name, byte for byte; $signature$note"
    exit 0
fi
size=$(stat -c %s "$work/stripped.exe")
built_size=$(stat -c %s "$built")
differing=$(cmp -l "$work/stripped.exe" "$built" 2>/dev/null | wc -l || true)
first=$(cmp "$work/stripped.exe" "$built" 2>/dev/null | sed -n 's/.* byte \([0-9]*\).*/\1/p' || true)
offset=$(printf '%#x' $((${first:-1} - 1)))
if [ "$differing" = 1 ]; then what="1 byte differs, at offset $offset"; else what="$differing bytes differ, the first at offset $offset"; fi
[ "$size" = "$built_size" ] || what="$what; it has $size bytes, the build $built_size"
no_match "Velbrin.exe$([ "$signature" = unsigned ] || echo ' without its signature') is not the $preset build of $source_name: $what$note${note:+ (git checkout ${named:0:12}, then run this again)}"
