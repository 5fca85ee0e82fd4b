# The program's sources, one module each: the one list that every build of
# them takes (the Windows program, the host libraries of the unit tests, the
# benchmarks and the fuzz targets). Absolute paths, so that a project of its
# own, like the fuzz build, can include this file too.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH velbrin_root)
set(VELBRIN_SOURCES
    ${velbrin_root}/src/ports/port_list.cpp
    ${velbrin_root}/src/ports/device_ports.cpp
    ${velbrin_root}/src/ports/registry_ports.cpp
    ${velbrin_root}/src/ui/list_refresh.cpp
    ${velbrin_root}/src/ui/main_dialog.cpp)
set(VELBRIN_INCLUDE_DIRS ${velbrin_root}/src ${velbrin_root}/res)
