# Writes tests/main_dialog.txt out in C++ for the driver: OUT defines
# MAIN_DIALOG_LAYOUT, a DialogLayout initializer (dialog_layout.h). A line
# that is not a comment, blank or one of the records stops the configure,
# so that no field is left out unseen.
function(velbrin_main_dialog_header description out)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${description})
    # The predefined window classes a template names by ordinal.
    set(ordinal_Button 0x0080)
    set(ordinal_Edit 0x0081)
    set(ordinal_Static 0x0082)
    set(ordinal_ListBox 0x0083)
    set(ordinal_ScrollBar 0x0084)
    set(ordinal_ComboBox 0x0085)
    set(text "[^\"\\\\]*")
    set(number "-?[0-9]+")
    set(style "[A-Z][A-Z0-9_]*(\\|[A-Z][A-Z0-9_]*)*")
    set(dialog)
    set(font)
    set(controls)
    file(STRINGS ${description} lines)
    foreach(line IN LISTS lines)
        if(line MATCHES "^[ ]*(#.*)?$")
            continue()
        elseif(line MATCHES "^dialog +\"(${text})\" +(${number}) +(${number}) +(${number}) +(${number}) +(${style})$")
            string(REPLACE "|" " | " bits "${CMAKE_MATCH_6}")
            set(dialog "\"${CMAKE_MATCH_1}\", ${bits}, ${CMAKE_MATCH_2}, ${CMAKE_MATCH_3}, ${CMAKE_MATCH_4}, ${CMAKE_MATCH_5}")
        elseif(line MATCHES "^font +\"(${text})\" +([0-9]+) +([A-Z0-9_]+) +([01]) +([A-Z0-9_]+)$")
            set(font "${CMAKE_MATCH_2}, ${CMAKE_MATCH_3}, ${CMAKE_MATCH_4}, ${CMAKE_MATCH_5}, \"${CMAKE_MATCH_1}\"")
        elseif(line MATCHES "^control +([A-Za-z]+) +([A-Z][A-Z0-9_]*) +\"(${text})\" +(${number}) +(${number}) +(${number}) +(${number}) +(${style})$")
            set(class ${CMAKE_MATCH_1})
            if(NOT DEFINED ordinal_${class})
                message(FATAL_ERROR "${description}: ${class} is no predefined window class:\n  ${line}")
            endif()
            string(REPLACE "|" " | " bits "${CMAKE_MATCH_8}")
            string(APPEND controls "            {\"${class}\", ${ordinal_${class}}, ${CMAKE_MATCH_2}, \"${CMAKE_MATCH_3}\", "
                   "${CMAKE_MATCH_4}, ${CMAKE_MATCH_5}, ${CMAKE_MATCH_6}, ${CMAKE_MATCH_7}, ${bits}}, \\\n")
        else()
            message(FATAL_ERROR "${description}: cannot read this line:\n  ${line}")
        endif()
    endforeach()
    if(NOT dialog OR NOT font OR NOT controls)
        message(FATAL_ERROR "${description} needs a dialog, a font and a control line")
    endif()
    set(header "// Written by tests/e2e/main_dialog.cmake from tests/main_dialog.txt: edit that.
#pragma once

#define MAIN_DIALOG_LAYOUT \\
    { \\
        ${dialog}, \\
        ${font}, \\
        { \\
${controls}        }, \\
    }
")
    # Rewritten only when it changes, so a configure rebuilds nothing else.
    file(CONFIGURE OUTPUT ${out} CONTENT "${header}" @ONLY)
endfunction()
