# The Windows program: no C runtime, the process starts in AppEntry.
enable_language(RC)

# The toolchain file names compilers, not their target: in a 64-bit MSYS2
# shell the same names build 64-bit code.
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
    math(EXPR bits "${CMAKE_SIZEOF_VOID_P} * 8")
    message(FATAL_ERROR "Velbrin is a 32-bit x86 program, and ${CMAKE_CXX_COMPILER} makes ${bits}-bit code: "
                        "on Windows, build in MSYS2's MINGW32 shell")
endif()

# Everything the program needs is in the four system DLLs, and without the
# runtime the image stays a few KiB. Also used for the tests' own tiny programs.
set(VELBRIN_NO_RUNTIME_COMPILE_OPTIONS
    -Os -ffreestanding -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
    -fno-stack-check -fno-threadsafe-statics -fno-ident -Wall -Wextra -Werror)
# Same bytes from every build: no timestamp. The hardening is spelled out so
# that no other linker version can leave it out: ASLR with its base
# relocations kept, DEP, no SEH (the code registers no handler), Terminal
# Server aware. Subsystem and OS version 4.0, so that no Windows refuses the
# image for its version (LLD's default, 6.0, would shut out XP); the floor is
# set by what it imports instead: SetupAPI's device-interface calls, which
# Windows 2000 brought.
set(VELBRIN_NO_RUNTIME_LINK_OPTIONS
    -nostdlib -nostartfiles -s -Wl,--no-insert-timestamp
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-seh -Wl,--tsaware
    -Wl,--major-os-version=4 -Wl,--minor-os-version=0
    -Wl,--major-subsystem-version=4 -Wl,--minor-subsystem-version=0)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC turns loops into memset and memcpy calls, which no runtime provides;
    # Clang does not with -ffreestanding. GNU ld writes a build id unless told.
    list(APPEND VELBRIN_NO_RUNTIME_COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)
    list(APPEND VELBRIN_NO_RUNTIME_LINK_OPTIONS -Wl,--build-id=none)
endif()

set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -c 1252")

# The harness preset (CMakePresets.json's vendor.velbrin.harness) builds, in
# place of the program, the Win32 programs that drive it under Wine: the
# Wine session's own program, and the end-to-end test driver with its
# trivial programs.
option(VELBRIN_HARNESS "Build the Win32 harness (the Wine session's program, the e2e driver) in place of Velbrin" OFF)
if(VELBRIN_HARNESS)
    add_subdirectory(tools/session)
    add_subdirectory(tests/e2e)
    return()
endif()

add_executable(Velbrin WIN32 ${VELBRIN_SOURCES} res/resource.rc)
target_include_directories(Velbrin PRIVATE ${VELBRIN_INCLUDE_DIRS})
set_target_properties(Velbrin PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_compile_options(Velbrin PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VELBRIN_NO_RUNTIME_COMPILE_OPTIONS}>)
target_link_options(Velbrin PRIVATE ${VELBRIN_NO_RUNTIME_LINK_OPTIONS}
    -Wl,-e,_AppEntry@0
    # In the folder the link runs in, the build's: -Wl, would split a full
    # path at its commas.
    -Wl,-Map=Velbrin.map)
target_link_libraries(Velbrin PRIVATE kernel32 user32 advapi32 setupapi)
