# Sourced by run.sh and test.sh: installs the Debian packages named as
# arguments when any is missing (apt-get, through sudo when not root).
velbrin_need_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    # wine32 needs the i386 architecture.
    if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
        dpkg --print-foreign-architectures | grep -qx i386 || "${sudo[@]}" dpkg --add-architecture i386
    fi
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
}

VELBRIN_BUILD_PACKAGES=(cmake make g++ g++-mingw-w64-i686 binutils-mingw-w64-i686)
VELBRIN_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev lld llvm python3-pefile)
VELBRIN_WINE_PACKAGES=(wine wine32:i386 fonts-wine xvfb x11-utils imagemagick)
