# Host build: the program's sources compiled natively and linked with the
# in-memory fakes of the platform under tests/, sanitizers on; and every test.
enable_testing()
find_package(GTest REQUIRED)
set(VELBRIN_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# The Windows builds whose images, package and programs the tests check
# (cmake/windows_builds.txt, read by cmake/windows_builds.cmake), each by its
# name, which is also the label of its tests. The binary folder of each can
# be pointed elsewhere, in VELBRIN_<its preset>_DIR.
foreach(build IN LISTS VELBRIN_WINDOWS_BUILDS)
    string(MAKE_C_IDENTIFIER ${VELBRIN_${build}_PRESET} preset)
    string(TOUPPER ${preset} preset)
    set(VELBRIN_${preset}_DIR "${CMAKE_SOURCE_DIR}/${VELBRIN_${build}_FOLDER}" CACHE PATH
        "Binary folder of the ${VELBRIN_${build}_PRESET} preset (build ${build})")
    set(VELBRIN_${build}_DIR "${VELBRIN_${preset}_DIR}")
    # Needed by the image and package tests only, which say so when it is missing.
    find_program(VELBRIN_${build}_OBJDUMP ${VELBRIN_${build}_DISASSEMBLER})
endforeach()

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
