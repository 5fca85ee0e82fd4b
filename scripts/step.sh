# shellcheck shell=bash
# Sourced by the bash scripts that must answer a signal at once.
#
# step runs a command in the background and waits for it: a trapped signal
# cuts wait short, where bash would run the trap only once a foreground
# command had ended (Wine's processes outlive SIGINT), and would drop the
# SIGINT altogether if that command ended normally as it came. Redirect the
# call to redirect the command, or set step_log for the call
# (step_log=FILE step ...) to append its output to FILE: a trap that runs
# during the wait then still writes where the script's own output goes.
# step_pid is the command's pid while it runs, and step_what what it is,
# for a trap that must end it (step_stop).
step_pid=
step_what=
step_log=
step() {
    if [ -n "$step_log" ]; then
        "$@" </dev/null >>"$step_log" 2>&1 &
    else
        "$@" &
    fi
    step_pid=$!
    local status=0
    wait "$step_pid" || status=$?
    step_pid=
    return "$status"
}

# step, with SIGINT and SIGQUIT back at their defaults in the command, as a
# foreground command has them (bash starts a background one with both
# ignored): a Ctrl-C from the terminal reaches the command itself.
step_fg() {
    step env --default-signal=INT,QUIT "$@"
}

# A progress line: on stderr, or at the end of the file that
# VELBRIN_PROGRESS names, where test.sh shows it as it comes (under CTest a
# test's stderr is CTest's, shown once the test has ended).
step_note() {
    if [ -n "${VELBRIN_PROGRESS:-}" ]; then
        printf '%s\n' "$*" >>"$VELBRIN_PROGRESS"
    else
        printf '%s\n' "$*" >&2
    fi
}

# step_long WHAT LOG COMMAND...: a long step, as step_fg runs it, its output
# in LOG; a line when it starts ("WHAT...") and one when it ends ("WHAT:
# done in N s"); when it fails, the end of LOG and its path.
step_long() {
    local what=$1 log=$2 started=$SECONDS status=0
    shift 2
    mkdir -p "$(dirname "$log")"
    step_note "$what..."
    step_what=$what
    : >"$log"
    step_log=$log step_fg "$@" || status=$?
    step_what=
    if [ "$status" -eq 0 ]; then
        step_note "$what: done in $((SECONDS - started)) s"
        return 0
    fi
    {
        echo "$what failed (exit status $status); the end of its log, $log:"
        tail -n 30 "$log" | sed 's/^/  /'
    } >&2
    return "$status"
}

# For a trap: passes signal SIG on to the step under way (a Ctrl-C from the
# terminal has reached it already; a signal to the script alone has not),
# then waits for it to end: at most LIMIT s (then TERM), or without limit
# when LIMIT is 0, for apt, which ends the package at hand and stops. A
# line says so when it takes more than a second. The line and the TERM
# come from a helper in a session of its own, which ends when the step has
# gone, or with its group: wait is the one way to see the step end, as a
# shell running a trap reaps no child until it waits.
step_stop() {
    local sig=$1 limit=${2:-0} text helper
    [ -n "$step_pid" ] || return 0
    kill -"$sig" "$step_pid" 2>/dev/null || true
    text="interrupted: waiting for ${step_what:-the step} to stop"
    [ "$limit" -eq 0 ] || text="interrupted: waiting up to $limit s for ${step_what:-the step} to stop"
    # shellcheck disable=SC2016  # the helper's own arguments
    setsid bash -c 'i=0
        while kill -0 "$3" 2>/dev/null; do
            sleep 0.2
            i=$((i + 1))
            [ "$i" -ne 5 ] || echo "$1" >&2
            [ "$2" -eq 0 ] || [ "$i" -ne $(($2 * 5)) ] || kill -TERM "$3" 2>/dev/null
        done' step_stop "$text" "$limit" "$step_pid" </dev/null &
    helper=$!
    wait "$step_pid" 2>/dev/null || true
    # Before its setsid the helper has no group yet.
    kill -KILL -- "-$helper" 2>/dev/null || kill -KILL "$helper" 2>/dev/null || true
    wait "$helper" 2>/dev/null || true
    step_pid=
}

# step_build PRESET [TARGET...]: configures and builds a preset (those
# targets, or all), one long step, its output in build/PRESET-build.log.
step_build() {
    local preset=$1
    shift
    # shellcheck disable=SC2016  # the inner shell's arguments
    step_long "building $preset" "build/$preset-build.log" bash -c \
        'cmake --preset "$1" && cmake --build --preset "$1" ${2:+--target} "${@:2}"' build "$preset" "$@"
}
