# The one reader of tests/main_dialog.txt. It writes the description out
# for its two users:
#   velbrin_main_dialog_header(DESCRIPTION OUT)  C++ for the e2e driver: OUT
#       defines MAIN_DIALOG_LAYOUT, a DialogLayout initializer (dialog_layout.h)
#   velbrin_main_dialog_json(DESCRIPTION OUT)    JSON for the image check,
#       which also runs this file as a script:
#       cmake -DMAIN_DIALOG=tests/main_dialog.txt -DOUT=main_dialog.json -P tests/e2e/main_dialog.cmake
# The names in it (styles, weights, charsets, identifiers) are left to each
# user to resolve: windows.h and resource.h for the driver, the image
# check's tables and resource.h for the image. A line that is not a
# comment, blank or one of the records stops it, naming the file and line,
# so that no field is left out unseen.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    cmake_minimum_required(VERSION 3.25)
endif()

# Its lines are read as the driver's tables are: one at a time, past blank
# lines and comments (_velbrin_next_row), and written only when they change.
include(${CMAKE_CURRENT_LIST_DIR}/scenario_table.cmake)

# The predefined window classes a template names by ordinal.
set(_velbrin_ordinal_Button 0x0080)
set(_velbrin_ordinal_Edit 0x0081)
set(_velbrin_ordinal_Static 0x0082)
set(_velbrin_ordinal_ListBox 0x0083)
set(_velbrin_ordinal_ScrollBar 0x0084)
set(_velbrin_ordinal_ComboBox 0x0085)

# Reads DESCRIPTION. Sets, in the caller's scope, dialog_caption, dialog_x,
# _y, _cx, _cy, dialog_style (the names, a list), dialog_line; font_face,
# font_points, font_weight, font_italic, font_charset, font_line; and
# dialog_controls, a count, with control_<i>_class, _ordinal (hex), _id,
# _text, _x, _y, _cx, _cy, _style (a list) and _line for i from 1.
# C++ reads 010 as octal, and Python as 10.
macro(_velbrin_no_leading_zero)
    foreach(_value ${ARGN})
        if(_value MATCHES "^-?0[0-9]")
            message(FATAL_ERROR "${where}: ${_value}, a number with a leading zero:\n  ${line}")
        endif()
    endforeach()
endmacro()

function(velbrin_read_main_dialog description)
    # Named apart from the table reader's text, number and line.
    set(quoted "[^\"\\\\]*")
    set(integer "-?[0-9]+")
    set(symbol "[A-Z][A-Z0-9_]*")
    set(style "${symbol}(\\|${symbol})*")
    set(dialog_line "")
    set(font_line "")
    set(controls 0)
    _velbrin_open_table(${description})
    while(TRUE)
        _velbrin_next_row()
        if(NOT row_found)
            break()
        endif()
        if(line MATCHES "^dialog +\"(${quoted})\" +(${integer}) +(${integer}) +(${integer}) +(${integer}) +(${style})$")
            if(dialog_line)
                message(FATAL_ERROR "${where}: a second dialog line:\n  ${line}")
            endif()
            set(dialog_caption "${CMAKE_MATCH_1}")
            set(dialog_x ${CMAKE_MATCH_2})
            set(dialog_y ${CMAKE_MATCH_3})
            set(dialog_cx ${CMAKE_MATCH_4})
            set(dialog_cy ${CMAKE_MATCH_5})
            string(REPLACE "|" ";" dialog_style "${CMAKE_MATCH_6}")
            _velbrin_no_leading_zero(${dialog_x} ${dialog_y} ${dialog_cx} ${dialog_cy})
            set(dialog_line ${number})
        elseif(line MATCHES "^font +\"(${quoted})\" +([0-9]+) +(${symbol}) +([01]) +(${symbol})$")
            if(font_line)
                message(FATAL_ERROR "${where}: a second font line:\n  ${line}")
            endif()
            set(font_face "${CMAKE_MATCH_1}")
            set(font_points ${CMAKE_MATCH_2})
            set(font_weight ${CMAKE_MATCH_3})
            set(font_italic ${CMAKE_MATCH_4})
            set(font_charset ${CMAKE_MATCH_5})
            _velbrin_no_leading_zero(${font_points})
            set(font_line ${number})
        elseif(line MATCHES "^control +([A-Za-z]+) +(${symbol}) +\"(${quoted})\" +(${integer}) +(${integer}) \
+(${integer}) +(${integer}) +(${style})$")
            set(class ${CMAKE_MATCH_1})
            math(EXPR controls "${controls} + 1")
            set(c control_${controls})
            set(${c}_class ${class})
            set(${c}_ordinal "${_velbrin_ordinal_${class}}")
            set(${c}_id ${CMAKE_MATCH_2})
            set(${c}_text "${CMAKE_MATCH_3}")
            set(${c}_x ${CMAKE_MATCH_4})
            set(${c}_y ${CMAKE_MATCH_5})
            set(${c}_cx ${CMAKE_MATCH_6})
            set(${c}_cy ${CMAKE_MATCH_7})
            string(REPLACE "|" ";" ${c}_style "${CMAKE_MATCH_8}")
            _velbrin_no_leading_zero(${${c}_x} ${${c}_y} ${${c}_cx} ${${c}_cy})
            set(${c}_line ${number})
            if(NOT DEFINED _velbrin_ordinal_${class})
                message(FATAL_ERROR "${where}: ${class} is no predefined window class:\n  ${line}")
            endif()
            foreach(field class ordinal id text x y cx cy style line)
                set(${c}_${field} "${${c}_${field}}" PARENT_SCOPE)
            endforeach()
        else()
            message(FATAL_ERROR "${where}: not a dialog, font or control line:\n  ${line}")
        endif()
    endwhile()
    if(NOT dialog_line OR NOT font_line OR controls EQUAL 0)
        message(FATAL_ERROR "${description} needs a dialog, a font and a control line")
    endif()
    foreach(field dialog_caption dialog_x dialog_y dialog_cx dialog_cy dialog_style dialog_line
                  font_face font_points font_weight font_italic font_charset font_line)
        set(${field} "${${field}}" PARENT_SCOPE)
    endforeach()
    set(dialog_controls ${controls} PARENT_SCOPE)
