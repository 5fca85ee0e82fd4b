# Cross-compiling for 32-bit x86 Windows with Clang and LLD, against the
# MinGW-w64 headers and import libraries: the win32-clang build, the same
# program by another compiler, linker and resource compiler.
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
# The program links no runtime: the compiler checks compile without linking.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The C++ runtime of the tools (the Wine session's program, the e2e driver;
# the program itself uses none) is the MinGW-w64 GCC's libstdc++, as in the
# gcc build. Clang's MinGW driver looks for that GCC under the sysroot only,
# and Debian keeps it in /usr/lib/gcc/i686-w64-mingw32/<version>-win32,
# whose name Clang 14 does not read as a version: so its folder is named
# here, as that GCC gives it.
find_program(VELBRIN_MINGW_GXX i686-w64-mingw32-g++)
if(VELBRIN_MINGW_GXX)
    execute_process(COMMAND ${VELBRIN_MINGW_GXX} -print-libgcc-file-name OUTPUT_VARIABLE libgcc
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    get_filename_component(gcc_folder "${libgcc}" DIRECTORY)
    if(NOT failed AND EXISTS "${gcc_folder}/include/c++/cstdio")
        set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${gcc_folder}/include/c++
            ${gcc_folder}/include/c++/i686-w64-mingw32 ${gcc_folder}/include/c++/backward)
        string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -L${gcc_folder}")
    endif()
endif()

# LLVM's windres comes with the same LLVM as clang; Debian keeps it beside
# clang's real path, with no unversioned name on PATH.
find_program(VELBRIN_CLANG clang REQUIRED)
file(REAL_PATH ${VELBRIN_CLANG} clang_path)
get_filename_component(llvm_bin ${clang_path} DIRECTORY)
find_program(CMAKE_RC_COMPILER llvm-windres HINTS ${llvm_bin} REQUIRED)
# Preprocesses with the MinGW-w64 headers of that target.
set(CMAKE_RC_FLAGS_INIT "--target=pe-i386 --preprocessor-arg=--sysroot=${CMAKE_SYSROOT}")
