# The Windows program: no C runtime, the process starts in AppEntry.
enable_language(RC)

add_executable(Velbrin WIN32 ${VELBRIN_SOURCES} res/resource.rc)
target_include_directories(Velbrin PRIVATE src res)
set_target_properties(Velbrin PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_compile_options(Velbrin PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Os -ffreestanding -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
    -fno-stack-check -fno-tree-loop-distribute-patterns -fno-threadsafe-statics
    -fno-ident -Wall -Wextra -Werror>)
# Same bytes from every build: no timestamp; no runtime, no start files, only
# the four system DLLs.
target_link_options(Velbrin PRIVATE
    -nostdlib -nostartfiles -s
    -Wl,-e,_AppEntry@0
    -Wl,--no-insert-timestamp
    -Wl,--build-id=none
    -Wl,-Map=${CMAKE_BINARY_DIR}/Velbrin.map)
target_link_libraries(Velbrin PRIVATE kernel32 user32 advapi32 setupapi)
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -c 1252")

if(EXISTS ${CMAKE_SOURCE_DIR}/tests/e2e/CMakeLists.txt)
    add_subdirectory(tests/e2e)
endif()
