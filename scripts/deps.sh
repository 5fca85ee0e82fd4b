# Sourced by run.sh and test.sh: installs the Debian packages named as
# arguments when any is missing (apt-get, through sudo when not root).
# apt's own output goes to a log; the terminal gets a line now and then.
# The package lists at the end are read by those scripts.
# shellcheck shell=bash disable=SC2034

# Resolved now: the callers may change directory later.
velbrin_apt_log="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/apt-install.log"

velbrin_need_packages() {
    local missing=() pkg sudo=() why='' log=$velbrin_apt_log i386=''
    if command -v dpkg-query >/dev/null; then
        for pkg in "$@"; do
            [[ $(dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null) == *"ok installed"* ]] || missing+=("$pkg")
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
        velbrin_apt_step "dpkg --add-architecture" dpkg --add-architecture i386 || return
    fi
    velbrin_apt_step "apt-get update" apt-get update || return
    # Waits for the lock rather than failing while a boot-time upgrade runs.
    velbrin_apt_step "apt-get install" apt-get -o APT::Status-Fd=3 -o DPkg::Lock::Timeout=300 \
        install -y "${missing[@]}" || return
    echo "Installed ${missing[*]}" >&2
}

# Runs "$@" as root (with velbrin_need_packages' $sudo and $log) with all its
# output in the log, and prints a line each time the download, or the
# unpacking and setting up, passes another 10 % of apt's status on fd 3.
# The redirections happen inside sudo, which closes the caller's fd 3.
velbrin_apt_step() {
    local what=$1 rc=0
    shift
    # shellcheck disable=SC2016  # the inner sh expands these
    { "${sudo[@]}" sh -c 'log=$1; shift; export DEBIAN_FRONTEND=noninteractive
            echo "\$ $*" >>"$log"; "$@" 3>&1 >>"$log" 2>&1; echo "exit:$?"' sh "$log" "$@" ||
            echo "exit:$?"; } |
    {
        local kind name pct dl=0 pm=0
        while IFS=: read -r kind name pct _; do
            case $kind in
                exit) exit "$name" ;;
                dlstatus | pmstatus) ;;
                *) continue ;;
            esac
            pct=${pct%%.*}
            case $pct in '' | *[!0-9]*) continue ;; esac
            if [ "$kind" = dlstatus ] && [ $((pct / 10)) -gt "$dl" ]; then
                dl=$((pct / 10))
                echo "  downloaded $((dl * 10)) %" >&2
            elif [ "$kind" = pmstatus ] && [ $((pct / 10)) -gt "$pm" ]; then
                pm=$((pct / 10))
                echo "  unpacked and set up $((pm * 10)) % ($name)" >&2
            fi
        done
        exit 1  # the writer vanished without a status
    } || rc=$?
    [ "$rc" -eq 0 ] && return 0
    {
        echo "$what failed (exit $rc). The last lines of the log:"
        tail -n 20 "$log" | sed 's/^/  /'
        echo "Full log: $log"
    } >&2
    return "$rc"
}

VELBRIN_BUILD_PACKAGES=(cmake make g++ g++-mingw-w64-i686 binutils-mingw-w64-i686)
# Signing the release zip and checking one (verify-release.sh); the package
# tests use them too.
VELBRIN_RELEASE_PACKAGES=(osslsigncode openssl unzip python3 mmdebstrap)
VELBRIN_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang lld llvm libclang-rt-dev python3-pefile
    "${VELBRIN_RELEASE_PACKAGES[@]}")
VELBRIN_WINE_PACKAGES=(wine wine32:i386 wine64 fonts-wine xvfb x11-utils imagemagick)
