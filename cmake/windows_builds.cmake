# The Windows builds, read from CMakePresets.json at every configure. A
# Windows build is a configure preset with our vendor map,
#   "vendor": {"velbrin": {"build": "gcc", "disassembler": "i686-w64-mingw32-objdump"}}
# (its name, also the label of its tests, and the objdump of deps.sh's table
# that reads its code), and the file's own vendor map names the release build:
#   "vendor": {"velbrin": {"release": "gcc"}}
# The rest is the preset's own fields. Sets:
#   VELBRIN_WINDOWS_BUILDS          their names, in the presets' order
#   VELBRIN_RELEASE_BUILD           the release build's name
#   VELBRIN_<name>_PRESET           its configure and build preset
#   VELBRIN_<name>_FOLDER           its binaryDir, from the top of the tree
#   VELBRIN_<name>_TOOLCHAIN        its toolchainFile, a full path
#   VELBRIN_<name>_BUILD_TYPE       its CMAKE_BUILD_TYPE, which the tests'
#                                   own builds of the program take too
#   VELBRIN_<name>_DISASSEMBLER
#   VELBRIN_RELEASE_PRESET          the release build's configure, build
#                                   and package preset, one name
#   VELBRIN_RELEASE_PACKAGE_NAME    the release zip's name, without ".zip"
#   VELBRIN_RELEASE_ZIP             the release zip, from the top of the tree
#   VELBRIN_THIS_BUILD              the build configured now, told by its
#                                   toolchain file; empty for the host
# A preset the project cannot read stops the configure, naming the preset
# and the field.
#
# Run as a script from the top of the tree, it prints them, a NAME=VALUE line
# each on stderr: the one reader of the presets for the scripts
# (scripts/windows_builds.sh) and the release code (release/project.py).
#   cmake -P cmake/windows_builds.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    cmake_minimum_required(VERSION 3.25)
    include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)
endif()
set(VELBRIN_PRESETS_FILE ${CMAKE_SOURCE_DIR}/CMakePresets.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELBRIN_PRESETS_FILE})

function(_velbrin_preset_fails preset field why)
    message(FATAL_ERROR "CMakePresets.json: ${preset}, ${field}: ${why}")
endfunction()

# Sets OUT to the string at PATH... of JSON, "" when there is none; a cache
# variable given as {"type": ..., "value": ...} gives its value. Anything but
# a string there stops the configure, naming WHERE (preset) and FIELD; so
# does a line break or tab, which the readers' NAME=VALUE lines cannot hold.
function(_velbrin_json_string out where field json)
    string(JSON type ERROR_VARIABLE missing TYPE "${json}" ${ARGN})
    if(missing)
        set(${out} "" PARENT_SCOPE)
        return()
    endif()
    if(type STREQUAL "OBJECT")
        _velbrin_json_string(value "${where}" "${field}" "${json}" ${ARGN} value)
    elseif(type STREQUAL "STRING")
        string(JSON value GET "${json}" ${ARGN})
        if(value MATCHES "[\n\r\t]")
            _velbrin_preset_fails("${where}" "${field}" "a line break or tab in \"${value}\"")
        endif()
    else()
        string(TOLOWER ${type} type)
        _velbrin_preset_fails("${where}" "${field}" "a JSON ${type}, where a string belongs")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Sets OUT to PATH, a preset's field, with its macros expanded as CMake
