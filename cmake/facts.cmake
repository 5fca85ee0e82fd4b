# The project's facts, read at every configure from the two files that hold
# them, with string(JSON): the same forms and messages as machinery/facts.py,
# their reader for the machinery. Included first, before project(): it needs
# no language, and runs nothing but dpkg-query, when asked what is installed.
#
# project.json gives
#   VELBRIN_VERSION
#   VELBRIN_DISTRIBUTIONS                 the Debian codenames, oldest first
#   VELBRIN_WINE_ARCHITECTURES            the project's words for them (the CTest labels)
#   VELBRIN_WINE_ARCHITECTURE_<name>_WINEARCH   Wine's WINEARCH of each
#   and the package table, through velbrin_tool() below.
# CMakePresets.json gives, for each Windows build by its toolchain (the
# preset's vendor.velbrin.toolchain: gcc, clang, the CTest label of its tests)
#   VELBRIN_TOOLCHAINS                    the toolchains, in the presets' order
#   VELBRIN_<toolchain>_PRESET            its configure and build preset
#   VELBRIN_<toolchain>_FOLDER            its binaryDir, from the top of the tree
#   VELBRIN_<toolchain>_TOOLCHAIN_FILE    its toolchainFile, a full path
#   VELBRIN_<toolchain>_BUILD_TYPE        its CMAKE_BUILD_TYPE, which the tests'
#                                         own builds of the program take too
#   VELBRIN_<toolchain>_DISASSEMBLER      the objdump that reads its code
#   VELBRIN_RELEASE_PRESET                the file's vendor.velbrin.release
#   VELBRIN_RELEASE_TOOLCHAIN             that preset's toolchain
#   VELBRIN_HARNESS_PRESET                the preset of vendor.velbrin.harness true
#   VELBRIN_HARNESS_FOLDER                its binaryDir, from the top of the tree
# A file or field the reader cannot read stops the configure, naming the
# file, the preset and the field.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH VELBRIN_TOP)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${VELBRIN_TOP}/project.json ${VELBRIN_TOP}/CMakePresets.json)

# The roles that are no toolchain's (machinery/facts.py's FIXED_ROLES), and
# the kinds of the package table.
set(_VELBRIN_FIXED_ROLES base chroot windows sign check rebuild test wine)
set(_VELBRIN_KINDS program module cmake library file)

function(_velbrin_fails text)
    message(FATAL_ERROR "${text}")
endfunction()

# Sets OUT to the JSON type, in lower case (string, number, boolean, null,
# array, object), of what is at PATH... in JSON, or to "missing".
function(_velbrin_type out json)
    string(JSON type ERROR_VARIABLE missing TYPE "${json}" ${ARGN})
    if(missing)
        set(type missing)
    endif()
    string(TOLOWER "${type}" type)
    set(${out} ${type} PARENT_SCOPE)
endfunction()

# Sets OUT to the string at PATH... in JSON, or stops the configure with
# NAMED (the file, preset and field) and what is wrong: missing, another
# type, a line break or tab. A cache variable may be given as an object
# with its "value".
function(_velbrin_string out named json)
    _velbrin_type(type "${json}" ${ARGN})
    if(type STREQUAL "missing")
        _velbrin_fails("${named}: missing")
    elseif(NOT type STREQUAL "string")
        _velbrin_fails("${named}: a JSON ${type}, where a string belongs")
    endif()
    string(JSON value GET "${json}" ${ARGN})
    if(value MATCHES "[\n\r\t]")
        _velbrin_fails("${named}: a line break or tab in \"${value}\"")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(_velbrin_cache_string out named json)
    _velbrin_type(type "${json}" ${ARGN})
    if(type STREQUAL "object")
        _velbrin_string(value "${named}" "${json}" ${ARGN} value)
    else()
        _velbrin_string(value "${named}" "${json}" ${ARGN})
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Sets OUT to the length of the array at PATH... in JSON, or stops.
function(_velbrin_array out named json)
    _velbrin_type(type "${json}" ${ARGN})
    if(type STREQUAL "missing")
        _velbrin_fails("${named}: missing")
    elseif(NOT type STREQUAL "array")
        _velbrin_fails("${named}: a JSON ${type}, where an array belongs")
    endif()
    string(JSON length LENGTH "${json}" ${ARGN})
    set(${out} ${length} PARENT_SCOPE)