endfunction()

function(velbrin_main_dialog_header description out)
    velbrin_read_main_dialog(${description})
    list(JOIN dialog_style " | " bits)
    set(dialog "\"${dialog_caption}\", ${bits}, ${dialog_x}, ${dialog_y}, ${dialog_cx}, ${dialog_cy}")
    set(font "${font_points}, ${font_weight}, ${font_italic}, ${font_charset}, \"${font_face}\"")
    set(controls "")
    foreach(i RANGE 1 ${dialog_controls})
        set(c control_${i})
        list(JOIN ${c}_style " | " bits)
        string(APPEND controls "            {\"${${c}_class}\", ${${c}_ordinal}, ${${c}_id}, \"${${c}_text}\", "
               "${${c}_x}, ${${c}_y}, ${${c}_cx}, ${${c}_cy}, ${bits}}, \\\n")
    endforeach()
    _velbrin_write_if_changed(${out} "// Written by tests/e2e/main_dialog.cmake from tests/main_dialog.txt: edit that.
#pragma once

#define MAIN_DIALOG_LAYOUT \\
    { \\
        ${dialog}, \\
        ${font}, \\
        { \\
${controls}        }, \\
    }
")
endfunction()

# Sets OUT to the JSON array of the names in the list STYLE.
function(_velbrin_json_names out style)
    list(TRANSFORM style PREPEND "\"")
    list(TRANSFORM style APPEND "\"")
    list(JOIN style ", " names)
    set(${out} "[${names}]" PARENT_SCOPE)
endfunction()

# The texts hold no " or \ (the records' syntax), so they go into the JSON as they are.
function(velbrin_main_dialog_json description out)
    velbrin_read_main_dialog(${description})
    _velbrin_json_names(style "${dialog_style}")
    set(json "{
  \"dialog\": {\"line\": ${dialog_line}, \"caption\": \"${dialog_caption}\", \"x\": ${dialog_x}, \"y\": ${dialog_y}, \
\"cx\": ${dialog_cx}, \"cy\": ${dialog_cy}, \"style\": ${style}},
  \"font\": {\"line\": ${font_line}, \"face\": \"${font_face}\", \"points\": ${font_points}, \
\"weight\": \"${font_weight}\", \"italic\": ${font_italic}, \"charset\": \"${font_charset}\"},
  \"controls\": [")
    foreach(i RANGE 1 ${dialog_controls})
        set(c control_${i})
        math(EXPR ordinal "${${c}_ordinal}")
        _velbrin_json_names(style "${${c}_style}")
        if(i GREATER 1)
            string(APPEND json ",")
        endif()
        string(APPEND json "\n    {\"line\": ${${c}_line}, \"class\": \"${${c}_class}\", \"ordinal\": ${ordinal}, \
\"id\": \"${${c}_id}\", \"text\": \"${${c}_text}\", \"x\": ${${c}_x}, \"y\": ${${c}_y}, \"cx\": ${${c}_cx}, \
\"cy\": ${${c}_cy}, \"style\": ${style}}")
    endforeach()
    string(APPEND json "\n  ]\n}\n")
    _velbrin_write_if_changed(${out} "${json}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(NOT DEFINED MAIN_DIALOG OR NOT DEFINED OUT)
        message(FATAL_ERROR "usage: cmake -DMAIN_DIALOG=main_dialog.txt -DOUT=main_dialog.json -P main_dialog.cmake")
    endif()
    velbrin_main_dialog_json(${MAIN_DIALOG} ${OUT})
endif()
