# The Windows program: no C runtime, the process starts in AppEntry.
enable_language(RC)

# Everything the program needs is in the four system DLLs, and without the
# runtime the image stays a few KiB. Also used for the tests' own tiny programs.
set(VELBRIN_NO_RUNTIME_COMPILE_OPTIONS
    -Os -ffreestanding -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
    -fno-stack-check -fno-tree-loop-distribute-patterns -fno-threadsafe-statics
    -fno-ident -Wall -Wextra -Werror)
# Same bytes from every build: no timestamp, no build id. The hardening is
# spelled out so that no other linker version can leave it out: ASLR with its
# base relocations kept, DEP, no SEH (the code registers no handler), and
# Terminal Server aware.
set(VELBRIN_NO_RUNTIME_LINK_OPTIONS
    -nostdlib -nostartfiles -s -Wl,--no-insert-timestamp -Wl,--build-id=none
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-seh -Wl,--tsaware)

add_executable(Velbrin WIN32 ${VELBRIN_SOURCES} res/resource.rc)
target_include_directories(Velbrin PRIVATE src res)
set_target_properties(Velbrin PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_compile_options(Velbrin PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VELBRIN_NO_RUNTIME_COMPILE_OPTIONS}>)
target_link_options(Velbrin PRIVATE ${VELBRIN_NO_RUNTIME_LINK_OPTIONS}
    -Wl,-e,_AppEntry@0
    -Wl,-Map=${CMAKE_BINARY_DIR}/Velbrin.map)
target_link_libraries(Velbrin PRIVATE kernel32 user32 advapi32 setupapi)
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -c 1252")

if(EXISTS ${CMAKE_SOURCE_DIR}/tests/e2e/CMakeLists.txt)
    add_subdirectory(tests/e2e)
endif()
