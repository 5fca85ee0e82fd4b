# The release zip (cpack --preset win32): Velbrin.exe, a README.txt for its
# users, Velbrin.buildinfo and SHA256SUMS, written again reproducibly
# (release_zip.cmake). CPack runs release_package_files.cmake to lay them
# out when it packs, so the build itself writes none of them and a build with
# nothing changed runs no step. With a certificate named here, the zip's copy
# of Velbrin.exe is signed; build/win32/Velbrin.exe stays the unsigned build.
#
# Only the paths are kept (in the cache and CPackConfig.cmake): the password
# stays in its file, which osslsigncode and openssl read themselves.
set(VELBRIN_SIGN_PKCS12 "" CACHE FILEPATH
    "The releaser's certificate and key (.pfx or .p12) that sign the zip's Velbrin.exe; empty: unsigned")
set(VELBRIN_SIGN_PASSWORD_FILE "" CACHE FILEPATH
    "The file holding the password of VELBRIN_SIGN_PKCS12 (read by the signing tools only)")
set(VELBRIN_SIGN_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 timestamp server for the signature; empty: no timestamp")
# What packing will do, said now; the checks that need no tool are made now
# too, and again when packing.
include(${CMAKE_CURRENT_LIST_DIR}/release_signing.cmake)
if(VELBRIN_SIGN_PKCS12 OR VELBRIN_SIGN_PASSWORD_FILE OR VELBRIN_SIGN_TIMESTAMP_URL)
    velbrin_signing_inputs_problem(problem "${VELBRIN_SIGN_PKCS12}" "${VELBRIN_SIGN_PASSWORD_FILE}"
                                   "${VELBRIN_SIGN_TIMESTAMP_URL}")
    if(problem)
        message(STATUS "Release zip: cpack will make none until this is fixed: ${problem}")
    elseif(VELBRIN_SIGN_TIMESTAMP_URL)
        message(STATUS "Release zip: cpack will sign Velbrin.exe with the certificate in ${VELBRIN_SIGN_PKCS12}, \
timestamped by ${VELBRIN_SIGN_TIMESTAMP_URL}")
    else()
        message(STATUS "Release zip: cpack will sign Velbrin.exe with the certificate in ${VELBRIN_SIGN_PKCS12}, \
without a timestamp")
    endif()
else()
    message(STATUS "Release zip: cpack will leave Velbrin.exe unsigned (no VELBRIN_SIGN_PKCS12)")
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Velbrin)
set(CPACK_PACKAGE_FILE_NAME ${VELBRIN_RELEASE_PACKAGE_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# No install rules: the script below stages the files, so CPack signs and
# sums them before it zips anything, and a failure leaves nothing to zip.
set(CPACK_INSTALL_CMAKE_PROJECTS "")
set(CPACK_INSTALL_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/release_package_files.cmake)
# CPack's zip, written again byte-reproducible.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/release_zip.cmake)
set(CPACK_VELBRIN_CMAKE_COMMAND ${CMAKE_COMMAND})
set(CPACK_VELBRIN_BUILD_DIR ${CMAKE_BINARY_DIR})
set(CPACK_VELBRIN_PROGRAM ${CMAKE_BINARY_DIR}/Velbrin.exe)
set(CPACK_VELBRIN_VERSION ${PROJECT_VERSION})
set(CPACK_VELBRIN_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_VELBRIN_SIGN_PKCS12 "${VELBRIN_SIGN_PKCS12}")
set(CPACK_VELBRIN_SIGN_PASSWORD_FILE "${VELBRIN_SIGN_PASSWORD_FILE}")
set(CPACK_VELBRIN_SIGN_TIMESTAMP_URL "${VELBRIN_SIGN_TIMESTAMP_URL}")
include(CPack)
