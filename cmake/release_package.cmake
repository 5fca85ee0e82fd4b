# The release zip (cpack --preset of the release build): Velbrin.exe, a
# README.txt for its users, Velbrin.buildinfo and SHA256SUMS, in the zip's
# reproducible form. CPack makes an empty zip (it installs nothing), then
# runs release_make.cmake, which has `python3 -m machinery.make` write the
# release zip in its place, and copies that to the package folder: the build
# itself writes none of it, and a build with nothing changed runs no step.
# With a certificate named here the zip's copy of Velbrin.exe is signed, or
# it is a copy signed elsewhere; build/<folder>/Velbrin.exe stays the
# unsigned build.
#
# Only the paths are kept (in the cache and CPackConfig.cmake): the password
# stays in its file, which osslsigncode and openssl read themselves.
set(VELBRIN_SIGN_PKCS12 "" CACHE FILEPATH
    "The releaser's certificate and key (.pfx or .p12) that sign the zip's Velbrin.exe; empty: unsigned")
set(VELBRIN_SIGN_PASSWORD_FILE "" CACHE FILEPATH
    "The file holding the password of VELBRIN_SIGN_PKCS12 (read by the signing tools only)")
set(VELBRIN_SIGN_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 timestamp server for the signature; empty: no timestamp")
set(VELBRIN_SIGNED_PROGRAM "" CACHE FILEPATH
    "A copy of this build's Velbrin.exe signed elsewhere (signtool, a token), which the zip takes in place of signing; empty: none")

# What packing will do, said now when it signs or takes a signed copy, with
# the checks that need no tool (made again when packing).
if(NOT "${VELBRIN_SIGN_PKCS12}${VELBRIN_SIGN_PASSWORD_FILE}${VELBRIN_SIGN_TIMESTAMP_URL}${VELBRIN_SIGNED_PROGRAM}"
   STREQUAL "")
    if(VELBRIN_DEBIAN_PYTHON)
        execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}
                                ${VELBRIN_DEBIAN_PYTHON} -P -s -m machinery.make plan
                                "--sign-pkcs12=${VELBRIN_SIGN_PKCS12}" "--sign-password-file=${VELBRIN_SIGN_PASSWORD_FILE}"
                                "--sign-timestamp-url=${VELBRIN_SIGN_TIMESTAMP_URL}"
                                "--signed-program=${VELBRIN_SIGNED_PROGRAM}"
                        OUTPUT_VARIABLE plan ERROR_VARIABLE error RESULT_VARIABLE failed
                        OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(failed)
            string(STRIP "${error}" error)
            set(plan "cpack will make none until this is fixed: python3 -m machinery.make plan fails: ${error}")
        endif()
    else()
        set(plan "cpack will make none until this is fixed: there is no /usr/bin/python3, Debian's, which makes it")
    endif()
    message(STATUS "Release zip: ${plan}")
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Velbrin)
set(CPACK_PACKAGE_FILE_NAME ${VELBRIN_RELEASE_PACKAGE_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS "")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/release_make.cmake)
set(CPACK_VELBRIN_CMAKE_COMMAND ${CMAKE_COMMAND})
set(CPACK_VELBRIN_PYTHON "${VELBRIN_DEBIAN_PYTHON}")
set(CPACK_VELBRIN_BUILD_DIR ${CMAKE_BINARY_DIR})
set(CPACK_VELBRIN_BUILD ${VELBRIN_RELEASE_BUILD})
set(CPACK_VELBRIN_VERSION ${PROJECT_VERSION})
set(CPACK_VELBRIN_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_VELBRIN_SIGN_PKCS12 "${VELBRIN_SIGN_PKCS12}")
set(CPACK_VELBRIN_SIGN_PASSWORD_FILE "${VELBRIN_SIGN_PASSWORD_FILE}")
set(CPACK_VELBRIN_SIGN_TIMESTAMP_URL "${VELBRIN_SIGN_TIMESTAMP_URL}")
set(CPACK_VELBRIN_SIGNED_PROGRAM "${VELBRIN_SIGNED_PROGRAM}")
include(CPack)
