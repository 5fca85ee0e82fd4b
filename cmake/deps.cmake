# Sets OUT to "apt-get install P..." for the TOOLS, from scripts/deps.sh's
# one list of the project's packages; to the tools' own names where the
# list cannot be asked, so that a message still stands.
function(velbrin_install_hint out)
    execute_process(COMMAND bash ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/deps.sh package-of ${ARGN}
                    OUTPUT_VARIABLE packages RESULT_VARIABLE failed ERROR_QUIET)
    string(REGEX REPLACE "[ \t\r\n]+" " " packages "${packages}")
    string(STRIP "${packages}" packages)
    if(failed OR NOT packages)
        list(JOIN ARGN " " packages)
    endif()
    set(${out} "apt-get install ${packages}" PARENT_SCOPE)
endfunction()
