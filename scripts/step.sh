# shellcheck shell=bash
# Sourced by bash scripts that must answer a signal at once.
#
# step runs a command in the background and waits for it: a trapped signal
# cuts wait short, where bash would run the trap only once a foreground
# command had ended (Wine's processes outlive SIGINT), and would drop the
# SIGINT altogether if that command ended normally as it came. Redirect the
# call to redirect the command. step_pid is the command's pid while it runs,
# for a trap that must end it.
step_pid=
step() {
    "$@" &
    step_pid=$!
    local status=0
    wait "$step_pid" || status=$?
    step_pid=
    return "$status"
}
