# Writes OUTPUT in sha256sum's format: one "<sum>  <name>" line for each of
# FILES (a ;-list), so `sha256sum -c` reads it too.
#   cmake -DOUTPUT=... -DFILES=... -P sha256sums.cmake
set(lines "")
foreach(file IN LISTS FILES)
    file(SHA256 ${file} sum)
    get_filename_component(name ${file} NAME)
    string(APPEND lines "${sum}  ${name}\n")
endforeach()
file(WRITE ${OUTPUT} "${lines}")
