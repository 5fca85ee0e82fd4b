# velbrin_write_sha256sums(OUTPUT FILE...): writes OUTPUT in sha256sum's
# format, one "<sum>  <name>" line for each FILE. The lines end in CRLF, so
# Notepad on Windows shows them as lines; sha256sum -c reads them as well.
function(velbrin_write_sha256sums output)
    set(lines "")
    foreach(file IN LISTS ARGN)
        file(SHA256 "${file}" sum)
        get_filename_component(name "${file}" NAME)
        string(APPEND lines "${sum}  ${name}\r\n")
    endforeach()
    file(WRITE "${output}" "${lines}")
endfunction()
