# The driver's two tables, scenarios.txt and windows_versions.txt, read by
# both builds: the win32 build writes them out in C++, the host build
# registers their tests. Each line is read on its own; any line that is not
# a comment, blank or a row stops the configure, naming its file and line.

# Opens table FILE for _velbrin_next_row, in the caller's scope; the
# configure runs again when it changes.
macro(_velbrin_open_table file)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} text)
    set(number 0)
    set(_table ${file})
endmacro()

# Sets LINE to the next row of the open table, past blank lines and
# comments, and WHERE to its file and line; ROW_FOUND is false at the end.
# The lines are cut out of the text one by one rather than taken as a CMake
# list, where a ";" or a "[" would join or split them.
macro(_velbrin_next_row)
    set(row_found FALSE)
    while(NOT row_found AND NOT text STREQUAL "")
        string(FIND "${text}" "\n" _end)
        if(_end EQUAL -1)
            set(line "${text}")
            set(text "")
        else()
            string(SUBSTRING "${text}" 0 ${_end} line)
            math(EXPR _end "${_end} + 1")
            string(SUBSTRING "${text}" ${_end} -1 text)
        endif()
        math(EXPR number "${number} + 1")
        if(NOT line MATCHES "^[ ]*(#.*)?$")
            set(row_found TRUE)
        endif()
    endwhile()
    set(where "${_table}:${number}")
endmacro()

set(VELBRIN_SCENARIO_REGISTRATIONS each versions system_map alone mode)
set(VELBRIN_SCENARIO_EXTRAS signed leak_mutant)

# The Wine architectures, from project.json (cmake/facts.cmake): sets
# e2e_architectures (the project's words, the CTest labels) and, for each,
# e2e_architecture_<name>_winearch (Wine's WINEARCH).
set(e2e_architectures "${VELBRIN_WINE_ARCHITECTURES}")
foreach(arch IN LISTS e2e_architectures)
    set(e2e_architecture_${arch}_winearch ${VELBRIN_WINE_ARCHITECTURE_${arch}_WINEARCH})
endforeach()