endfunction()

# Sets OUT to the text of file NAME at the top, stopped unless it is a JSON object.
function(_velbrin_load out name)
    set(path ${VELBRIN_TOP}/${name})
    if(NOT EXISTS ${path} OR IS_DIRECTORY ${path})
        _velbrin_fails("${name} cannot be read (no such file): it holds the project's facts")
    endif()
    file(READ ${path} json)
    string(JSON type ERROR_VARIABLE unreadable TYPE "${json}")
    if(unreadable)
        _velbrin_fails("${name} is not JSON: ${unreadable}")
    elseif(NOT type STREQUAL "OBJECT")
        string(TOLOWER ${type} type)
        _velbrin_fails("${name}: a JSON ${type}, where an object belongs")
    endif()
    set(${out} "${json}" PARENT_SCOPE)
endfunction()

# project.json.
function(_velbrin_read_project)
    _velbrin_load(json project.json)
    _velbrin_string(version "project.json: version" "${json}" version)
    if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)*$")
        _velbrin_fails("project.json: version: \"${version}\" is not of its form")
    endif()

    _velbrin_array(count "project.json: distributions" "${json}" distributions)
    if(count EQUAL 0)
        _velbrin_fails("project.json: distributions: none")
    endif()
    set(codenames)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
        _velbrin_string(codename "project.json: distributions[${i}].codename" "${json}" distributions ${i} codename)
        if(NOT codename MATCHES "^[a-z][a-z0-9]*$")
            _velbrin_fails("project.json: distributions[${i}].codename: \"${codename}\" is not of its form")
        endif()
        list(APPEND codenames ${codename})
    endforeach()

    _velbrin_array(count "project.json: wine_architectures" "${json}" wine_architectures)
    set(architectures)
    if(count GREATER 0)
        math(EXPR last "${count} - 1")
        foreach(i RANGE ${last})
            set(where "project.json: wine_architectures[${i}]")
            _velbrin_string(name "${where}.name" "${json}" wine_architectures ${i} name)
            _velbrin_string(winearch "${where}.winearch" "${json}" wine_architectures ${i} winearch)
            if(NOT name MATCHES "^[a-z][a-z0-9]*$")
                _velbrin_fails("${where}.name: \"${name}\" is not of its form")
            elseif(NOT winearch MATCHES "^win(32|64)$")
                _velbrin_fails("${where}.winearch: \"${winearch}\", where win32 or win64 belongs")
            endif()
            list(APPEND architectures ${name})
            set(VELBRIN_WINE_ARCHITECTURE_${name}_WINEARCH ${winearch} PARENT_SCOPE)
        endforeach()
    endif()

    # The package table, as parallel lists (a tool holds no ";"), each row
    # read from its own small text.
    _velbrin_array(count "project.json: packages" "${json}" packages)
    set(tools)
    set(packages)
    set(kinds)
    if(count GREATER 0)
        math(EXPR last "${count} - 1")
        foreach(i RANGE ${last})
            set(where "project.json: packages[${i}]")
            string(JSON row GET "${json}" packages ${i})
            _velbrin_type(type "${row}")
            if(NOT type STREQUAL "object")
                _velbrin_fails("${where}: a JSON ${type}, where an object belongs")
            endif()
            _velbrin_string(tool "${where}.tool" "${row}" tool)
            _velbrin_string(package "${where}.package" "${row}" package)
            _velbrin_string(kind "${where}.kind" "${row}" kind)
            if(tool STREQUAL "" OR tool MATCHES ";")
                _velbrin_fails("${where}.tool: \"${tool}\" is not of its form")
            elseif(NOT package MATCHES "^[a-z0-9][a-z0-9+.-]+(:[a-z0-9]+)?$")
                _velbrin_fails("${where}.package: \"${package}\" is not of its form")
            elseif(NOT kind IN_LIST _VELBRIN_KINDS)
                list(JOIN _VELBRIN_KINDS ", " known)
                _velbrin_fails("${where}.kind: \"${kind}\", where one of ${known} belongs")
            endif()
            _velbrin_array(roles "${where}.roles" "${row}" roles)
            if(roles GREATER 0)
                math(EXPR last_role "${roles} - 1")
                foreach(j RANGE ${last_role})
                    _velbrin_string(role "${where}.roles" "${row}" roles ${j})
                    if(NOT role MATCHES "^[a-z][a-z0-9_]*$")
                        _velbrin_fails("${where}.roles: \"${role}\" is not of its form")
                    endif()
                endforeach()
            endif()
            list(APPEND tools "${tool}")
            list(APPEND packages ${package})
            list(APPEND kinds ${kind})
        endforeach()
    endif()

    set(VELBRIN_VERSION ${version} PARENT_SCOPE)
    set(VELBRIN_DISTRIBUTIONS "${codenames}" PARENT_SCOPE)
    set(VELBRIN_WINE_ARCHITECTURES "${architectures}" PARENT_SCOPE)
    set(_VELBRIN_TABLE_TOOLS "${tools}" PARENT_SCOPE)
    set(_VELBRIN_TABLE_PACKAGES "${packages}" PARENT_SCOPE)
    set(_VELBRIN_TABLE_KINDS "${kinds}" PARENT_SCOPE)
