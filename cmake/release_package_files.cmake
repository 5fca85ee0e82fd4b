# Run by CPack (CPACK_INSTALL_SCRIPTS, see release_package.cmake) to lay out
# the release zip in its staging folder, CMAKE_INSTALL_PREFIX, before it
# zips anything: Velbrin.exe as built, signed when the configure named a
# certificate; README.txt in UTF-8 with a byte-order mark and CRLF line ends,
# which Notepad shows right from XP to 11; SHA256SUMS of both.
#
# A failure stops packaging with one line saying what is wrong (its leading
# space keeps CMake from wrapping it). The zip of an earlier run goes first,
# so a failed run leaves no zip under the release's name, signed, unsigned
# or half made.
include(${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/release_signing.cmake)

set(stage "${CMAKE_INSTALL_PREFIX}")
set(signing_work "${CPACK_TOPLEVEL_DIRECTORY}/signing")
set(staged_files "${stage}/Velbrin.exe" "${stage}/README.txt" "${stage}/SHA256SUMS")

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

    set(signer "")
    if(CPACK_VELBRIN_SIGN_PKCS12 OR CPACK_VELBRIN_SIGN_PASSWORD_FILE OR CPACK_VELBRIN_SIGN_TIMESTAMP_URL)
        velbrin_sign_program(EXE "${stage}/Velbrin.exe" WORK "${signing_work}"
                             PKCS12 "${CPACK_VELBRIN_SIGN_PKCS12}"
                             PASSWORD_FILE "${CPACK_VELBRIN_SIGN_PASSWORD_FILE}"
                             TIMESTAMP_URL "${CPACK_VELBRIN_SIGN_TIMESTAMP_URL}"
                             ERROR_VARIABLE error SIGNER_VARIABLE signer)
        if(error)
            velbrin_staging_fails("${error}")
        endif()
    endif()

    # The README says whether this copy is signed, and by whom.
    if(NOT signer)
        set(VELBRIN_SIGNATURE_FR "Ce Velbrin.exe n'est pas signé : Windows ne peut pas nommer son éditeur,
et SmartScreen peut avertir avant de le lancer (« Informations
complémentaires », puis « Exécuter quand même »). Vérifiez plutôt ses
sommes, comme dit plus haut.")
        set(VELBRIN_SIGNATURE_EN "This Velbrin.exe is not signed: Windows cannot name its publisher, and
SmartScreen may warn before it runs (\"More info\", then \"Run anyway\").
Check its sums instead, as told above.")
    elseif(CPACK_VELBRIN_SIGN_TIMESTAMP_URL)
        set(VELBRIN_SIGNATURE_FR "Ce Velbrin.exe est signé (Authenticode, SHA-256) par :

    ${signer}

La signature est horodatée : elle reste valable après l'expiration du
certificat.")
        set(VELBRIN_SIGNATURE_EN "This Velbrin.exe is signed (Authenticode, SHA-256) by:

    ${signer}

The signature carries a timestamp: it stays valid after the certificate
expires.")
    else()
        set(VELBRIN_SIGNATURE_FR "Ce Velbrin.exe est signé (Authenticode, SHA-256) par :

    ${signer}

La signature n'est pas horodatée : Windows ne la tient plus pour valable
une fois le certificat expiré.")
        set(VELBRIN_SIGNATURE_EN "This Velbrin.exe is signed (Authenticode, SHA-256) by:

    ${signer}

The signature carries no timestamp: Windows no longer holds it valid once
the certificate has expired.")
    endif()
    # And which commit it was built from, so that anyone can check it out,
    # build it and compare (scripts/verify-release.sh).
    set(commit "")
    find_program(git git NO_CACHE)
    if(git)
        execute_process(COMMAND ${git} -C ${CPACK_VELBRIN_SOURCE_DIR} rev-parse --verify HEAD
                        OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        execute_process(COMMAND ${git} -C ${CPACK_VELBRIN_SOURCE_DIR} status --porcelain --untracked-files=no
                        OUTPUT_VARIABLE changes ERROR_QUIET)
    endif()
    if(NOT commit MATCHES "^[0-9a-f]+$")
        set(VELBRIN_SOURCE_FR "Ce paquet a été construit depuis une source hors de git : aucun commit
ne dit de quelle source il vient.")
        set(VELBRIN_SOURCE_EN "This package was built from a source tree outside git: no commit says
which source it comes from.")
    else()
        set(VELBRIN_SOURCE_FR "Ce paquet a été construit depuis le commit de Velbrin

    ${commit}

Velbrin.exe se reconstruit à l'identique : quiconque a la source peut
prendre ce commit, le construire et comparer, signature ôtée
(scripts/verify-release.sh).")
        set(VELBRIN_SOURCE_EN "This package was built from Velbrin's commit

    ${commit}

Velbrin.exe is rebuilt byte for byte: anyone with the source can take
that commit, build it and compare, the signature removed
(scripts/verify-release.sh).")
        if(changes)
            string(APPEND VELBRIN_SOURCE_FR "\n\nLa source avait des changements non validés : ce commit seul ne
le reconstruit peut-être pas.")
            string(APPEND VELBRIN_SOURCE_EN "\n\nThe source had uncommitted changes: that commit alone may not
rebuild it.")
        endif()
    endif()
    file(READ "${CPACK_VELBRIN_README}" readme)
    string(CONFIGURE "${readme}" readme @ONLY)
    string(REPLACE "\r\n" "\n" readme "${readme}")
    string(REPLACE "\n" "\r\n" readme "${readme}")
    string(ASCII 239 187 191 byte_order_mark)
    file(WRITE "${stage}/README.txt" "${byte_order_mark}${readme}")

    velbrin_write_sha256sums("${stage}/SHA256SUMS" "${stage}/README.txt" "${stage}/Velbrin.exe")
endfunction()

file(REMOVE "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip")
velbrin_stage_release(error)
file(REMOVE_RECURSE "${signing_work}")
if(error)
    file(REMOVE ${staged_files})
    message(FATAL_ERROR " Velbrin release: ${error}")
endif()
