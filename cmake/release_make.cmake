# Run by CPack once it has made its empty zip (CPACK_POST_BUILD_SCRIPTS, see
# release_package.cmake): `python3 -m machinery.make pack` writes the release
# zip in its place, which CPack then copies to its package folder. On a
# failure the Python has said why, in one line at the start of a line that
# starts "Velbrin release:", and has left no zip for CPack to copy.
list(LENGTH CPACK_PACKAGE_FILES count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "CPack made ${count} packages (${CPACK_PACKAGE_FILES}), where the release is one zip")
endif()
if(NOT CPACK_VELBRIN_PYTHON)
    file(REMOVE "${CPACK_PACKAGE_FILES}")
    execute_process(COMMAND bash ${CPACK_VELBRIN_SOURCE_DIR}/scripts/deps.sh package-of python3
                    OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    message(NOTICE "Velbrin release: there is no /usr/bin/python3, Debian's, which makes the zip: \
apt-get install ${package}, then configure again")
    message(FATAL_ERROR "no release zip (the line above that starts \"Velbrin release\" says why)")
endif()
# PYTHONPATH is the source's top alone, whatever the caller's is.
execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CPACK_VELBRIN_SOURCE_DIR}
                        ${CPACK_VELBRIN_PYTHON} -P -s -m machinery.make pack
                        "--zip=${CPACK_PACKAGE_FILES}"
                        "--release-zip=${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip"
                        "--zip-name=${CPACK_PACKAGE_FILE_NAME}.zip"
                        "--top=${CPACK_VELBRIN_SOURCE_DIR}" "--build-folder=${CPACK_VELBRIN_BUILD_DIR}"
                        "--cmake=${CPACK_VELBRIN_CMAKE_COMMAND}" "--version=${CPACK_VELBRIN_VERSION}"
                        "--build=${CPACK_VELBRIN_BUILD}" "--work=${CPACK_TOPLEVEL_DIRECTORY}/signing"
                        "--sign-pkcs12=${CPACK_VELBRIN_SIGN_PKCS12}"
                        "--sign-password-file=${CPACK_VELBRIN_SIGN_PASSWORD_FILE}"
                        "--sign-timestamp-url=${CPACK_VELBRIN_SIGN_TIMESTAMP_URL}"
                        "--signed-program=${CPACK_VELBRIN_SIGNED_PROGRAM}"
                RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "no release zip (the line above that starts \"Velbrin release\" says why)")
endif()
