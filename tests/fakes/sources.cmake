# The fake platform's sources, for every build that links the program's
# modules with them: the sanitized unit library, the benchmarks, the fuzzers.
set(VELBRIN_FAKE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fake_class_icon.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_device_set.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_dialog_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_list_box.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_memory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_platform.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_registry.cpp)
