# Builds the program again in WORK_DIR, from nothing, with TOOLCHAIN_FILE and
# BUILD_TYPE, and compares its bytes with REFERENCE.
foreach(input SOURCE_DIR REFERENCE TOOLCHAIN_FILE BUILD_TYPE WORK_DIR)
    if(NOT DEFINED ${input})
        message(FATAL_ERROR "${input} not given")
    endif()
endforeach()
if(NOT EXISTS ${REFERENCE})
    message(FATAL_ERROR "${REFERENCE} is missing: build its preset first")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}
            --toolchain ${TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    RESULT_VARIABLE configured OUTPUT_QUIET)
if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring the second build failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} --target Velbrin
                RESULT_VARIABLE built OUTPUT_QUIET)
if(NOT built EQUAL 0)
    message(FATAL_ERROR "the second build failed")
endif()
file(SHA256 ${REFERENCE} first)
file(SHA256 ${WORK_DIR}/Velbrin.exe second)
if(NOT first STREQUAL second)
    message(FATAL_ERROR "two builds differ: ${first} and ${second}")
endif()
file(SIZE ${REFERENCE} size)
message(STATUS "two builds give the same ${size} bytes (sha256 ${first})")
