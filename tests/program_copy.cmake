# For the tests that prove a check has teeth: a copy of the program, changed
# on purpose, configured as the release preset. Included by cmake -P scripts
# (tests/image/weak_images_test.py copies the same files).

# Makes COPY a fresh copy of the program alone.
function(velbrin_copy_program source_dir copy)
    file(REMOVE_RECURSE "${copy}")
    file(MAKE_DIRECTORY "${copy}")
    file(COPY "${source_dir}/CMakeLists.txt" "${source_dir}/CMakePresets.json" "${source_dir}/project.json"
              "${source_dir}/cmake" "${source_dir}/src" "${source_dir}/res"
         DESTINATION "${copy}")
endfunction()

# Sets OUT to TEXT with OLD replaced by NEW; fails when OLD is not there, since
# the change would then prove nothing. WHERE names the file in the message.
function(velbrin_change_text out text old new where)
    string(FIND "${text}" "${old}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "no \"${old}\" in ${where}: the mutant needs updating")
    endif()
    string(REPLACE "${old}" "${new}" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Configures the copy in BUILD as the preset of TOOLCHAIN_FILE and BUILD_TYPE
# would, with the copy's own toolchain file of that name.
function(velbrin_configure_copy copy build toolchain_file build_type)
    get_filename_component(toolchain "${toolchain_file}" NAME)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S "${copy}" -B "${build}" --toolchain "${copy}/cmake/${toolchain}"
                -DCMAKE_BUILD_TYPE=${build_type}
        OUTPUT_QUIET RESULT_VARIABLE configured)
    if(NOT configured EQUAL 0)
        message(FATAL_ERROR "the copy of the program did not configure")
    endif()
endfunction()
