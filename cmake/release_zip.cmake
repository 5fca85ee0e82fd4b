# Run by CPack after it made the release zip (CPACK_POST_BUILD_SCRIPTS, see
# release_package.cmake): the zip is written again by scripts/release_zip.py,
# its files stored in a fixed order and dated by the commit, so that the same
# commit and build packages make the same bytes, which the release check
# makes again and compares.
set(seconds 315532800)  # 1980-01-01, outside git
find_program(git git NO_CACHE)
if(git)
    execute_process(COMMAND ${git} -C ${CPACK_VELBRIN_SOURCE_DIR} show -s --format=%ct HEAD
                    OUTPUT_VARIABLE committed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(NOT failed AND committed MATCHES "^[0-9]+$")
        set(seconds ${committed})
    endif()
endif()
foreach(zip IN LISTS CPACK_PACKAGE_FILES)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CPACK_VELBRIN_SOURCE_DIR}
                            /usr/bin/python3 -m release.zipform remake ${zip} ${seconds}
                    RESULT_VARIABLE failed ERROR_VARIABLE error)
    if(failed)
        file(REMOVE ${zip})
        message(NOTICE "Velbrin release: the zip cannot be written in its reproducible form: ${error}")
        message(FATAL_ERROR "no release zip (the line above that starts \"Velbrin release\" says why)")
    endif()
endforeach()
