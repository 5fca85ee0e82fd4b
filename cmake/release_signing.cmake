# Authenticode signing of the release zip's Velbrin.exe, SHA-256, through
# osslsigncode, with the releaser's PKCS#12 file. Included by
# release_package_files.cmake when CPack stages the zip.
#
# The password never passes through here: osslsigncode (-readpass) and
# openssl (-passin file:) read it from its file, so it is on no command line
# that ps shows, in no variable, log or file of the build tree.

# Sets OUT to the first line of TEXT that says something.
function(velbrin_first_line out text)
    string(REGEX MATCH "[^\r\n]*[^ \t\r\n][^\r\n]*" line "${text}")
    string(STRIP "${line}" line)
    set(${out} "${line}" PARENT_SCOPE)
endfunction()

# Sets OUT to the certificate's date FIELD (startdate or enddate) as
# "YYYY-MM-DD hh:mm:ssZ", which sorts as the time does.
function(velbrin_certificate_date out openssl pem field)
    execute_process(COMMAND ${openssl} x509 -in ${pem} -noout -${field} -dateopt iso_8601
                    OUTPUT_VARIABLE date ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE "^[^=]*=" "" date "${date}")
    set(${out} "${date}" PARENT_SCOPE)
endfunction()

# velbrin_sign_program(EXE <file> WORK <dir> PKCS12 <file> PASSWORD_FILE <file>
#                      [TIMESTAMP_URL <url>] ERROR_VARIABLE <var> SIGNER_VARIABLE <var>)
# Signs EXE in place. On failure sets the error variable to one line saying
# what is wrong and leaves EXE as it was; on success sets the signer variable
# to the certificate's subject. WORK holds the signer's certificate (public)
# and the signed copy until it replaces EXE.
function(velbrin_sign_program)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "EXE;WORK;PKCS12;PASSWORD_FILE;TIMESTAMP_URL;ERROR_VARIABLE;SIGNER_VARIABLE" "")
    set(${arg_ERROR_VARIABLE} "" PARENT_SCOPE)
    set(pkcs12 "${arg_PKCS12}")
    set(password "${arg_PASSWORD_FILE}")
    set(url "${arg_TIMESTAMP_URL}")
    macro(velbrin_signing_fails why)
        set(${arg_ERROR_VARIABLE} "${why}" PARENT_SCOPE)
        return()
    endmacro()

    if(NOT pkcs12)
        velbrin_signing_fails("VELBRIN_SIGN_PASSWORD_FILE or VELBRIN_SIGN_TIMESTAMP_URL is set, but no VELBRIN_SIGN_PKCS12: \
name the certificate, or clear all three for an unsigned zip")
    endif()
    if(NOT password)
        velbrin_signing_fails("VELBRIN_SIGN_PKCS12 is set without VELBRIN_SIGN_PASSWORD_FILE, the file that holds its password")
    endif()
    foreach(input PKCS12 PASSWORD_FILE)
        if(NOT EXISTS "${arg_${input}}" OR IS_DIRECTORY "${arg_${input}}")
            velbrin_signing_fails("VELBRIN_SIGN_${input}: no such file: ${arg_${input}}")
        endif()
    endforeach()
    if(url AND NOT url MATCHES "^https?://[^/]")
        velbrin_signing_fails("VELBRIN_SIGN_TIMESTAMP_URL is not an http:// or https:// address: ${url}")
    endif()
    foreach(tool osslsigncode openssl)
        find_program(${tool} ${tool} NO_CACHE)
        if(NOT ${tool})
            velbrin_signing_fails("${tool} is not installed, and signing needs it: apt-get install ${tool}")
        endif()
    endforeach()

    file(REMOVE_RECURSE "${arg_WORK}")
    file(MAKE_DIRECTORY "${arg_WORK}")
    # The certificate that goes with the key: public, so it may stay in WORK.
    set(signer_pem "${arg_WORK}/signer.pem")
    foreach(legacy "" -legacy)
        # A file exported by older Windows uses RC2 or 3DES, which OpenSSL 3
        # reads only through its legacy provider.
        execute_process(COMMAND ${openssl} pkcs12 -in ${pkcs12} -passin file:${password} -nokeys -clcerts
                                ${legacy} -out ${signer_pem}
                        OUTPUT_QUIET ERROR_VARIABLE why RESULT_VARIABLE failed)
        if(NOT failed OR NOT why MATCHES "unsupported")
            break()
        endif()
    endforeach()
    if(why MATCHES "invalid password|mac verify fail")
        velbrin_signing_fails("wrong password in ${password} for ${pkcs12} \
(the password is the file's first line; of a CRLF line end, openssl keeps the CR)")
    elseif(failed)
        velbrin_signing_fails("${pkcs12} is not a PKCS#12 (.pfx or .p12) file that openssl can read")
    endif()
    file(READ "${signer_pem}" pem)
    if(NOT pem MATCHES "BEGIN CERTIFICATE")
        velbrin_signing_fails("${pkcs12} holds no certificate for its key")
    endif()

    execute_process(COMMAND ${openssl} x509 -in ${signer_pem} -noout -subject -nameopt oneline,-esc_msb
                    OUTPUT_VARIABLE subject ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE "^subject=" "" subject "${subject}")
    execute_process(COMMAND ${openssl} x509 -in ${signer_pem} -noout -ext extendedKeyUsage,keyUsage
                    OUTPUT_VARIABLE usage ERROR_QUIET)
    # A failed MATCHES clears CMAKE_MATCH_1: each usage is kept first.
    set(extended "")
    if(usage MATCHES "Extended Key Usage:[^\n]*\n *([^\n]*)")
        set(extended "${CMAKE_MATCH_1}")
    endif()
    set(key_usage "Digital Signature")
    if(usage MATCHES "X509v3 Key Usage:[^\n]*\n *([^\n]*)")
        set(key_usage "${CMAKE_MATCH_1}")
    endif()
    if(NOT extended)
        velbrin_signing_fails("the certificate in ${pkcs12} (${subject}) is not for code signing: \
it has no extended key usage, and a code-signing certificate names Code Signing there")
    elseif(NOT extended MATCHES "Code Signing")
        velbrin_signing_fails("the certificate in ${pkcs12} (${subject}) is not for code signing: \
its extended key usage is ${extended}")
    elseif(NOT key_usage MATCHES "Digital Signature")
        velbrin_signing_fails("the certificate in ${pkcs12} (${subject}) is not for code signing: \
its key usage is ${key_usage}, without Digital Signature")
    endif()
    velbrin_certificate_date(not_before ${openssl} ${signer_pem} startdate)
    velbrin_certificate_date(not_after ${openssl} ${signer_pem} enddate)
    string(TIMESTAMP now "%Y-%m-%d %H:%M:%SZ" UTC)
    if(NOT not_after OR NOT now STRLESS not_after)
        velbrin_signing_fails("the certificate in ${pkcs12} (${subject}) expired on ${not_after}")
    endif()
    if(NOT not_before OR now STRLESS not_before)
        velbrin_signing_fails("the certificate in ${pkcs12} (${subject}) is not valid before ${not_before}")
    endif()

    set(signed "${arg_WORK}/Velbrin.signed.exe")
    set(timestamp)
    set(waiting "")
    if(url)
        set(timestamp -ts ${url})
        set(waiting ", waiting for the timestamp server ${url}")
    endif()
    execute_process(COMMAND ${osslsigncode} sign -pkcs12 ${pkcs12} -readpass ${password} -h sha256 -n Velbrin
                            ${timestamp} -in ${arg_EXE} -out ${signed}
                    OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE failed TIMEOUT 180)
    if(failed)
        if(failed MATCHES "timeout")
            velbrin_signing_fails("osslsigncode did not finish in 180 s${waiting}")
        elseif(url AND log MATCHES "[Tt]imestamp|HTTP")
            if(log MATCHES "Connection refused|connect error|resolve|Name or service|timed out")
                velbrin_signing_fails("the timestamp server ${url} could not be reached")
            endif()
            velbrin_signing_fails("the timestamp server ${url} gave no valid timestamp")
        endif()
        string(REGEX REPLACE "Connecting to [^\n]*\n" "" log "${log}")
        string(REGEX REPLACE "(^|\n)Failed\n" "\\1" log "${log}")
        velbrin_first_line(why "${log}")
        velbrin_signing_fails("osslsigncode could not sign with ${pkcs12}: ${why}")
    endif()

    # What anyone can check later must hold now: the signature's digest is
    # the file's, the timestamp is there, and without the signature the
    # bytes are the unsigned build's.
    execute_process(COMMAND ${osslsigncode} verify -in ${signed} OUTPUT_VARIABLE report ERROR_QUIET)
    string(REGEX MATCH "Current message digest *: *([0-9A-F]+)" current "${report}")
    set(current "${CMAKE_MATCH_1}")
    string(REGEX MATCH "Calculated message digest *: *([0-9A-F]+)" calculated "${report}")
    if(NOT current OR NOT current STREQUAL CMAKE_MATCH_1)
        velbrin_signing_fails("the signed Velbrin.exe does not match its own signature's digest")
    endif()
    if(url AND NOT report MATCHES "Timestamp time:")
        velbrin_signing_fails("the signature carries no timestamp from ${url}")
    endif()
    execute_process(COMMAND ${osslsigncode} remove-signature -in ${signed} -out ${arg_WORK}/Velbrin.unsigned.exe
                    OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE failed)
    file(SHA256 "${arg_EXE}" built)
    if(NOT failed)
        file(SHA256 "${arg_WORK}/Velbrin.unsigned.exe" stripped)
    endif()
    if(failed OR NOT stripped STREQUAL built)
        velbrin_signing_fails("the signed Velbrin.exe without its signature is not the build's bytes")
    endif()

    file(RENAME "${signed}" "${arg_EXE}")
    file(REMOVE "${arg_WORK}/Velbrin.unsigned.exe")
    set(${arg_SIGNER_VARIABLE} "${subject}" PARENT_SCOPE)
endfunction()
