#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Guest program of the proof tests, run by the VBoxManage simulator as the VM's disk
# image. It counts steps of COUNTER_STEP_SECONDS each (default 0.5), keeping its step
# in the VM's state directory (which snapshots copy and restores put back), burns
# some CPU each step so that the wrapper measures CPU time, and writes the progress
# file into the shared folder. Once it has counted COUNTER_STEPS steps (default 10)
# it writes the completion file done.txt; with COUNTER_GATE set it goes on counting
# until that file appears in the shared folder too. Each boot appends
# "boot STEP VM-PROCESS-ID" to boots.txt in the shared folder (the host's side,
# which no snapshot touches), so a test can see from which step every start of the
# VM went on. COUNTER_SAY_AT=N and COUNTER_SAY=TEXT: TEXT (with printf's %b escapes,
# one line each) written after step N: to the VM's log through VBoxControl, or, for
# a line such as VBOXSIM:ABORT, to the stand-in as a request.
SHARED=$VBOXSIM_SHARED
STATE=${VBOXSIM_STATE:-.}
STEPS=${COUNTER_STEPS:-10}
# A line for the VM's log: VBoxControl writelog, as root, is how a guest's own lines
# reach VirtualBox's log (plain output reaches no log).
log() { VBoxControl --nologo writelog "$*"; }

put() {
    [ -n "$SHARED" ] || return 0
    printf '%s' "$2" > "$SHARED/$1.part" && mv "$SHARED/$1.part" "$SHARED/$1"
}

step=$(cat "$STATE/step" 2>/dev/null)
case $step in
    ''|*[!0-9]*) step=0 ;;
esac
[ -n "$SHARED" ] && echo "boot $step $PPID" >> "$SHARED/boots.txt"
log "counter: up at step $step of $STEPS"

while :; do
    if [ "$step" -ge "$STEPS" ]; then
        if [ -z "$COUNTER_GATE" ] || [ -e "$SHARED/$COUNTER_GATE" ]; then break; fi
    fi
    sleep "${COUNTER_STEP_SECONDS:-0.5}"
    i=0
    while [ "$i" -lt "${COUNTER_BURN:-20000}" ]; do i=$((i + 1)); done
    step=$((step + 1))
    echo "$step" > "$STATE/step.part" && mv "$STATE/step.part" "$STATE/step"
    if [ "$step" = "${COUNTER_SAY_AT:-}" ]; then
        printf '%b\n' "$COUNTER_SAY" | while IFS= read -r line; do
            case $line in
                VBOXSIM:*) echo "$line" ;;   # a request to the stand-in itself
                *) log "$line" ;;
            esac
        done
    fi
    put progress.txt "$(awk -v s="$step" -v n="$STEPS" 'BEGIN { f = s / n; if (f > 1) f = 1; printf "%.4f\n", f }')"
done

if [ ! -e "$SHARED/done.txt" ]; then
    put done.txt "0
0
counted to $step
"
    log "counter: done"
fi
while :; do sleep 1; done
