# Run by CPack (CPACK_INSTALL_SCRIPTS, see release_package.cmake) to lay out
# the release zip in its staging folder, CMAKE_INSTALL_PREFIX, before it
# zips anything: Velbrin.exe as built, signed when the configure named a
# certificate; Velbrin.buildinfo, README.txt and SHA256SUMS
# (release_texts.cmake).
#
# A failure stops packaging with one line, at the start of a line, that
# starts "Velbrin release:" and says what is wrong. The zip of an earlier run
# goes first, so a failed run leaves no zip under the release's name,
# signed, unsigned or half made.
include(${CMAKE_CURRENT_LIST_DIR}/release_signing.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/release_texts.cmake)

set(stage "${CMAKE_INSTALL_PREFIX}")
set(signing_work "${CPACK_TOPLEVEL_DIRECTORY}/signing")
set(staged_files "${stage}/Velbrin.exe" "${stage}/README.txt" "${stage}/Velbrin.buildinfo" "${stage}/SHA256SUMS")

# Sets OUT_ERROR to what went wrong, or to nothing once the files are staged.
function(velbrin_stage_release out_error)
    set(${out_error} "" PARENT_SCOPE)
    macro(velbrin_staging_fails why)
        set(${out_error} "${why}" PARENT_SCOPE)
        return()
    endmacro()

    # As `cpack` always did: the program is brought up to date first.
    execute_process(COMMAND ${CPACK_VELBRIN_CMAKE_COMMAND} --build ${CPACK_VELBRIN_BUILD_DIR} --target Velbrin
                    OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE failed)
    if(failed OR NOT EXISTS "${CPACK_VELBRIN_PROGRAM}")
        velbrin_staging_fails("Velbrin.exe does not build in ${CPACK_VELBRIN_BUILD_DIR}: \
cmake --build ${CPACK_VELBRIN_BUILD_DIR} shows why")
    endif()
    file(MAKE_DIRECTORY "${stage}")
    file(COPY_FILE "${CPACK_VELBRIN_PROGRAM}" "${stage}/Velbrin.exe")

    set(signed FALSE)
    set(signer "")
    set(timestamp "")
    if(CPACK_VELBRIN_SIGN_PKCS12 OR CPACK_VELBRIN_SIGN_PASSWORD_FILE OR CPACK_VELBRIN_SIGN_TIMESTAMP_URL)
        velbrin_sign_program(EXE "${stage}/Velbrin.exe" WORK "${signing_work}"
                             PKCS12 "${CPACK_VELBRIN_SIGN_PKCS12}"
                             PASSWORD_FILE "${CPACK_VELBRIN_SIGN_PASSWORD_FILE}"
                             TIMESTAMP_URL "${CPACK_VELBRIN_SIGN_TIMESTAMP_URL}"
                             ERROR_VARIABLE error SIGNER_VARIABLE signer TIMESTAMP_VARIABLE timestamp)
        if(error)
            velbrin_staging_fails("${error}")
        endif()
        set(signed TRUE)
    endif()

    # The commit it was built from, so that anyone can check it out, build
    # it and compare (scripts/verify-release.sh).
    set(commit "")
    set(changes FALSE)
    find_program(git git NO_CACHE)
    if(git)
        execute_process(COMMAND ${git} -C ${CPACK_VELBRIN_SOURCE_DIR} rev-parse --verify HEAD
                        OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        execute_process(COMMAND ${git} -C ${CPACK_VELBRIN_SOURCE_DIR} status --porcelain --untracked-files=no
                        OUTPUT_VARIABLE porcelain ERROR_QUIET)
        if(porcelain)
            set(changes TRUE)
        endif()
    endif()
    if(NOT commit MATCHES "^[0-9a-f]+$")
        set(commit "")
    endif()
    velbrin_write_release_texts(STAGE "${stage}" BUILT "${CPACK_VELBRIN_PROGRAM}" VERSION "${CPACK_VELBRIN_VERSION}"
                                SIGNED ${signed} SIGNER "${signer}" TIMESTAMP "${timestamp}"
                                COMMIT "${commit}" CHANGES ${changes})
endfunction()

file(REMOVE "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip")
velbrin_stage_release(error)
file(REMOVE_RECURSE "${signing_work}")
if(error)
    file(REMOVE ${staged_files})
    # NOTICE prints the line as it is; CMake's error block would indent it.
    message(NOTICE "Velbrin release: ${error}")
    message(FATAL_ERROR "no release zip (the line above that starts \"Velbrin release\" says why)")
endif()
