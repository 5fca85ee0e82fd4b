# The Debian packages of the project, and their installation.
#
# Sourced by in-debian.sh (and run by tests/package/cross_release_test.py):
# velbrin_need_packages installs the packages named as arguments when any is
# missing (apt-get, through sudo when not root), with apt's output in a log
# and a line on the terminal for each step. The package lists below come
# from the one table of what each tool is in Debian.
#
# Run, it answers the other places that need the project's packages (CMake,
# the release package, the tests), one a line:
#   bash scripts/deps.sh package-of TOOL...   the package of each tool
#   bash scripts/deps.sh kind-of TOOL...      how the tests look for each tool
#   bash scripts/deps.sh packages ROLE...     the packages of those roles
#   bash scripts/deps.sh tools ROLE...        "TOOL KIND" of those roles
# shellcheck shell=bash disable=SC2034

# Each tool the project uses, the package that brings it, how the tests
# look for it, and who needs it, a comma between two. The kinds: a program on
# PATH, a Python module that Debian's python3 imports, a CMake package, a
# library or a file. The roles:
#   base     in every Debian system
#   root     what a fresh root of scripts/in-debian.sh gets besides minbase
#   windows  every Windows build and its release zip (cpack: the record, and
#            the readers of the signature that README.txt names); a build's
#            own tools are in the role of its name, vendor.velbrin.build of
#            CMakePresets.json: gcc, clang (clang takes the MinGW-w64 GCC's
#            headers, libraries and C++ runtime)
#   sign     signing the release zip's Velbrin.exe
#   check    the release check, scripts/verify-release.sh
#   rebuild  the release check's step in a root: its own readers, and what
#            the commit's packaging imports
#   test     the host build and its tests
#   wine     everything under Wine
# Any other role is a Windows build's. The release build's packages are
# those of windows and of its name. One row a tool.
velbrin_tool_table='
bash                      bash                       program  base
dpkg                      dpkg                       program  base
dpkg-query                dpkg                       program  base
apt-get                   apt                        program  base
setpriv                   util-linux                 program  base
git                       git                        program  root,check
apt-get                   apt                        program  root
ca-certificates.crt       ca-certificates            file     root
cmake                     cmake                      program  windows
make                      make                       program  windows
c++                       g++                        program  windows
python3                   python3                    program  windows,sign,check,rebuild,test
debian                    python3-debian             module   windows,check,rebuild
i686-w64-mingw32-g++      g++-mingw-w64-i686         program  gcc,clang
i686-w64-mingw32-objdump  binutils-mingw-w64-i686    program  gcc
clang++                   clang                      program  clang,test
ld.lld                    lld                        program  clang,test
llvm-objdump              llvm                       program  clang,test
osslsigncode              osslsigncode               program  sign
openssl                   openssl                    program  sign
pefile                    python3-pefile             module   windows,sign,check,rebuild,test
asn1crypto                python3-asn1crypto         module   windows,sign,check,rebuild
cryptography              python3-cryptography       module   windows,sign,check,rebuild
oscrypto                  python3-oscrypto           module   sign
OpenSSL                   python3-openssl            module   windows,sign,check,rebuild
apt                       python3-apt                module   check,rebuild
mmdebstrap                mmdebstrap                 program  check
newuidmap                 uidmap                     program  check
apt-ftparchive            apt-utils                  program  test
GTest                     libgtest-dev               cmake    test
GMock                     libgmock-dev               cmake    test
benchmark                 libbenchmark-dev           cmake    test
hypothesis                python3-hypothesis         module   test
libFuzzer                 libclang-rt-dev            library  test
wine                      wine                       program  wine
wineboot                  wine                       program  wine
wineserver                wine                       program  wine
wine32                    wine32:i386                program  wine
wine64                    wine64                     program  wine
tahoma.ttf                fonts-wine                 file     wine
Xvfb                      xvfb                       program  wine
xdpyinfo                  x11-utils                  program  wine
import                    imagemagick                program  wine
'
# The roles that are no Windows build's.
velbrin_fixed_roles=' base root windows sign check rebuild test wine '

# The rows of the table as "tool package kind roles", blank lines left out.
velbrin_rows() {
    local tool package kind who
    while read -r tool package kind who; do
        [ -z "$tool" ] || echo "$tool $package $kind $who"
    done <<<"$velbrin_tool_table"
}

