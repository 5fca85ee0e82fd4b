# Proof that the image checks have teeth: copies of the program, each linked
# with one hardening option undone, and the good image with its code made
# writable, must each fail check_image.py on that weakness's fact.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DTOOLCHAIN_FILE=... -DBUILD_TYPE=... -DPYTHON=... -DCHECKER=... -DOBJDUMP=...
#         -P weak_images.cmake
foreach(input SOURCE_DIR WORK_DIR TOOLCHAIN_FILE BUILD_TYPE PYTHON CHECKER OBJDUMP)
    if(NOT DEFINED ${input})
        message(FATAL_ERROR "${input} not given")
    endif()
endforeach()

# One name per weakness | the text of cmake/win32_program.cmake to edit | what
# replaces it | the fact that must then fail.
set(weaknesses
    "no-dynamicbase|-Wl,--dynamicbase|-Wl,--disable-dynamicbase|DllCharacteristics DYNAMIC_BASE"
    "no-nxcompat|-Wl,--nxcompat|-Wl,--disable-nxcompat|DllCharacteristics NX_COMPAT"
    "seh-allowed|-Wl,--nxcompat -Wl,--no-seh|-Wl,--nxcompat|DllCharacteristics NO_SEH"
    "no-reloc-section|-Wl,--tsaware|-Wl,--tsaware -Wl,--disable-reloc-section|base relocation directory")

include(${CMAKE_CURRENT_LIST_DIR}/../program_copy.cmake)
set(copy "${WORK_DIR}/source")
set(build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}")
velbrin_copy_program("${SOURCE_DIR}" "${copy}")
set(options "${copy}/cmake/win32_program.cmake")
file(READ "${options}" pristine)

# Builds the copy with TEXT as its win32_program.cmake into WORK_DIR/NAME.
# One configured folder for all: a changed option only relinks.
function(build_image name text)
    file(WRITE "${options}" "${text}")
    file(REMOVE "${build}/Velbrin.exe")
    execute_process(COMMAND ${CMAKE_COMMAND} --build "${build}" -j8 OUTPUT_VARIABLE log ERROR_VARIABLE log
                    RESULT_VARIABLE built)
    if(NOT built EQUAL 0)
        message(FATAL_ERROR "the ${name} copy did not build:\n${log}")
    endif()
    file(COPY "${build}/Velbrin.exe" "${build}/Velbrin.map" DESTINATION "${WORK_DIR}/${name}")
endfunction()

# Runs the checker on WORK_DIR/NAME; sets output and result.
function(check_image name)
    execute_process(
        COMMAND ${PYTHON} ${CHECKER} "${WORK_DIR}/${name}/Velbrin.exe" "${WORK_DIR}/${name}/Velbrin.map"
                "${copy}/res/resource.h" ${OBJDUMP}
        OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE res)
    set(output "${out}" PARENT_SCOPE)
    set(result "${res}" PARENT_SCOPE)
endfunction()

function(expect_caught name fact)
    check_image(${name})
    string(REGEX MATCHALL "FAIL [^\n]*" failed "${output}")
    string(REPLACE ";" "\n  " failed "${failed}")
    message("${name}:\n  ${failed}")
    if(result EQUAL 0)
        message(FATAL_ERROR "the checks passed the ${name} image")
    endif()
    string(FIND "${output}" "FAIL ${fact}:" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the checks failed the ${name} image, but not on \"${fact}\":\n${output}")
    endif()
endfunction()

velbrin_configure_copy("${copy}" "${build}" "${TOOLCHAIN_FILE}" "${BUILD_TYPE}")

# The copy as it is must pass, so that each failure below is its weakness's.
build_image(good "${pristine}")
check_image(good)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the unchanged copy fails the checks:\n${output}")
endif()

foreach(weakness IN LISTS weaknesses)
    string(REPLACE "|" ";" fields "${weakness}")
    list(GET fields 0 name)
    list(GET fields 1 good_text)
    list(GET fields 2 weak_text)
    list(GET fields 3 fact)
    velbrin_change_text(text "${pristine}" "${good_text}" "${weak_text}" cmake/win32_program.cmake)
    build_image(${name} "${text}")
    expect_caught(${name} "${fact}")
endforeach()

# The good image with .text writable, all else as linked (its checksum too).
file(MAKE_DIRECTORY "${WORK_DIR}/writable-text")
file(COPY "${WORK_DIR}/good/Velbrin.map" DESTINATION "${WORK_DIR}/writable-text")
execute_process(
    COMMAND ${PYTHON} -c [[
import sys, pefile
pe = pefile.PE(sys.argv[1])
text = [s for s in pe.sections if s.Name.rstrip(b"\0") == b".text"]
if not text:
    sys.exit("no .text section in the good image: the mutant needs updating")
text[0].Characteristics |= pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]
pe.write(sys.argv[2])
]] "${WORK_DIR}/good/Velbrin.exe" "${WORK_DIR}/writable-text/Velbrin.exe"
    OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE written)
if(NOT written EQUAL 0)
    message(FATAL_ERROR "could not write the image with writable .text:\n${log}")
endif()
expect_caught(writable-text "no writable and executable section")

message("the checks caught every weak image")