endfunction()

# velbrin_tool(TOOL PACKAGE KIND): sets PACKAGE and KIND to the package that
# brings TOOL and how it is looked for (program, module, cmake, library,
# file), from the first row of TOOL; a tool the table lacks stops the
# configure.
function(velbrin_tool tool package kind)
    list(FIND _VELBRIN_TABLE_TOOLS "${tool}" i)
    if(i EQUAL -1)
        _velbrin_fails("project.json: packages: no row of the tool ${tool}, which ${CMAKE_CURRENT_LIST_FILE} needs")
    endif()
    list(GET _VELBRIN_TABLE_PACKAGES ${i} found)
    set(${package} ${found} PARENT_SCOPE)
    list(GET _VELBRIN_TABLE_KINDS ${i} found)
    set(${kind} ${found} PARENT_SCOPE)
endfunction()

# velbrin_install_line(OUT PACKAGE...): the one command that installs those
# packages on a fresh Debian, as root (machinery.facts.install_line).
function(velbrin_install_line out)
    list(JOIN ARGN " " names)
    set(line "apt-get update && apt-get install ${names}")
    foreach(package IN LISTS ARGN)
        if(package MATCHES ":i386$")
            set(line "dpkg --add-architecture i386 && ${line}")
            break()
        endif()
    endforeach()
    set(${out} "${line}" PARENT_SCOPE)
endfunction()

# velbrin_installed(INSTALLED VERSIONS PACKAGE...): sets INSTALLED to those
# of the packages (NAME or NAME:ARCH) that dpkg's database holds installed,
# and VERSIONS to their versions, in the same order: dpkg-query's fields,
# one line a package. The configure runs again when that database changes.
function(velbrin_installed installed versions)
    set(found)
    set(found_versions)
    find_program(dpkg_query dpkg-query NO_CACHE)
    if(dpkg_query AND ARGN)
        # Exit status 1 names a package that dpkg does not know: not installed.
        execute_process(COMMAND ${dpkg_query} -W "-f=\${Package}\t\${Architecture}\t\${db:Status-Abbrev}\t\${Version}\n"
                                -- ${ARGN}
                        OUTPUT_VARIABLE lines ERROR_QUIET)
        string(REPLACE "\n" ";" lines "${lines}")
        foreach(package IN LISTS ARGN)
            foreach(line IN LISTS lines)
                # The status's second letter: i, installed.
                if(NOT line MATCHES "^([^\t]+)\t([^\t]*)\t.i.\t([^\t]+)$")
                    continue()
                endif()
                if(package STREQUAL CMAKE_MATCH_1 OR package STREQUAL "${CMAKE_MATCH_1}:${CMAKE_MATCH_2}")
                    list(APPEND found ${package})
                    list(APPEND found_versions ${CMAKE_MATCH_3})
                    break()
                endif()
            endforeach()
        endforeach()
        if(EXISTS /var/lib/dpkg/status)
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS /var/lib/dpkg/status)
        endif()
    endif()
    set(${installed} "${found}" PARENT_SCOPE)
    set(${versions} "${found_versions}" PARENT_SCOPE)