# The packages of the rows needed by one of the roles named, each once, in
# the table's order. The role "builds" stands for every Windows build's.
velbrin_packages_for() {
    local tool package kind who wanted role seen=' '
    while read -r tool package kind who; do
        [[ $seen != *" $package "* ]] || continue
        for wanted in "$@"; do
            for role in ${who//,/ }; do
                [[ $role == "$wanted" || ($wanted == builds && $velbrin_fixed_roles != *" $role "*) ]] || continue
                seen+="$package "
                echo "$package"
                continue 3
            done
        done
    done < <(velbrin_rows)
}

# The tools of the rows needed by one of the roles named, "tool kind" a line.
velbrin_tools_for() {
    local tool package kind who wanted
    while read -r tool package kind who; do
        for wanted in "$@"; do
            [[ ,$who, == *",$wanted,"* ]] || continue
            echo "$tool $kind"
            break
        done
    done < <(velbrin_rows)
}

# The column COLUMN (package, kind) of each tool named; fails on a tool the
# table lacks.
velbrin_column_of() {
    local column=$1 name tool package kind who found
    shift
    for name in "$@"; do
        found=
        while read -r tool package kind who; do
            [ "$tool" != "$name" ] || { found=${!column}; break; }
        done < <(velbrin_rows)
        [ -n "$found" ] || { echo "deps.sh: no package is known for $name" >&2; return 1; }
        echo "$found"
    done
}
velbrin_package_of() { velbrin_column_of package "$@"; }

# What the scripts install: every Windows build, with the tools the
# builds share; the tests, which sign and check zips too; Wine.
mapfile -t VELBRIN_BUILD_PACKAGES < <(velbrin_packages_for windows builds)
mapfile -t VELBRIN_TEST_PACKAGES < <(velbrin_packages_for test sign check)
mapfile -t VELBRIN_WINE_PACKAGES < <(velbrin_packages_for wine)

# shellcheck source=scripts/step.sh
. "$(dirname "${BASH_SOURCE[0]}")/step.sh"
# Resolved now: the callers may change directory later.
velbrin_apt_log="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/apt-install.log"

# Those of the packages named that are not installed, one a line.
velbrin_missing_packages() {
    local pkg
    for pkg in "$@"; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" = installed ] || echo "$pkg"
    done
}

# velbrin_need_packages PACKAGE...: installs those that are missing, all in
# one apt-get run, or says that it cannot and gives the one command that
# does it by hand. Returns 0 when all are there, 1 when they could not be
# installed (after saying why). Each round appends apt's output to the log.
# A Ctrl-C from the terminal reaches apt itself (step_fg): apt, told to
# stop, ends the package at hand first, and nothing after it starts.
velbrin_need_packages() {
    local missing=() pkg sudo=() why='' log=$velbrin_apt_log i386='' by_hand caller=${0##*/} seen=' '
    for pkg in "$@"; do
        [[ $seen != *" $pkg "* ]] || continue  # the roles' lists share packages
        seen+="$pkg "
        # With no dpkg-query there is no way to tell what is there.
        if ! command -v dpkg-query >/dev/null ||
            [ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" != installed ]; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    [[ " ${missing[*]} " == *":i386 "* ]] && i386=1

    # Say what to do by hand rather than fail on a missing command halfway.
    if ! command -v dpkg-query >/dev/null; then
        why="there is no dpkg-query (is this Debian?)"
    elif ! command -v apt-get >/dev/null; then
        why="there is no apt-get (is this Debian?)"
    elif [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null; then sudo=(sudo); else why="not root, and there is no sudo"; fi
    fi
    by_hand="apt-get update && apt-get install ${missing[*]}"
    [ -z "$i386" ] || by_hand="dpkg --add-architecture i386 && $by_hand"
    if [ -n "$why" ]; then
        {
            echo "$caller needs ${#missing[@]} Debian packages that are not installed, and cannot install them here" \
                "($why). As root, run this, then $caller again:"
            echo "  $by_hand"
        } >&2
        return 1
    fi

    # A build/ owned by root from an earlier run is no reason to stop.
    { mkdir -p "${log%/*}" && touch "$log"; } 2>/dev/null || log=$(mktemp -t velbrin-apt-install.XXXXXX)
    echo "=== $(date -u '+%Y-%m-%d %H:%M:%S UTC'): $caller installs ${missing[*]}" >>"$log"
    echo "Installing ${#missing[@]} Debian packages: ${missing[*]} (apt's output: $log)" >&2
    # wine32 needs the i386 architecture.
    if [ -n "$i386" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        velbrin_apt_step "adding the i386 architecture" dpkg --add-architecture i386 || return 1
    fi
    velbrin_apt_step "updating the package lists" apt-get update || return 1
    # Waits for the lock rather than failing while a boot-time upgrade runs.
    velbrin_apt_step "downloading" apt-get -o DPkg::Lock::Timeout=300 install -y --download-only "${missing[@]}" ||
        return 1
    # dpkg a few packages at a call: apt-get stops between two calls.
    velbrin_apt_step "unpacking and setting up" apt-get -o DPkg::Lock::Timeout=300 \
        -o dpkg::install::recursive::force=true -o dpkg::install::recursive=false -o Dpkg::MaxArgBytes=1024 \
        install -y "${missing[@]}" ||
        return 1
    echo "Installed the ${#missing[@]} packages" >&2
}

# Runs "$@" as root (with velbrin_need_packages' $sudo and $log), all its
# output in the log, after a line saying WHAT; on failure, the end of the
# log and the command to run by hand ($by_hand). It is a step (step.sh),
# with SIGINT at its default, so that a Ctrl-C reaches apt itself.
velbrin_apt_step() {
    local what=$1 rc=0 started=$SECONDS
    shift
    echo "  $what..." >&2
    echo "\$ $*" >>"$log"
    step_what="apt-get (it ends the packages that dpkg has at hand first)"
    step_log=$log step_fg "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "$@" || rc=$?
    step_what=
    if [ "$rc" -eq 0 ]; then
        echo "  $what: done in $((SECONDS - started)) s" >&2
        return 0
    fi
    {
        echo "$what failed (exit status $rc). The last lines of apt's output:"
        tail -n 20 "$log" | sed 's/^/  /'
        echo "All of it: $log. To install them by hand, as root: $by_hand"
    } >&2
    return "$rc"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    case ${1:-} in
        package-of) shift; velbrin_package_of "$@" ;;
        kind-of) shift; velbrin_column_of kind "$@" ;;
        packages) shift; velbrin_packages_for "$@" ;;
        tools) shift; velbrin_tools_for "$@" ;;
        -h | --help)
            echo "usage: bash scripts/deps.sh package-of TOOL... | kind-of TOOL... | packages ROLE... | tools ROLE..."
            echo "The project's Debian packages, from its table of tools: the package of each tool, how the tests"
            echo "look for each, the packages or the tools of the roles named, one a line." ;;
        *) echo "usage: bash scripts/deps.sh package-of TOOL... | kind-of TOOL... | packages ROLE... | tools ROLE..." >&2
           exit 2 ;;
    esac
fi
