# Authenticode signing of the release zip's Velbrin.exe, SHA-256, through
# osslsigncode, with the releaser's PKCS#12 file. Included by
# release_package_files.cmake when CPack stages the zip.
#
# The password never passes through here: osslsigncode (-readpass) and
# openssl (-passin file:) read it from its file, so it is on no command line
# that ps shows, in no variable, log or file of the build tree. When openssl
# cannot open the PKCS#12 file, authenticode.py reads the password file too,
# to tell a wrong password from a file that openssl cannot decrypt.

include(${CMAKE_CURRENT_LIST_DIR}/deps.cmake)

# Sets OUT to the first line of TEXT that says something.
function(velbrin_first_line out text)
    string(REGEX MATCH "[^\r\n]*[^ \t\r\n][^\r\n]*" line "${text}")
    string(STRIP "${line}" line)
    set(${out} "${line}" PARENT_SCOPE)
endfunction()

# The facts of the signature and the certificates are computed by this
# module from their bytes (asn1crypto, cryptography, pefile: docs/signing.md);
# the tools' wording is never read. Its JSON is read with string(JSON).
set(VELBRIN_RELEASE_PACKAGE_TOP "${CMAKE_CURRENT_LIST_DIR}/..")
get_filename_component(VELBRIN_RELEASE_PACKAGE_TOP "${VELBRIN_RELEASE_PACKAGE_TOP}" ABSOLUTE)

# Sets OUT to what is wrong with the signing inputs as named, or to nothing:
# the checks that need no tool, made at configure time and again when packing.
function(velbrin_signing_inputs_problem out pkcs12 password url)
    set(problem "")
    if(NOT pkcs12)
        set(problem "VELBRIN_SIGN_PASSWORD_FILE or VELBRIN_SIGN_TIMESTAMP_URL is set, but no VELBRIN_SIGN_PKCS12: \
name the certificate, or clear all three for an unsigned zip")
    elseif(NOT password)
        set(problem "VELBRIN_SIGN_PKCS12 is set without VELBRIN_SIGN_PASSWORD_FILE, the file that holds its password")
    elseif(NOT EXISTS "${pkcs12}" OR IS_DIRECTORY "${pkcs12}")
        set(problem "VELBRIN_SIGN_PKCS12: no such file: ${pkcs12}")
    elseif(NOT EXISTS "${password}" OR IS_DIRECTORY "${password}")
        set(problem "VELBRIN_SIGN_PASSWORD_FILE: no such file: ${password}")
    elseif(url AND NOT url MATCHES "^https?://[^/]")
        set(problem "VELBRIN_SIGN_TIMESTAMP_URL is not an http:// or https:// address: ${url}")
    endif()
    set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# Sets OUT to Debian's python3, the one that imports Debian's modules.
function(velbrin_find_python out)
    find_program(python NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH NO_CACHE)
    set(${out} "${python}" PARENT_SCOPE)
endfunction()