endfunction()

# CMakePresets.json.

# Sets OUT to TEXT, a binaryDir or toolchainFile, with ${sourceDir} read as
# the top; any other macro stops the configure.
function(_velbrin_path out named text)
    string(REPLACE "\${sourceDir}" "" rest "${text}")
    if(rest MATCHES "\\$")
        string(REGEX MATCH "\\$[A-Za-z]*\\{[^}]*\\}" macro "${rest}")
        if(macro STREQUAL "")
            set(macro "$")
        endif()
        _velbrin_fails("${named}: the macro ${macro} is not read here: \
\${sourceDir} is the one macro the project reads")
    endif()
    string(REPLACE "\${sourceDir}" "${VELBRIN_TOP}" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Sets OUT to the preset's binaryDir (PRESET is its JSON), a full path:
# relative is from the top; it must be a folder inside the tree.
function(_velbrin_folder out where preset)
    _velbrin_string(text "${where}, binaryDir" "${preset}" binaryDir)
    _velbrin_path(text "${where}, binaryDir" "${text}")
    cmake_path(ABSOLUTE_PATH text BASE_DIRECTORY ${VELBRIN_TOP} NORMALIZE OUTPUT_VARIABLE folder)
    string(REGEX REPLACE "(.)/$" "\\1" folder "${folder}")
    cmake_path(IS_PREFIX VELBRIN_TOP "${folder}" NORMALIZE inside)
    if(NOT inside OR folder STREQUAL VELBRIN_TOP)
        _velbrin_fails("${where}, binaryDir: ${folder} is not a folder inside the source tree")
    endif()
    set(${out} "${folder}" PARENT_SCOPE)
endfunction()

# Sets OUT to the preset's toolchainFile, a full path: relative is from its
# build FOLDER, then from the top, as CMake takes it.
function(_velbrin_toolchain_file out where preset folder)
    _velbrin_string(text "${where}, toolchainFile" "${preset}" toolchainFile)
    _velbrin_path(text "${where}, toolchainFile" "${text}")
    if(NOT IS_ABSOLUTE "${text}" AND EXISTS "${folder}/${text}")
        set(text "${folder}/${text}")
    endif()
    cmake_path(ABSOLUTE_PATH text BASE_DIRECTORY ${VELBRIN_TOP} NORMALIZE OUTPUT_VARIABLE path)
    if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
        _velbrin_fails("${where}, toolchainFile: no file ${path}")
    endif()
    set(${out} "${path}" PARENT_SCOPE)
endfunction()

function(_velbrin_read_presets)
    set(file CMakePresets.json)
    _velbrin_load(json ${file})
    _velbrin_array(count "${file}: configurePresets" "${json}" configurePresets)
    set(toolchains)
    set(harness "")
    set(presets_of_toolchains)
    set(indexes)
    if(count GREATER 0)
        math(EXPR last "${count} - 1")
        foreach(i RANGE ${last})
            list(APPEND indexes ${i})
        endforeach()
    endif()
    foreach(i IN LISTS indexes)
        string(JSON preset GET "${json}" configurePresets ${i})
        _velbrin_type(type "${preset}")
        if(NOT type STREQUAL "object")
            _velbrin_fails("${file}: configurePresets[${i}]: a JSON ${type}, where an object belongs")
        endif()
        _velbrin_string(name "${file}: configurePresets[${i}], name" "${preset}" name)
        set(where "${file}: configure preset ${name}")
        foreach(variable VELBRIN_E2E_DRIVER VELBRIN_SESSION_TOOL)
            _velbrin_type(type "${preset}" cacheVariables ${variable})
            if(NOT type STREQUAL "missing")
                _velbrin_fails("${where}, cacheVariables.${variable}: not read: the harness preset builds the \
e2e driver and the session's program")
            endif()
        endforeach()
        _velbrin_type(harness_type "${preset}" vendor velbrin harness)
        _velbrin_type(toolchain_type "${preset}" vendor velbrin toolchain)
        _velbrin_type(builds_harness "${preset}" cacheVariables VELBRIN_HARNESS)
        set(is_harness FALSE)
        if(harness_type STREQUAL "boolean")
            string(JSON value GET "${preset}" vendor velbrin harness)
            if(value)
                set(is_harness TRUE)
            else()
                _velbrin_fails("${where}, vendor.velbrin.harness: false, where true belongs")
            endif()
        elseif(NOT harness_type STREQUAL "missing")
            _velbrin_fails("${where}, vendor.velbrin.harness: a JSON ${harness_type}, where true belongs")
        endif()
        if(NOT is_harness AND NOT builds_harness STREQUAL "missing")
            _velbrin_fails("${where}, cacheVariables.VELBRIN_HARNESS: set on a preset that is not the harness \
(vendor.velbrin.harness true)")
        endif()
        if(NOT is_harness AND toolchain_type STREQUAL "missing")
            _velbrin_type(type "${preset}" toolchainFile)
            if(NOT type STREQUAL "missing")
                _velbrin_fails("${where}, vendor.velbrin.toolchain: missing, where its toolchainFile makes it \
a Windows build")
            endif()
            continue()
        endif()
        if(is_harness AND NOT toolchain_type STREQUAL "missing")
            _velbrin_fails("${where}, vendor.velbrin.toolchain: the harness preset is no Windows build of the program")
        endif()
        _velbrin_type(type "${preset}" inherits)
        if(NOT type STREQUAL "missing")
            _velbrin_fails("${where}, inherits: a preset that the project reads states its own fields, inheriting none")
        endif()
        _velbrin_folder(folder "${where}" "${preset}")
        _velbrin_toolchain_file(toolchain_file "${where}" "${preset}" "${folder}")
        file(RELATIVE_PATH folder ${VELBRIN_TOP} ${folder})

        if(is_harness)
            if(NOT harness STREQUAL "")
                _velbrin_fails("${where}, vendor.velbrin.harness: a second harness preset, besides ${harness}")
            endif()
            if(builds_harness STREQUAL "object")
                _velbrin_type(builds_harness "${preset}" cacheVariables VELBRIN_HARNESS value)
                set(value_path cacheVariables VELBRIN_HARNESS value)
            else()
                set(value_path cacheVariables VELBRIN_HARNESS)
            endif()
            set(shown "missing")
            if(builds_harness STREQUAL "string")
                string(JSON value GET "${preset}" ${value_path})
                set(shown "\"${value}\"")
            elseif(NOT builds_harness STREQUAL "missing")
                set(shown "a JSON ${builds_harness}")
            endif()
            if(NOT shown STREQUAL "\"ON\"")
                _velbrin_fails("${where}, cacheVariables.VELBRIN_HARNESS: ${shown}, where the harness preset \
builds the harness: ON")
            endif()
            set(harness ${name})
            set(harness_folder ${folder})
            continue()
        endif()

        _velbrin_string(toolchain "${where}, vendor.velbrin.toolchain" "${preset}" vendor velbrin toolchain)
        if(NOT toolchain MATCHES "^[a-z][a-z0-9_]*$")
            _velbrin_fails("${where}, vendor.velbrin.toolchain: \"${toolchain}\" is not lower case letters, \
digits and _")
        elseif(toolchain IN_LIST _VELBRIN_FIXED_ROLES OR toolchain STREQUAL "toolchains")
            _velbrin_fails("${where}, vendor.velbrin.toolchain: \"${toolchain}\" is a role of the package table \
that is no toolchain's")
        elseif(toolchain IN_LIST toolchains)
            _velbrin_fails("${where}, vendor.velbrin.toolchain: a second preset of toolchain ${toolchain}")
        endif()
        _velbrin_cache_string(build_type "${where}, cacheVariables.CMAKE_BUILD_TYPE"
                              "${preset}" cacheVariables CMAKE_BUILD_TYPE)
        _velbrin_string(disassembler "${where}, vendor.velbrin.disassembler" "${preset}" vendor velbrin disassembler)
        list(APPEND toolchains ${toolchain})
        list(APPEND presets_of_toolchains ${name})
        set(VELBRIN_${toolchain}_PRESET ${name} PARENT_SCOPE)
        set(VELBRIN_${toolchain}_FOLDER "${folder}" PARENT_SCOPE)
        set(VELBRIN_${toolchain}_TOOLCHAIN_FILE "${toolchain_file}" PARENT_SCOPE)
        set(VELBRIN_${toolchain}_BUILD_TYPE "${build_type}" PARENT_SCOPE)
        set(VELBRIN_${toolchain}_DISASSEMBLER "${disassembler}" PARENT_SCOPE)
    endforeach()
    if(NOT toolchains)
        _velbrin_fails("${file}: configurePresets: none names vendor.velbrin.toolchain: no Windows build")
    elseif(harness STREQUAL "")
        _velbrin_fails("${file}: configurePresets: none has vendor.velbrin.harness true: no harness preset")
    endif()

    # The scripts build each with the build preset of its name.
    set(pairs)
    _velbrin_type(type "${json}" buildPresets)
    if(type STREQUAL "array")
        string(JSON count LENGTH "${json}" buildPresets)
        if(count GREATER 0)
            math(EXPR last "${count} - 1")
            foreach(i RANGE ${last})
                _velbrin_type(name_type "${json}" buildPresets ${i} name)
                _velbrin_type(of_type "${json}" buildPresets ${i} configurePreset)
                if(name_type STREQUAL "string" AND of_type STREQUAL "string")
                    string(JSON build_name GET "${json}" buildPresets ${i} name)
                    string(JSON of GET "${json}" buildPresets ${i} configurePreset)
                    list(APPEND pairs "${build_name}=${of}")
                endif()
            endforeach()
        endif()
    endif()
    foreach(name IN LISTS presets_of_toolchains harness)
        if(NOT "${name}=${name}" IN_LIST pairs)
            _velbrin_fails("${file}: configure preset ${name}, name: no build preset ${name} of it, \
with which the scripts build it")
        endif()
    endforeach()
    _velbrin_type(type "${json}" packagePresets)
    if(NOT type STREQUAL "missing")
        _velbrin_fails("${file}: packagePresets: the release command makes the zip (bash scripts/release.sh): \
no package preset")
    endif()
    _velbrin_string(release "${file}: vendor.velbrin.release" "${json}" vendor velbrin release)
    list(FIND presets_of_toolchains "${release}" i)
    if(i EQUAL -1)
        list(JOIN presets_of_toolchains ", " known)
        _velbrin_fails("${file}: vendor.velbrin.release: \"${release}\" is none of the Windows builds' presets \
(${known})")
    endif()
    list(GET toolchains ${i} release_toolchain)

    set(VELBRIN_TOOLCHAINS "${toolchains}" PARENT_SCOPE)
    set(VELBRIN_RELEASE_PRESET ${release} PARENT_SCOPE)
    set(VELBRIN_RELEASE_TOOLCHAIN ${release_toolchain} PARENT_SCOPE)
    set(VELBRIN_HARNESS_PRESET ${harness} PARENT_SCOPE)
    set(VELBRIN_HARNESS_FOLDER "${harness_folder}" PARENT_SCOPE)
endfunction()

_velbrin_read_project()
_velbrin_read_presets()