# expands them for PRESET. A macro that depends on more than the file (the
# generator, the environment) stops the configure: the scripts read the
# same fields without CMake.
function(_velbrin_expand out preset field path)
    string(REGEX MATCHALL "\\$[a-z]*\\{[^}]*\\}" macros "${path}")
    foreach(macro IN LISTS macros)
        if(NOT macro MATCHES "^\\$\\{(sourceDir|sourceParentDir|sourceDirName|fileDir|presetName|dollar)\\}$")
            _velbrin_preset_fails("configure preset ${preset}" ${field} "the macro ${macro} is not read here: \
use \${sourceDir}, \${sourceParentDir}, \${sourceDirName}, \${fileDir}, \${presetName} or \${dollar}")
        endif()
    endforeach()
    cmake_path(GET CMAKE_SOURCE_DIR PARENT_PATH parent)
    cmake_path(GET CMAKE_SOURCE_DIR FILENAME name)
    string(REPLACE "\${sourceDir}" "${CMAKE_SOURCE_DIR}" path "${path}")
    string(REPLACE "\${sourceParentDir}" "${parent}" path "${path}")
    string(REPLACE "\${sourceDirName}" "${name}" path "${path}")
    string(REPLACE "\${fileDir}" "${CMAKE_SOURCE_DIR}" path "${path}")
    string(REPLACE "\${presetName}" "${preset}" path "${path}")
    string(REPLACE "\${dollar}" "$" path "${path}")
    set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Sets OUT to NAME=CONFIGURE_PRESET for each preset of KIND (buildPresets,
# packagePresets) of JSON.
function(_velbrin_presets_of out json kind)
    set(pairs)
    string(JSON count ERROR_VARIABLE none LENGTH "${json}" ${kind})
    if(NOT none AND count GREATER 0)
        math(EXPR last "${count} - 1")
        foreach(i RANGE ${last})
            string(JSON name GET "${json}" ${kind} ${i} name)
            _velbrin_json_string(of "${kind} ${name}" configurePreset "${json}" ${kind} ${i} configurePreset)
            list(APPEND pairs "${name}=${of}")
        endforeach()
    endif()
    set(${out} "${pairs}" PARENT_SCOPE)
endfunction()

function(velbrin_read_presets presets)
    if(NOT EXISTS ${presets})
        message(FATAL_ERROR "${presets} is missing: it describes the Windows builds")
    endif()
    file(READ ${presets} json)
    string(JSON count ERROR_VARIABLE unreadable LENGTH "${json}" configurePresets)
    if(unreadable)
        message(FATAL_ERROR "CMakePresets.json: no list of configurePresets that string(JSON) reads: ${unreadable}")
    endif()
    _velbrin_json_string(release "the file's vendor map" vendor.velbrin.release "${json}" vendor velbrin release)

    set(builds)
    set(configure_presets)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
        _velbrin_json_string(preset "configure preset ${i}" name "${json}" configurePresets ${i} name)
        list(APPEND configure_presets ${preset})
        set(where "configure preset ${preset}")
        _velbrin_json_string(name "${where}" vendor.velbrin.build "${json}" configurePresets ${i} vendor velbrin build)
        _velbrin_json_string(toolchain "${where}" toolchainFile "${json}" configurePresets ${i} toolchainFile)
        if(name STREQUAL "")
            # The host preset, and any other of no Windows build.
            if(NOT toolchain STREQUAL "")
                _velbrin_preset_fails("${where}" vendor.velbrin.build "missing, where its toolchainFile \
makes it a Windows build")
            endif()
            continue()
        endif()
        if(NOT name MATCHES "^[a-z][a-z0-9_]*$")
            _velbrin_preset_fails("${where}" vendor.velbrin.build "\"${name}\" is not lower case letters, digits and _")
        endif()
        if(name IN_LIST builds)
            _velbrin_preset_fails("${where}" vendor.velbrin.build "a second preset of build ${name}")
        endif()
        # Inherited fields would need CMake's rules for merging them; stated
        # on the preset, both readers see the same.
        string(JSON inherits ERROR_VARIABLE none GET "${json}" configurePresets ${i} inherits)
        if(NOT none)
            _velbrin_preset_fails("${where}" inherits "a Windows build states its own fields, inheriting none")
        endif()
        _velbrin_json_string(folder "${where}" binaryDir "${json}" configurePresets ${i} binaryDir)
        _velbrin_json_string(build_type "${where}" cacheVariables.CMAKE_BUILD_TYPE
                             "${json}" configurePresets ${i} cacheVariables CMAKE_BUILD_TYPE)
        _velbrin_json_string(disassembler "${where}" vendor.velbrin.disassembler
                             "${json}" configurePresets ${i} vendor velbrin disassembler)
        foreach(field folder toolchain build_type disassembler)
            if("${${field}}" STREQUAL "")
                set(names_folder binaryDir)
                set(names_toolchain toolchainFile)
                set(names_build_type cacheVariables.CMAKE_BUILD_TYPE)
                set(names_disassembler vendor.velbrin.disassembler)
                _velbrin_preset_fails("${where}" ${names_${field}} "missing")
            endif()
        endforeach()
        # A relative binaryDir is from the source.
        _velbrin_expand(folder ${preset} binaryDir "${folder}")
        cmake_path(ABSOLUTE_PATH folder BASE_DIRECTORY ${CMAKE_SOURCE_DIR} NORMALIZE)
        cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${folder}" NORMALIZE inside)
        if(NOT inside OR folder STREQUAL CMAKE_SOURCE_DIR)
            _velbrin_preset_fails("${where}" binaryDir "${folder} is not a folder inside the source tree, \
where the scripts and the tests look for it")
        endif()
        # As CMAKE_TOOLCHAIN_FILE: a relative path is from the build folder, then from the source.
        _velbrin_expand(toolchain ${preset} toolchainFile "${toolchain}")
        if(NOT IS_ABSOLUTE "${toolchain}" AND EXISTS "${folder}/${toolchain}")
            set(toolchain "${folder}/${toolchain}")
        endif()
        cmake_path(ABSOLUTE_PATH toolchain BASE_DIRECTORY ${CMAKE_SOURCE_DIR} NORMALIZE)
        if(NOT EXISTS "${toolchain}")
            _velbrin_preset_fails("${where}" toolchainFile "no file ${toolchain}")
        endif()
        file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${folder})
        list(APPEND builds ${name})
        set(VELBRIN_${name}_PRESET ${preset} PARENT_SCOPE)
        set(VELBRIN_${name}_FOLDER ${folder} PARENT_SCOPE)
        set(VELBRIN_${name}_TOOLCHAIN ${toolchain} PARENT_SCOPE)
        set(VELBRIN_${name}_BUILD_TYPE ${build_type} PARENT_SCOPE)
        set(VELBRIN_${name}_DISASSEMBLER ${disassembler} PARENT_SCOPE)
        set(preset_of_${name} ${preset})
        _velbrin_json_string(driver "${where}" cacheVariables.VELBRIN_E2E_DRIVER
                             "${json}" configurePresets ${i} cacheVariables VELBRIN_E2E_DRIVER)
        set(driver_of_${name} "${driver}")
    endforeach()

    if(NOT builds)
        message(FATAL_ERROR "CMakePresets.json: no configure preset has vendor.velbrin.build: no Windows build")
    endif()
    if(release STREQUAL "")
        _velbrin_preset_fails("the file's vendor map" vendor.velbrin.release "missing: which build is the release")
    elseif(NOT release IN_LIST builds)
        list(JOIN builds ", " known)
        _velbrin_preset_fails("the file's vendor map" vendor.velbrin.release
                              "\"${release}\" is none of the builds (${known})")
    endif()
    set(release_preset ${preset_of_${release}})
    # The e2e tests run the driver of the release build.
    if(NOT driver_of_${release} STREQUAL "ON")
        _velbrin_preset_fails("configure preset ${release_preset}" cacheVariables.VELBRIN_E2E_DRIVER
                              "\"${driver_of_${release}}\", where the release build's preset builds the driver: ON")
    endif()

    # The scripts build each with the build preset of its name; cpack's
    # presets package the release build.
    _velbrin_presets_of(build_presets "${json}" buildPresets)
    foreach(build IN LISTS builds)
        set(preset ${preset_of_${build}})
        if(NOT "${preset}=${preset}" IN_LIST build_presets)
            _velbrin_preset_fails("configure preset ${preset}" name "no build preset ${preset} of it, \
with which the scripts build the ${build} build")
        endif()
    endforeach()
    # cpack --preset packages the release build with the package preset of
    # its preset's name, the one that the release check runs.
    _velbrin_presets_of(package_presets "${json}" packagePresets)
    foreach(pair IN LISTS package_presets)
        string(REGEX REPLACE "=.*" "" name "${pair}")
        string(REGEX REPLACE "^[^=]*=" "" of "${pair}")
        if(NOT of STREQUAL release_preset)
            _velbrin_preset_fails("package preset ${name}" configurePreset
                                  "\"${of}\", where only the release build, ${release_preset}, is packaged")
        endif()
    endforeach()
    if(NOT "${release_preset}=${release_preset}" IN_LIST package_presets)
        _velbrin_preset_fails("configure preset ${release_preset}" name "no package preset ${release_preset} \
of it, with which cpack --preset ${release_preset} makes the release zip of the ${release} build")
    endif()
    # Where that package preset puts the zip, from the top of the tree.
    list(FIND package_presets "${release_preset}=${release_preset}" index)
    _velbrin_json_string(package_folder "package preset ${release_preset}" packageDirectory
                         "${json}" packagePresets ${index} packageDirectory)
    if(package_folder STREQUAL "")
        _velbrin_preset_fails("package preset ${release_preset}" packageDirectory "missing: where cpack puts the zip")
    endif()
    _velbrin_expand(package_folder ${release_preset} packageDirectory "${package_folder}")
    cmake_path(ABSOLUTE_PATH package_folder BASE_DIRECTORY ${CMAKE_SOURCE_DIR} NORMALIZE)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${package_folder}" NORMALIZE inside)
    if(NOT inside OR package_folder STREQUAL CMAKE_SOURCE_DIR)
        _velbrin_preset_fails("package preset ${release_preset}" packageDirectory "${package_folder} is not a \
folder inside the source tree")
    endif()
    file(RELATIVE_PATH package_folder ${CMAKE_SOURCE_DIR} ${package_folder})

    set(VELBRIN_WINDOWS_BUILDS "${builds}" PARENT_SCOPE)
    set(VELBRIN_RELEASE_BUILD ${release} PARENT_SCOPE)
    set(VELBRIN_RELEASE_PRESET ${release_preset} PARENT_SCOPE)
    # The zip is named after the release build's preset, which cpack --preset names.
    set(VELBRIN_RELEASE_PACKAGE_NAME Velbrin-${VELBRIN_VERSION}-${release_preset} PARENT_SCOPE)
    set(VELBRIN_RELEASE_ZIP ${package_folder}/Velbrin-${VELBRIN_VERSION}-${release_preset}.zip PARENT_SCOPE)
