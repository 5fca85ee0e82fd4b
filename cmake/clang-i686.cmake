# Cross-compiling for 32-bit x86 Windows with Clang and LLD, against the
# MinGW-w64 headers and import libraries: the second toolchain.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

# The sysroot named, rather than found by a search for MinGW's gcc on PATH.
set(CMAKE_SYSROOT /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET i686-w64-mingw32)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET i686-w64-mingw32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld)
# The program links no runtime, and Clang finds no MinGW C++ runtime here:
# the compiler checks compile without linking.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# LLVM's windres comes with the same LLVM as clang; Debian keeps it beside
# clang's real path, with no unversioned name on PATH.
find_program(VELBRIN_CLANG clang REQUIRED)
file(REAL_PATH ${VELBRIN_CLANG} clang_path)
get_filename_component(llvm_bin ${clang_path} DIRECTORY)
find_program(CMAKE_RC_COMPILER llvm-windres HINTS ${llvm_bin} REQUIRED)
# Preprocesses with the MinGW-w64 headers of that target.
set(CMAKE_RC_FLAGS_INIT "--target=pe-i386 --preprocessor-arg=--sysroot=${CMAKE_SYSROOT}")
