# The release zip's texts, from the build and its signature alone, so that
# scripts/verify-release.sh makes them again and compares every byte:
# Velbrin.buildinfo (the build environment, in the spirit of Debian's
# .buildinfo), README.txt (docs/windows-readme.txt with its parts from
# docs/windows-readme/, UTF-8 with a byte-order mark and CRLF line ends,
# which Notepad shows right from XP to 11) and SHA256SUMS of the other three.
#
# Included by release_package_files.cmake when CPack stages the zip; run as a
# script by verify-release.sh, in the environment of the rebuild:
#
#   cmake -DSTAGE=<dir with the zip's Velbrin.exe> -DBUILT=<the unsigned build>
#         -DSIGNER=<CN=...> -DTIMESTAMP=<time or empty> -DCOMMIT=<commit or empty>
#         -DCHANGES=<0|1> -P cmake/release_texts.cmake
#   cmake -DENVIRONMENT_OUTPUT=<file> -DSIGNED=<0|1> -P cmake/release_texts.cmake
#         (the environment lines of Velbrin.buildinfo alone)

set(VELBRIN_TEXTS_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/..")
get_filename_component(VELBRIN_TEXTS_SOURCE_DIR "${VELBRIN_TEXTS_SOURCE_DIR}" ABSOLUTE)

# The Debian packages whose versions decide the bytes of Velbrin.exe (the
# compiler of either thread model the alternatives may pick, its binutils,
# headers and import libraries, CMake), each recorded when it is installed.
set(VELBRIN_BUILD_ENVIRONMENT_PACKAGES
    binutils-mingw-w64-i686 cmake cmake-data g++-mingw-w64-i686 g++-mingw-w64-i686-posix
    g++-mingw-w64-i686-win32 gcc-mingw-w64-base gcc-mingw-w64-i686-posix gcc-mingw-w64-i686-posix-runtime
    gcc-mingw-w64-i686-win32 gcc-mingw-w64-i686-win32-runtime mingw-w64-common mingw-w64-i686-dev)
set(VELBRIN_SIGNING_ENVIRONMENT_PACKAGES osslsigncode)

# Sets OUT to " name (= version)" lines, joined by ",\n", for the PACKAGES
# installed here; nothing when none is.
function(velbrin_installed_versions out dpkg_query)
    set(lines "")
    foreach(package IN LISTS ARGN)
        execute_process(COMMAND ${dpkg_query} -W "-f=\${db:Status-Abbrev}|\${Version}" ${package}
                        OUTPUT_VARIABLE state RESULT_VARIABLE failed ERROR_QUIET)
        if(NOT failed AND state MATCHES "^ii \\|(.+)$")
            list(APPEND lines " ${package} (= ${CMAKE_MATCH_1})")
        endif()
    endforeach()
    list(JOIN lines ",\n" joined)
    set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# Sets OUT to the environment lines of Velbrin.buildinfo (LF line ends), and
# RELEASE and ARCHITECTURE to the Debian release and architecture, empty
# outside Debian. SIGNED: whether the signing tool is recorded too.
function(velbrin_build_environment out release_out architecture_out signed)
    set(${release_out} "" PARENT_SCOPE)
    set(${architecture_out} "" PARENT_SCOPE)
    find_program(dpkg_query dpkg-query NO_CACHE)
    find_program(dpkg dpkg NO_CACHE)
    set(id "")
    set(release "")
    if(EXISTS /etc/os-release)
        file(STRINGS /etc/os-release fields REGEX "^(ID|VERSION_CODENAME)=")
        foreach(field IN LISTS fields)
            string(REGEX REPLACE "^[A-Z_]+=\"?([^\"]*)\"?$" "\\1" value "${field}")
            if(field MATCHES "^ID=")
                set(id "${value}")
            else()
                set(release "${value}")
            endif()
        endforeach()
    endif()
    if(NOT id STREQUAL "debian" OR NOT release OR NOT dpkg_query OR NOT dpkg)
        if(NOT id)
            set(id unknown)
        endif()
        set(${out} "Build-Origin: ${id}\n" PARENT_SCOPE)
        return()
    endif()
    execute_process(COMMAND ${dpkg} --print-architecture OUTPUT_VARIABLE architecture
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    velbrin_installed_versions(build ${dpkg_query} ${VELBRIN_BUILD_ENVIRONMENT_PACKAGES})
    set(text "Build-Origin: debian\nBuild-Release: ${release}\nBuild-Architecture: ${architecture}\n")
    string(APPEND text "Build-Packages:\n${build}\n")
    if(signed)
        velbrin_installed_versions(signing ${dpkg_query} ${VELBRIN_SIGNING_ENVIRONMENT_PACKAGES})
        if(signing)
            string(APPEND text "Signing-Packages:\n${signing}\n")
        endif()
    endif()
    set(${out} "${text}" PARENT_SCOPE)
    set(${release_out} "${release}" PARENT_SCOPE)
    set(${architecture_out} "${architecture}" PARENT_SCOPE)
endfunction()

# Sets OUT to the text of docs/windows-readme/NAME.txt, its placeholders
# filled in and its last line end dropped.
function(velbrin_readme_part out name)
    file(READ "${VELBRIN_TEXTS_SOURCE_DIR}/docs/windows-readme/${name}.txt" text)
    string(CONFIGURE "${text}" text @ONLY)
    string(REGEX REPLACE "\n+$" "" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Writes FILE with CRLF line ends.
function(velbrin_write_crlf file text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE "${file}" "${text}")
endfunction()

# velbrin_write_release_texts(STAGE <dir> BUILT <exe> VERSION <v> SIGNED <bool>
#                             [SIGNER <name>] [TIMESTAMP <time>] [COMMIT <commit>] [CHANGES <bool>])
# STAGE holds the zip's Velbrin.exe; BUILT is the unsigned build.
function(velbrin_write_release_texts)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "STAGE;BUILT;VERSION;SIGNED;SIGNER;TIMESTAMP;COMMIT;CHANGES" "")
    velbrin_build_environment(environment VELBRIN_DEBIAN_RELEASE VELBRIN_DEBIAN_ARCHITECTURE "${arg_SIGNED}")
    set(VELBRIN_VERSION "${arg_VERSION}")
    set(VELBRIN_COMMIT "${arg_COMMIT}")
    set(VELBRIN_SIGNER "${arg_SIGNER}")
    string(REGEX REPLACE "Z$" " UTC" VELBRIN_TIMESTAMP "${arg_TIMESTAMP}")

    set(commit "none")
    set(changes "no")
    if(arg_COMMIT)
        set(commit "${arg_COMMIT}")
        if(arg_CHANGES)
            set(changes "yes")
        endif()
    endif()
    file(SHA256 "${arg_BUILT}" built)
    velbrin_write_crlf("${arg_STAGE}/Velbrin.buildinfo" "Format: 1.0\nSource: Velbrin\nVersion: ${arg_VERSION}
Commit: ${commit}\nUncommitted-Changes: ${changes}\n${environment}Unsigned-Sha256: ${built}\n")

    foreach(language fr en)
        string(TOUPPER ${language} LANGUAGE)
        if(arg_COMMIT)
            velbrin_readme_part(source source-commit.${language})
            if(arg_CHANGES)
                velbrin_readme_part(note source-changes.${language})
                string(APPEND source "\n\n${note}")
            endif()
        else()
            velbrin_readme_part(source source-outside-git.${language})
        endif()
        if(VELBRIN_DEBIAN_RELEASE)
            velbrin_readme_part(where environment-debian.${language})
        else()
            velbrin_readme_part(where environment-other.${language})
        endif()
        set(VELBRIN_SOURCE_${LANGUAGE} "${source}\n\n${where}")
        if(NOT arg_SIGNED)
            velbrin_readme_part(VELBRIN_SIGNATURE_${LANGUAGE} unsigned.${language})
        elseif(arg_TIMESTAMP)
            velbrin_readme_part(VELBRIN_SIGNATURE_${LANGUAGE} signed-timestamped.${language})
        else()
            velbrin_readme_part(VELBRIN_SIGNATURE_${LANGUAGE} signed-untimestamped.${language})
        endif()
    endforeach()
    file(READ "${VELBRIN_TEXTS_SOURCE_DIR}/docs/windows-readme.txt" readme)
    string(CONFIGURE "${readme}" readme @ONLY)
    string(ASCII 239 187 191 byte_order_mark)
    velbrin_write_crlf("${arg_STAGE}/README.txt" "${byte_order_mark}${readme}")

    include(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sha256sums.cmake)
    velbrin_write_sha256sums("${arg_STAGE}/SHA256SUMS" "${arg_STAGE}/README.txt" "${arg_STAGE}/Velbrin.buildinfo"
                             "${arg_STAGE}/Velbrin.exe")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(DEFINED ENVIRONMENT_OUTPUT)
        velbrin_build_environment(environment release architecture "${SIGNED}")
        velbrin_write_crlf("${ENVIRONMENT_OUTPUT}" "${environment}")
        return()
    endif()
    file(STRINGS "${VELBRIN_TEXTS_SOURCE_DIR}/CMakeLists.txt" project REGEX "^project\\(Velbrin VERSION ")
    string(REGEX REPLACE "^project\\(Velbrin VERSION ([0-9.]+).*" "\\1" version "${project}")
    set(signed FALSE)
    if(SIGNER)
        set(signed TRUE)
    endif()
    velbrin_write_release_texts(STAGE "${STAGE}" BUILT "${BUILT}" VERSION "${version}" SIGNED ${signed}
                                SIGNER "${SIGNER}" TIMESTAMP "${TIMESTAMP}" COMMIT "${COMMIT}" CHANGES "${CHANGES}")
endif()
