# Host build: the program's sources compiled natively and linked with the
# in-memory fakes of the platform under tests/, sanitizers on.
enable_testing()
find_package(GTest REQUIRED)

set(VELBRIN_WIN32_DIR "${CMAKE_SOURCE_DIR}/build/win32" CACHE PATH "Binary folder of the win32 preset")
set(VELBRIN_WIN32_CLANG_DIR "${CMAKE_SOURCE_DIR}/build/win32-clang" CACHE PATH "Binary folder of the win32-clang preset")
set(VELBRIN_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# One library per room of the program, so a test can put a fake in place of
# the room it does not test.
function(velbrin_library name)
    add_library(${name} STATIC ${ARGN})
    target_include_directories(${name} PUBLIC src res)
    target_compile_options(${name} PRIVATE -Wall -Wextra -Werror -fno-exceptions -fno-rtti ${VELBRIN_SANITIZE})
    target_link_options(${name} PUBLIC ${VELBRIN_SANITIZE})
endfunction()

velbrin_library(velbrin_ports src/ports/port_list.cpp src/ports/device_ports.cpp src/ports/registry_ports.cpp)
velbrin_library(velbrin_list_refresh src/ui/list_refresh.cpp)
velbrin_library(velbrin_main_dialog src/ui/main_dialog.cpp)

add_subdirectory(tests)
