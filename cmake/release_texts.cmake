# The release zip's texts, from the build and its signature alone, so that
# scripts/verify-release.sh makes them again and compares every byte:
# Velbrin.buildinfo (scripts/release_record.py: the build and its Debian
# packages in the fields of Debian's .buildinfo), README.txt (docs/windows-readme.txt with its parts from
# docs/windows-readme/, UTF-8 with a byte-order mark and CRLF line ends,
# which Notepad shows right from XP to 11) and SHA256SUMS of the other three.
#
# Included by release_package_files.cmake when CPack stages the zip; run as a
# script by verify-release.sh, in the environment of the rebuild:
#
#   cmake -DSTAGE=<dir with the zip's Velbrin.exe> -DBUILT=<the unsigned build>
#         -DSIGNER=<CN=...> -DTIMESTAMP=<time or empty> -DCOMMIT=<commit or empty>
#         -DCHANGES=<0|1> -P cmake/release_texts.cmake

set(VELBRIN_TEXTS_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/..")
get_filename_component(VELBRIN_TEXTS_SOURCE_DIR "${VELBRIN_TEXTS_SOURCE_DIR}" ABSOLUTE)

include(${CMAKE_CURRENT_LIST_DIR}/deps.cmake)

# Sets OUT to Debian's Python, which imports python3-debian.
function(velbrin_debian_python out)
    find_program(python python3 PATHS /usr/bin NO_DEFAULT_PATH NO_CACHE)
    if(NOT python)
        velbrin_install_hint(hint python3 debian)
        message(FATAL_ERROR "Velbrin release: no /usr/bin/python3, which writes Velbrin.buildinfo: ${hint}")
    endif()
    set(${out} "${python}" PARENT_SCOPE)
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
    set(VELBRIN_VERSION "${arg_VERSION}")
    set(VELBRIN_COMMIT "${arg_COMMIT}")
    set(VELBRIN_SIGNER "${arg_SIGNER}")
    string(REGEX REPLACE "Z$" " UTC" VELBRIN_TIMESTAMP "${arg_TIMESTAMP}")

    # The record (scripts/release_record.py), and from it the Debian
    # release and architecture that README.txt names.
    velbrin_debian_python(python)
    set(record_options --version ${arg_VERSION} --built ${arg_BUILT})
    if(arg_COMMIT)
        set(changes no)
        if(arg_CHANGES)
            set(changes yes)
        endif()
        list(APPEND record_options --commit ${arg_COMMIT} --changes ${changes})
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${VELBRIN_TEXTS_SOURCE_DIR} ${python} -m release.record write
                            ${arg_STAGE}/Velbrin.buildinfo ${record_options}
                    RESULT_VARIABLE failed ERROR_VARIABLE error)
    if(failed)
        message(FATAL_ERROR "Velbrin release: Velbrin.buildinfo cannot be written: ${error}")
    endif()
    file(STRINGS "${arg_STAGE}/Velbrin.buildinfo" fields REGEX "^Build-(Release|Architecture): ")
    set(VELBRIN_DEBIAN_RELEASE "")
    set(VELBRIN_DEBIAN_ARCHITECTURE "")
    foreach(field IN LISTS fields)
        string(REGEX REPLACE "^Build-([A-Za-z]+): ([^\r]*).*" "\\1;\\2" pair "${field}")
        list(GET pair 0 name)
        list(GET pair 1 value)
        string(TOUPPER "${name}" name)
        set(VELBRIN_DEBIAN_${name} "${value}")
    endforeach()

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
    file(STRINGS "${VELBRIN_TEXTS_SOURCE_DIR}/CMakeLists.txt" project REGEX "^project\\(Velbrin VERSION ")
    string(REGEX REPLACE "^project\\(Velbrin VERSION ([0-9.]+).*" "\\1" version "${project}")
    set(signed FALSE)
    if(SIGNER)
        set(signed TRUE)
    endif()
    velbrin_write_release_texts(STAGE "${STAGE}" BUILT "${BUILT}" VERSION "${version}" SIGNED ${signed}
                                SIGNER "${SIGNER}" TIMESTAMP "${TIMESTAMP}" COMMIT "${COMMIT}" CHANGES "${CHANGES}")
endif()
