# The Debian packages of the project, and their installation.
#
# Sourced by run.sh, test.sh, verify-release.sh and in-debian.sh:
# velbrin_need_packages installs the packages named as arguments when any is
# missing (apt-get, through sudo when not root), with apt's output in a log
# and a line on the terminal for each step. The package lists below come
# from the one table of what each tool is in Debian.
#
# Run, it answers the other places that need the project's packages (CMake,
# the release record, the tests), one package a line:
#   bash scripts/deps.sh package-of TOOL...   the package of each tool
#   bash scripts/deps.sh packages ROLE...     the packages of those roles
# shellcheck shell=bash disable=SC2034

# Each tool (a program on PATH, or a library or Python module the tests
# use), the package that brings it, and who needs it, a comma between two:
# build (the Windows builds), release (signing and checking the zip), test
# (the host build and its tests), wine (everything under Wine); base is in
# every Debian system. One row a tool.
velbrin_tool_table='
bash                      bash                       base
cmake                     cmake                      build
make                      make                       build
c++                       g++                        build
i686-w64-mingw32-g++      g++-mingw-w64-i686         build
i686-w64-mingw32-objdump  binutils-mingw-w64-i686    build
osslsigncode              osslsigncode               release
openssl                   openssl                    release
unzip                     unzip                      release
git                       git                        release
mmdebstrap                mmdebstrap                 release
GTest                     libgtest-dev               test
GMock                     libgmock-dev               test
benchmark                 libbenchmark-dev           test
clang++                   clang                      test
ld.lld                    lld                        test
llvm-objdump              llvm                       test
libFuzzer                 libclang-rt-dev            test
python3                   python3                    build,test,release
pefile                    python3-pefile             test,release
asn1crypto                python3-asn1crypto         release
cryptography              python3-cryptography       release
debian                    python3-debian             build,release
apt                       python3-apt                release
jq                        jq                         build
wine                      wine                       wine
wineboot                  wine                       wine
wineserver                wine                       wine
wine32                    wine32:i386                wine
wine64                    wine64                     wine
tahoma.ttf                fonts-wine                 wine
Xvfb                      xvfb                       wine
xdpyinfo                  x11-utils                  wine
xwininfo                  x11-utils                  wine
import                    imagemagick                wine
'

# The packages of the rows needed by one of the arguments, each once, in
# the table's order.
velbrin_packages_for() {
    local tool package who wanted seen=' '
    while read -r tool package who; do
        [ -n "$tool" ] || continue
        [[ $seen != *" $package "* ]] || continue
        for wanted in "$@"; do
            [[ ,$who, == *",$wanted,"* ]] || continue
            seen+="$package "
            echo "$package"
            break
        done
    done <<<"$velbrin_tool_table"
}

# The package of each tool named; fails on a tool the table lacks.
velbrin_package_of() {
    local name tool package who found
    for name in "$@"; do
        found=
        while read -r tool package who; do
            [ "$tool" != "$name" ] || { found=$package; break; }
        done <<<"$velbrin_tool_table"
        [ -n "$found" ] || { echo "deps.sh: no package is known for $name" >&2; return 1; }
        echo "$found"
    done
}

mapfile -t VELBRIN_BUILD_PACKAGES < <(velbrin_packages_for build)
mapfile -t VELBRIN_RELEASE_PACKAGES < <(velbrin_packages_for release)
# The package tests sign and check zips too.
mapfile -t VELBRIN_TEST_PACKAGES < <(velbrin_packages_for test release)
mapfile -t VELBRIN_WINE_PACKAGES < <(velbrin_packages_for wine)

# Resolved now: the callers may change directory later.
velbrin_apt_log="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/apt-install.log"

velbrin_need_packages() {
    local missing=() pkg sudo=() why='' log=$velbrin_apt_log i386=''
    if command -v dpkg-query >/dev/null; then
        for pkg in "$@"; do
            [ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" = installed ] || missing+=("$pkg")
        done
        [ ${#missing[@]} -eq 0 ] && return 0
    else
        missing=("$@")  # no way to tell what is there
    fi
    [[ " ${missing[*]} " == *":i386 "* ]] && i386=1

    # Say what to do by hand rather than fail on a missing command halfway.
    if ! command -v dpkg-query >/dev/null; then
        why="there is no dpkg-query (not Debian?)"
    elif ! command -v apt-get >/dev/null; then
        why="there is no apt-get (not Debian?)"
    elif [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null; then sudo=(sudo); else why="not root, and there is no sudo"; fi
    fi
    if [ -n "$why" ]; then
        {
            echo "Packages needed: ${missing[*]}; they cannot be installed here: $why."
            echo "Install them as root, then run this again:"
            [ -z "$i386" ] || echo "  sudo dpkg --add-architecture i386 && sudo apt-get update"
            echo "  sudo apt-get install ${missing[*]}"
        } >&2
        return 1
    fi

    # A build/ owned by root from an earlier run is no reason to stop.
    { mkdir -p "${log%/*}" && : >"$log"; } 2>/dev/null || log=$(mktemp -t velbrin-apt-install.XXXXXX)
    echo "Installing ${missing[*]} (apt's output: $log)" >&2
    # wine32 needs the i386 architecture.
    if [ -n "$i386" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        velbrin_apt_step "adding the i386 architecture" dpkg --add-architecture i386 || return
    fi
    velbrin_apt_step "updating the package lists" apt-get update || return
    # Waits for the lock rather than failing while a boot-time upgrade runs.
    velbrin_apt_step "downloading" apt-get -o DPkg::Lock::Timeout=300 install -y --download-only "${missing[@]}" ||
        return
    velbrin_apt_step "unpacking and setting up" apt-get -o DPkg::Lock::Timeout=300 install -y "${missing[@]}" ||
        return
    echo "Installed ${missing[*]}" >&2
}

# Runs "$@" as root (with velbrin_need_packages' $sudo and $log), all its
# output in the log, after a line saying WHAT; on failure, the end of the log.
velbrin_apt_step() {
    local what=$1 rc=0 started=$SECONDS
    shift
    echo "  $what..." >&2
    echo "\$ $*" >>"$log"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "$@" </dev/null >>"$log" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ]; then
        echo "  $what: done in $((SECONDS - started)) s" >&2
        return 0
    fi
    {
        echo "$what failed (exit $rc). The last lines of the log:"
        tail -n 20 "$log" | sed 's/^/  /'
        echo "Full log: $log"
    } >&2
    return "$rc"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    case ${1:-} in
        package-of) shift; velbrin_package_of "$@" ;;
        packages) shift; velbrin_packages_for "$@" ;;
        *) echo "usage: bash scripts/deps.sh package-of TOOL... | packages ROLE..." >&2; exit 2 ;;
    esac
fi
