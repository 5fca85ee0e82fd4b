# Host build: the program's sources compiled natively and linked with the
# in-memory fakes of the platform under tests/, sanitizers on; and every test.
enable_testing()
find_package(GTest REQUIRED)
set(VELBRIN_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# The Windows builds whose images, package and programs the tests check
# (CMakePresets.json, read by cmake/windows_builds.cmake), each by its name,
# which is also the label of its tests. The folder of each can be pointed
# elsewhere, in VELBRIN_<its preset>_DIR.
foreach(build IN LISTS VELBRIN_WINDOWS_BUILDS)
    string(MAKE_C_IDENTIFIER ${VELBRIN_${build}_PRESET} preset)
    string(TOUPPER ${preset} preset)
    set(VELBRIN_${preset}_DIR "${CMAKE_SOURCE_DIR}/${VELBRIN_${build}_FOLDER}" CACHE PATH
        "Folder of the ${VELBRIN_${build}_PRESET} preset's build (build ${build})")
    set(VELBRIN_${build}_DIR "${VELBRIN_${preset}_DIR}")
    # Needed by the image and package tests only, which say so when it is missing.
    find_program(VELBRIN_${build}_OBJDUMP ${VELBRIN_${build}_DISASSEMBLER})
endforeach()

# One library per module of the program, velbrin_<module>, so that a test
# can put a fake in place of a module it does not test.
foreach(source IN LISTS VELBRIN_SOURCES)
    get_filename_component(module ${source} NAME_WE)
    add_library(velbrin_${module} STATIC ${source})
    target_include_directories(velbrin_${module} PUBLIC ${VELBRIN_INCLUDE_DIRS})
    target_compile_options(velbrin_${module} PRIVATE -Wall -Wextra -Werror -fno-exceptions -fno-rtti ${VELBRIN_SANITIZE})
    target_link_options(velbrin_${module} PUBLIC ${VELBRIN_SANITIZE})
endforeach()

add_subdirectory(tests)
