# shellcheck shell=bash
# Sourced by deps.sh, whose install must answer a signal at once.
#
# step runs a command in the background and waits for it: a trapped signal
# cuts wait short, where bash would run the trap only once a foreground
# command had ended (Wine's processes outlive SIGINT), and would drop the
# SIGINT altogether if that command ended normally as it came. Redirect the
# call to redirect the command, or set step_log for the call
# (step_log=FILE step ...) to append its output to FILE: a trap that runs
# during the wait then still writes where the script's own output goes.
# step_pid is the command's pid while it runs, for a trap that must end it.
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
