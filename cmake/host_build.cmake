# Host build: the program's sources compiled natively and linked with the
# in-memory fakes of the platform under tests/, sanitizers on; and every test.
enable_testing()
find_package(GTest REQUIRED)
set(VELBRIN_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# The Windows builds whose images, package and programs the tests check,
# each by its toolchain's name, which is also the label of its tests: the
# binary folder of its preset, its toolchain file, and the disassembler that
# reads its code. The first is the release build.
set(VELBRIN_WIN32_DIR "${CMAKE_SOURCE_DIR}/build/win32" CACHE PATH "Binary folder of the win32 preset (GCC)")
set(VELBRIN_WIN32_CLANG_DIR "${CMAKE_SOURCE_DIR}/build/win32-clang" CACHE PATH "Binary folder of the win32-clang preset")
set(VELBRIN_WINDOWS_BUILDS)
macro(velbrin_windows_build name dir toolchain disassembler)
    list(APPEND VELBRIN_WINDOWS_BUILDS ${name})
    set(VELBRIN_${name}_DIR "${dir}")
    set(VELBRIN_${name}_TOOLCHAIN "${CMAKE_SOURCE_DIR}/cmake/${toolchain}")
    # Needed by the image and package tests only, which say so when it is missing.
    set(VELBRIN_${name}_DISASSEMBLER ${disassembler})
    find_program(VELBRIN_${name}_OBJDUMP ${disassembler})
endmacro()
velbrin_windows_build(gcc "${VELBRIN_WIN32_DIR}" mingw-w64-i686.cmake i686-w64-mingw32-objdump)
velbrin_windows_build(clang "${VELBRIN_WIN32_CLANG_DIR}" clang-i686.cmake llvm-objdump)
list(GET VELBRIN_WINDOWS_BUILDS 0 VELBRIN_RELEASE_BUILD)

# One library per room of the program, velbrin_<room>, so that a test can
# put a fake in place of a room it does not test.
foreach(source IN LISTS VELBRIN_SOURCES)
    get_filename_component(room ${source} NAME_WE)
    add_library(velbrin_${room} STATIC ${source})
    target_include_directories(velbrin_${room} PUBLIC ${VELBRIN_INCLUDE_DIRS})
    target_compile_options(velbrin_${room} PRIVATE -Wall -Wextra -Werror -fno-exceptions -fno-rtti ${VELBRIN_SANITIZE})
    target_link_options(velbrin_${room} PUBLIC ${VELBRIN_SANITIZE})
endforeach()

add_subdirectory(tests)