# Reads scenarios.txt (FILE), whose rows name their theme files in
# THEME_DIR. Sets, in the caller's scope, e2e_themes (in the order of their
# first rows), e2e_rows (the names, in order), and for each name N
# e2e_N_theme, e2e_N_label, e2e_N_registration (the kind), e2e_N_extras,
# e2e_N_body and e2e_N_parameters.
function(velbrin_read_scenarios file theme_dir)
    _velbrin_open_table(${file})
    set(themes)
    set(rows)
    while(TRUE)
        _velbrin_next_row()
        if(NOT row_found)
            break()
        endif()
        if(NOT line MATCHES "^([^ ]+) +([^ ]+) +([^ ]+) +([^ ]+) +([^ ]+)( +(.*[^ ]))? *$")
            message(FATAL_ERROR "${where}: a row needs a theme, a name, a label, a registration and a body:\n  ${line}")
        endif()
        set(theme ${CMAKE_MATCH_1})
        set(name ${CMAKE_MATCH_2})
        set(label ${CMAKE_MATCH_3})
        set(registration ${CMAKE_MATCH_4})
        set(body ${CMAKE_MATCH_5})
        set(parameters "${CMAKE_MATCH_7}")
        if(NOT name MATCHES "^[a-z][a-z0-9_]*$")
            message(FATAL_ERROR "${where}: the name ${name} is not lower case letters, digits and _:\n  ${line}")
        endif()
        if(name IN_LIST rows)
            message(FATAL_ERROR "${where}: a second row named ${name}:\n  ${line}")
        endif()
        if(NOT theme MATCHES "^[a-z][a-z0-9_]*$" OR NOT EXISTS ${theme_dir}/${theme}.cpp)
            message(FATAL_ERROR "${where}: row ${name}: no theme file ${theme_dir}/${theme}.cpp:\n  ${line}")
        endif()
        string(REPLACE "+" ";" extras "${registration}")
        list(POP_FRONT extras kind)
        if(NOT kind IN_LIST VELBRIN_SCENARIO_REGISTRATIONS)
            list(JOIN VELBRIN_SCENARIO_REGISTRATIONS ", " known)
            message(FATAL_ERROR "${where}: row ${name}: no registration ${kind} (there are ${known}):\n  ${line}")
        endif()
        foreach(extra IN LISTS extras)
            if(NOT kind STREQUAL "each" OR NOT extra IN_LIST VELBRIN_SCENARIO_EXTRAS)
                message(FATAL_ERROR "${where}: row ${name}: \"+${extra}\" is not one of \"each\"'s \
+signed, +leak_mutant:\n  ${line}")
            endif()
        endforeach()
        if(kind STREQUAL "mode" AND NOT label STREQUAL "-")
            message(FATAL_ERROR "${where}: row ${name}: a mode is no test and has the label \"-\":\n  ${line}")
        elseif(NOT kind STREQUAL "mode" AND NOT label MATCHES "^(e2e|soak|bench)$")
            message(FATAL_ERROR "${where}: row ${name}: the label is e2e, soak or bench, not ${label}:\n  ${line}")
        endif()
        if(NOT body MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
            message(FATAL_ERROR "${where}: row ${name}: the body ${body} is no C++ name:\n  ${line}")
        endif()
        # Written into a C++ string as it is.
        if(parameters MATCHES "[\"\\\\]")
            message(FATAL_ERROR "${where}: row ${name}: the parameters may hold no \" or \\:\n  ${line}")
        endif()
        if(NOT theme IN_LIST themes)
            list(APPEND themes ${theme})
        endif()
        list(APPEND rows ${name})
        foreach(field theme label body parameters extras)
            set(e2e_${name}_${field} "${${field}}" PARENT_SCOPE)
        endforeach()
        set(e2e_${name}_registration ${kind} PARENT_SCOPE)
    endwhile()
    if(NOT rows)
        message(FATAL_ERROR "${file} has no rows")
    endif()
    set(e2e_themes "${themes}" PARENT_SCOPE)
    set(e2e_rows "${rows}" PARENT_SCOPE)
endfunction()

# Reads windows_versions.txt (FILE). Sets e2e_versions (the names, in order)
# and for each name N e2e_version_N_fields (the C++ initializer's fields after
# the name), e2e_version_N_first_wine and e2e_version_N_prefixes (a list).
function(velbrin_read_windows_versions file)
    _velbrin_open_table(${file})
    set(versions)
    set(n "([0-9]+)")
    while(TRUE)
        _velbrin_next_row()
        if(NOT row_found)
            break()
        endif()
        if(NOT line MATCHES "^([a-z][a-z0-9]*) +[A-Za-z0-9._]+ +([^ ]+) +([^ ]+) +([^ ]+) +([0-9]+) +([a-z0-9 ]*[a-z0-9]) *$")
            message(FATAL_ERROR "${where}: cannot read this row (name, shown, version, builds, compatible, \
first_wine, prefixes):\n  ${line}")
        endif()
        set(name ${CMAKE_MATCH_1})
        set(version ${CMAKE_MATCH_2})
        set(builds ${CMAKE_MATCH_3})
        set(compatible ${CMAKE_MATCH_4})
        set(first_wine ${CMAKE_MATCH_5})
        set(prefixes_text "${CMAKE_MATCH_6}")
        foreach(field version compatible)
            if(NOT ${field} MATCHES "^${n}\\.${n}$")
                message(FATAL_ERROR "${where}: ${name}: the ${field} is major.minor, not ${${field}}:\n  ${line}")
            endif()
            set(${field} "${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}")
        endforeach()
        if(builds STREQUAL "any")
            set(builds "0, 0")
        elseif(builds MATCHES "^${n}-${n}?$")
            set(end_build 0)
            if(NOT CMAKE_MATCH_2 STREQUAL "")
                set(end_build ${CMAKE_MATCH_2})
            endif()
            set(builds "${CMAKE_MATCH_1}, ${end_build}")
        else()
            message(FATAL_ERROR "${where}: ${name}: the builds are first-end, first- or any, not ${builds}:\n  ${line}")
        endif()
        set(fields "${version}, ${builds}, ${compatible}, ${first_wine}, \"${prefixes_text}\"")
        string(REGEX REPLACE " +" ";" prefixes "${prefixes_text}")
        foreach(prefix IN LISTS prefixes)
            if(NOT prefix IN_LIST e2e_architectures)
                list(JOIN e2e_architectures " and " known)
                message(FATAL_ERROR "${where}: ${name}: the prefixes are ${known}, not ${prefix}:\n  ${line}")
            endif()
        endforeach()
        if(name IN_LIST versions)
            message(FATAL_ERROR "${where}: a second row named ${name}:\n  ${line}")
        endif()
        list(APPEND versions ${name})
        foreach(field fields first_wine prefixes)
            set(e2e_version_${name}_${field} "${${field}}" PARENT_SCOPE)
        endforeach()
    endwhile()
    if(NOT versions)
        message(FATAL_ERROR "${file} has no rows")
    endif()
    set(e2e_versions "${versions}" PARENT_SCOPE)
endfunction()

# Writes CONTENT to PATH unless it holds it already, so that a configure
# rebuilds nothing that did not change.
function(_velbrin_write_if_changed path content)
    if(EXISTS ${path})
        file(READ ${path} old)
        if(old STREQUAL content)
            return()
        endif()
    endif()
    file(WRITE ${path} "${content}")
endfunction()

# Writes, into OUT_DIR, the rows of each theme as C++ for the end of its
# file (scenario_tables/<theme>.h: SCENARIOS and MODES) and the Windows
# versions (windows_versions.h: WINDOWS_VERSIONS, the initializer of
# windows_versions.cpp's table).
function(velbrin_write_driver_tables out_dir)
    set(written "Written by tests/e2e/scenario_table.cmake from tests/e2e")
    foreach(theme IN LISTS e2e_themes)
        set(scenarios "")
        set(modes "")
        foreach(name IN LISTS e2e_rows)
            if(e2e_${name}_theme STREQUAL theme)
                set(row "    {\"${name}\", \"${e2e_${name}_parameters}\", ${e2e_${name}_body}},\n")
                if(e2e_${name}_registration STREQUAL "mode")
                    string(APPEND modes "${row}")
                else()
                    string(APPEND scenarios "${row}")
                endif()
            endif()
        endforeach()
        set(header "// ${written}/scenarios.txt: edit that.
// The rows of theme ${theme}, included at the end of ${theme}.cpp after the
// bodies they name.
namespace {
")
        foreach(kind Scenario Mode)
            string(TOUPPER ${kind} table)
            if(kind STREQUAL "Scenario")
                set(rows "${scenarios}")
            else()
                set(rows "${modes}")
            endif()
            if(rows STREQUAL "")
                string(APPEND header "const Table<${kind}> ${table}S;\n")
            else()
                string(APPEND header "const ${kind} ${table}_ROWS[] = {\n${rows}};\nconst Table<${kind}> ${table}S(${table}_ROWS);\n")
            endif()
        endforeach()
        string(APPEND header "}  // namespace\n")
        _velbrin_write_if_changed(${out_dir}/scenario_tables/${theme}.h "${header}")
    endforeach()

    set(versions "")
    foreach(name IN LISTS e2e_versions)
        string(APPEND versions "    {\"${name}\", ${e2e_version_${name}_fields}}, \\\n")
    endforeach()
    # The prefix a process is in, by its architecture's name: a 32-bit
    # prefix's WINEARCH is win32, and in a win64 one it runs under WoW64.
    set(prefix_names "")
    foreach(arch IN LISTS e2e_architectures)
        if(e2e_architecture_${arch}_winearch STREQUAL "win32")
            string(APPEND prefix_names "#define PREFIX_32_BIT \"${arch}\"\n")
        else()
            string(APPEND prefix_names "#define PREFIX_WOW64 \"${arch}\"\n")
        endif()
    endforeach()
    _velbrin_write_if_changed(${out_dir}/windows_versions.h "// ${written}/windows_versions.txt and \
project.json's wine_architectures: edit those.
#pragma once

${prefix_names}
#define WINDOWS_VERSIONS \\
${versions}
")
endfunction()
