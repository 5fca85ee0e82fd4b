# Host build: the program's sources compiled natively and linked with the
# in-memory fakes of the platform under tests/, sanitizers on; and every test.
enable_testing()
find_package(GTest REQUIRED)
set(VELBRIN_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# The Windows builds whose images and programs the tests check, each by
# its toolchain, which is also the label of its tests, and the harness that
# drives them under Wine (CMakePresets.json, read by cmake/facts.cmake). The
# folder of each can be pointed elsewhere, in VELBRIN_<its preset>_DIR.
function(_velbrin_folder_of preset folder out)
    string(MAKE_C_IDENTIFIER ${preset} variable)
    string(TOUPPER ${variable} variable)
    set(VELBRIN_${variable}_DIR "${CMAKE_SOURCE_DIR}/${folder}" CACHE PATH "Folder of the ${preset} preset's build")
    set(${out} "${VELBRIN_${variable}_DIR}" PARENT_SCOPE)
endfunction()
foreach(toolchain IN LISTS VELBRIN_TOOLCHAINS)
    _velbrin_folder_of(${VELBRIN_${toolchain}_PRESET} "${VELBRIN_${toolchain}_FOLDER}" VELBRIN_${toolchain}_DIR)
    # Needed by the image and package tests only, which say so when it is missing.
    find_program(VELBRIN_${toolchain}_OBJDUMP ${VELBRIN_${toolchain}_DISASSEMBLER})
endforeach()
_velbrin_folder_of(${VELBRIN_HARNESS_PRESET} "${VELBRIN_HARNESS_FOLDER}" VELBRIN_HARNESS_DIR)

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