# velbrin_sign_program(EXE <file> WORK <dir> PKCS12 <file> PASSWORD_FILE <file>
#                      [TIMESTAMP_URL <url>] ERROR_VARIABLE <var> SIGNER_VARIABLE <var>
#                      TIMESTAMP_VARIABLE <var>)
# Signs EXE in place. On failure sets the error variable to one line saying
# what is wrong and leaves EXE as it was; on success sets the signer variable
# to the certificate's subject (CN=..., O=...) and the timestamp variable to
# the time the timestamp gives, or to nothing. WORK holds the signer's certificate (public)
# and the signed copy until it replaces EXE.
function(velbrin_sign_program)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "EXE;WORK;PKCS12;PASSWORD_FILE;TIMESTAMP_URL;ERROR_VARIABLE;SIGNER_VARIABLE;TIMESTAMP_VARIABLE" "")
    set(${arg_ERROR_VARIABLE} "" PARENT_SCOPE)
    set(pkcs12 "${arg_PKCS12}")
    set(password "${arg_PASSWORD_FILE}")
    set(url "${arg_TIMESTAMP_URL}")
    macro(velbrin_signing_fails why)
        set(${arg_ERROR_VARIABLE} "${why}" PARENT_SCOPE)
        return()
    endmacro()

    velbrin_signing_inputs_problem(problem "${pkcs12}" "${password}" "${url}")
    if(problem)
        velbrin_signing_fails("${problem}")
    endif()
    foreach(tool osslsigncode openssl)
        find_program(${tool} ${tool} NO_CACHE)
        if(NOT ${tool})
            velbrin_install_hint(hint ${tool})
            velbrin_signing_fails("${tool} is not installed, and signing needs it: ${hint}")
        endif()
    endforeach()
    velbrin_find_python(python)
    if(NOT python)
        velbrin_install_hint(hint python3)
        velbrin_signing_fails("/usr/bin/python3 is not installed, and checking the signature needs it: ${hint}")
    endif()
    execute_process(COMMAND ${python} -c "import asn1crypto, cryptography, pefile" RESULT_VARIABLE failed
                    OUTPUT_QUIET ERROR_QUIET)
    if(failed)
        velbrin_install_hint(hint asn1crypto cryptography pefile)
        velbrin_signing_fails("checking the signature needs Python's asn1crypto, cryptography and pefile: ${hint}")
    endif()
    set(facts ${CMAKE_COMMAND} -E env PYTHONPATH=${VELBRIN_RELEASE_PACKAGE_TOP} ${python} -m release.signature)

    file(REMOVE_RECURSE "${arg_WORK}")
    file(MAKE_DIRECTORY "${arg_WORK}")
    # The certificate that goes with the key: public, so it may stay in WORK.
    set(signer_pem "${arg_WORK}/signer.pem")
    foreach(legacy "" -legacy)
        # A file exported by older Windows uses RC2 or 3DES, which OpenSSL 3
        # reads only through its legacy provider.
        execute_process(COMMAND ${openssl} pkcs12 -in ${pkcs12} -passin file:${password} -nokeys -clcerts
                                ${legacy} -out ${signer_pem}
                        OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE failed)
        if(NOT failed)
            break()
        endif()
    endforeach()
    if(failed)
        # Why openssl could not read it, from the file itself: is it PKCS#12,
        # and does the password verify its MAC?
        execute_process(COMMAND ${facts} pkcs12 ${pkcs12} ${password} RESULT_VARIABLE kind OUTPUT_QUIET
                        ERROR_VARIABLE error)
        if(NOT kind MATCHES "^[0-3]$")
            velbrin_first_line(error "${error}")
            velbrin_signing_fails("openssl cannot read ${pkcs12}, and scripts/authenticode.py cannot tell why \
(exit status ${kind}): ${error}")
        elseif(kind EQUAL 1)
            velbrin_signing_fails("wrong password in ${password} for ${pkcs12} \
(the password is the file's first line; of a CRLF line end, openssl keeps the CR)")
        elseif(kind EQUAL 0)
            velbrin_signing_fails("openssl cannot read ${pkcs12}, though the password in ${password} is right: \
it is encrypted in a way this openssl does not support")
        elseif(kind EQUAL 3)
            velbrin_signing_fails("openssl cannot read ${pkcs12}: the password in ${password} is wrong, \
or it is encrypted in a way this openssl does not support")
        endif()
        velbrin_signing_fails("${pkcs12} is not a PKCS#12 (.pfx or .p12) file that openssl can read")
    endif()
    execute_process(COMMAND ${facts} certificate ${signer_pem} OUTPUT_VARIABLE certificate RESULT_VARIABLE failed
                    ERROR_VARIABLE error)
    if(failed EQUAL 1)
        velbrin_signing_fails("${pkcs12} holds no certificate for its key")
    elseif(failed)
        velbrin_first_line(error "${error}")
        velbrin_signing_fails("the certificate in ${pkcs12} cannot be checked (exit status ${failed}): ${error}")
    endif()
    string(JSON subject GET "${certificate}" subject)
    string(JSON not_before GET "${certificate}" not_before)
    string(JSON not_after GET "${certificate}" not_after)
    foreach(usage extended_key_usage key_usage)
        string(JSON type TYPE "${certificate}" ${usage})
        set(${usage} "")
        if(type STREQUAL "ARRAY")
            string(JSON count LENGTH "${certificate}" ${usage})
            set(names "")
            if(count GREATER 0)
                math(EXPR last "${count} - 1")
                foreach(i RANGE ${last})
                    string(JSON name GET "${certificate}" ${usage} ${i})
                    list(APPEND names "${name}")
                endforeach()
            endif()
            list(JOIN names ", " ${usage})
            set(has_${usage} TRUE)
        else()
            set(has_${usage} FALSE)
        endif()
    endforeach()
    string(JSON code_signing GET "${certificate}" code_signing)
    string(JSON digital_signature GET "${certificate}" digital_signature)
    if(NOT has_extended_key_usage)
        velbrin_signing_fails("the certificate in ${pkcs12} (${subject}) is not for code signing: \
it has no extended key usage, and a code-signing certificate names Code Signing there")
    elseif(NOT code_signing)
        velbrin_signing_fails("the certificate in ${pkcs12} (${subject}) is not for code signing: \
its extended key usage is ${extended_key_usage}")
    elseif(NOT digital_signature)
        velbrin_signing_fails("the certificate in ${pkcs12} (${subject}) is not for code signing: \
its key usage is ${key_usage}, without Digital Signature")
    endif()
    string(TIMESTAMP now "%Y-%m-%d %H:%M:%SZ" UTC)
    if(NOT now STRLESS not_after)
        velbrin_signing_fails("the certificate in ${pkcs12} (${subject}) expired on ${not_after}")
    endif()
    if(now STRLESS not_before)
        velbrin_signing_fails("the certificate in ${pkcs12} (${subject}) is not valid before ${not_before}")
    endif()

    set(signed "${arg_WORK}/Velbrin.signed.exe")
    set(timestamp_options)
    set(waiting "")
    if(url)
        set(timestamp_options -ts ${url})
        set(waiting ", waiting for the timestamp server ${url}")
    endif()
    execute_process(COMMAND ${osslsigncode} sign -pkcs12 ${pkcs12} -readpass ${password} -h sha256 -n Velbrin
                            ${timestamp_options} -in ${arg_EXE} -out ${signed}
                    OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE failed TIMEOUT 180)
    if(failed)
        if(failed MATCHES "timeout")
            velbrin_signing_fails("osslsigncode did not finish in 180 s${waiting}")
        elseif(url)
            # Which of the two failed, the server or the signing, is found
            # out by trying each, not from osslsigncode's words.
            execute_process(COMMAND ${facts} reachable ${url} RESULT_VARIABLE unreachable OUTPUT_QUIET ERROR_QUIET)
            if(unreachable)
                velbrin_signing_fails("the timestamp server ${url} could not be reached")
            endif()
            execute_process(COMMAND ${osslsigncode} sign -pkcs12 ${pkcs12} -readpass ${password} -h sha256
                                    -n Velbrin -in ${arg_EXE} -out ${arg_WORK}/Velbrin.untimestamped.exe
                            OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE untimestamped TIMEOUT 180)
            if(NOT untimestamped)
                velbrin_signing_fails("the timestamp server ${url} gave no valid timestamp")
            endif()
        endif()
        # Only shown, never read: what osslsigncode said, for the releaser.
        velbrin_first_line(why "${log}")
        velbrin_signing_fails("osslsigncode could not sign with ${pkcs12} (exit status ${failed}): ${why}")
    endif()

    # What anyone can check later must hold now: the file is the build with
    # one sound signature added and nothing else, checksum included, and it
    # carries the timestamp asked for.
    execute_process(COMMAND ${facts} exe --build ${arg_EXE} ${signed} OUTPUT_VARIABLE checked
                    RESULT_VARIABLE failed ERROR_VARIABLE error)
    # Exit 1 is a verdict only with its problem in JSON; any other status
    # is no verdict at all.
    set(problem "")
    if(failed EQUAL 1)
        string(JSON problem ERROR_VARIABLE unreadable GET "${checked}" problem)
    endif()
    if(problem)
        velbrin_signing_fails("the signed Velbrin.exe is not the build with one sound signature added: ${problem}")
    elseif(failed)
        velbrin_first_line(error "${error}")
        velbrin_signing_fails("the signed Velbrin.exe cannot be checked: ${error}")
    endif()
    string(JSON signer GET "${checked}" signer)
    string(JSON timestamp GET "${checked}" timestamp)
    if(url AND NOT timestamp)
        velbrin_signing_fails("the timestamp server ${url} gave no valid timestamp: the signature carries none")
    endif()

    file(RENAME "${signed}" "${arg_EXE}")
    set(${arg_SIGNER_VARIABLE} "${signer}" PARENT_SCOPE)
    set(${arg_TIMESTAMP_VARIABLE} "${timestamp}" PARENT_SCOPE)
endfunction()
