# Proof that the soak (SCENARIO) has teeth: a copy of the program whose
# refresh never releases its region must fail it, on the memory figure.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DTOOLCHAIN_FILE=... -DBUILD_TYPE=... -DPYTHON=... -DSTATE=... -DDRIVER=...
#         -DSCENARIO=... -P leak_mutant.cmake
# PYTHON is Debian's python3, which runs the Wine session (machinery.session).
foreach(input SOURCE_DIR WORK_DIR TOOLCHAIN_FILE BUILD_TYPE PYTHON STATE DRIVER SCENARIO)
    if(NOT DEFINED ${input})
        message(FATAL_ERROR "${input} not given")
    endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../program_copy.cmake)
set(copy "${WORK_DIR}/source")
file(REMOVE_RECURSE "${WORK_DIR}")
velbrin_copy_program("${SOURCE_DIR}" "${copy}")

set(refresh "${copy}/src/ui/list_refresh.cpp")
file(READ "${refresh}" text)
velbrin_change_text(text "${text}" "VirtualFree(region, 0, MEM_RELEASE);" ""
                    src/ui/list_refresh.cpp)
file(WRITE "${refresh}" "${text}")

velbrin_configure_copy("${copy}" "${WORK_DIR}/build" "${TOOLCHAIN_FILE}" "${BUILD_TYPE}")
execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK_DIR}/build" -j8 OUTPUT_VARIABLE log ERROR_VARIABLE log
                RESULT_VARIABLE built)
if(NOT built EQUAL 0)
    message(FATAL_ERROR "the mutant did not build:\n${log}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env "PYTHONPATH=${SOURCE_DIR}" "${PYTHON}" -P -s -m machinery.session
                        run "${STATE}" wine "${DRIVER}" ${SCENARIO} "${WORK_DIR}/build/Velbrin.exe"
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE soaked)
message("${output}")
if(soaked EQUAL 0)
    message(FATAL_ERROR "${SCENARIO} passed a program that never releases its region")
endif()
if(NOT output MATCHES "FAIL: committed private memory grew")
    message(FATAL_ERROR "${SCENARIO} failed, but not on the memory figure")
endif()
message("${SCENARIO} caught the region that is never released")
