# The release package (cpack --preset win32): the program as built, a short
# text for its users with Windows line ends, and the SHA-256 sums of both.
file(READ ${CMAKE_SOURCE_DIR}/docs/windows-readme.txt readme)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/windows-readme.txt)
string(REPLACE "\n" "\r\n" readme "${readme}")
file(WRITE ${CMAKE_BINARY_DIR}/package/README.txt "${readme}")
set(sums ${CMAKE_BINARY_DIR}/package/SHA256SUMS)
add_custom_command(OUTPUT ${sums}
    COMMAND ${CMAKE_COMMAND} "-DFILES=$<TARGET_FILE:Velbrin>;${CMAKE_BINARY_DIR}/package/README.txt"
            -DOUTPUT=${sums} -P ${CMAKE_SOURCE_DIR}/cmake/sha256sums.cmake
    DEPENDS Velbrin ${CMAKE_BINARY_DIR}/package/README.txt ${CMAKE_SOURCE_DIR}/cmake/sha256sums.cmake
    COMMENT "Writing SHA256SUMS"
    VERBATIM)
add_custom_target(package_sums ALL DEPENDS ${sums})
install(TARGETS Velbrin RUNTIME DESTINATION .)
install(FILES ${CMAKE_BINARY_DIR}/package/README.txt ${sums} DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Velbrin)
set(CPACK_PACKAGE_FILE_NAME Velbrin-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