endfunction()

velbrin_read_presets(${VELBRIN_PRESETS_FILE})
set(VELBRIN_THIS_BUILD "")
if(CMAKE_TOOLCHAIN_FILE)
    file(REAL_PATH ${CMAKE_TOOLCHAIN_FILE} this_toolchain)
    foreach(build IN LISTS VELBRIN_WINDOWS_BUILDS)
        file(REAL_PATH ${VELBRIN_${build}_TOOLCHAIN} toolchain)
        if(toolchain STREQUAL this_toolchain)
            set(VELBRIN_THIS_BUILD ${build})
        endif()
    endforeach()
endif()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    message("VELBRIN_WINDOWS_BUILDS=${VELBRIN_WINDOWS_BUILDS}")
    message("VELBRIN_RELEASE_BUILD=${VELBRIN_RELEASE_BUILD}")
    foreach(build IN LISTS VELBRIN_WINDOWS_BUILDS)
        foreach(field PRESET FOLDER TOOLCHAIN BUILD_TYPE DISASSEMBLER)
            message("VELBRIN_${build}_${field}=${VELBRIN_${build}_${field}}")
        endforeach()
    endforeach()
    foreach(field PRESET PACKAGE_NAME ZIP)
        message("VELBRIN_RELEASE_${field}=${VELBRIN_RELEASE_${field}}")
    endforeach()
endif()
