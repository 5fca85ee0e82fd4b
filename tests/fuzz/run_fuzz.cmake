# Runs one fuzz target briefly over a fresh copy of its seeds, so the
# committed corpus never changes; crash inputs land in the work folder.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
file(GLOB seeds ${SEEDS}/*)
file(COPY ${seeds} DESTINATION ${WORK}/corpus)
execute_process(
    COMMAND ${FUZZER} ${WORK}/corpus -max_total_time=10 -runs=2000000 -max_len=4096
            -artifact_prefix=${WORK}/ -print_final_stats=1
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${result}); the input is in ${WORK}")
endif()
