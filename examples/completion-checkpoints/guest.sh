#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Guest program of the completion-and-checkpoints example, for the VBoxManage
# simulator. It works STEPS steps of STEP_SECONDS each, reports progress, and ends
# the job with the completion file. A real VM resumes from a snapshot or a saved
# state exactly where it was; the simulator starts this program again instead, so
# the program keeps its step on the VM's "disk" ($VBOXSIM_STATE), which snapshots
# keep, and goes on from there.
STEPS=${STEPS:-20}
STEP_SECONDS=${STEP_SECONDS:-1}
SHARED=$VBOXSIM_SHARED
STATE=$VBOXSIM_STATE
# A line for the VM's log: VBoxControl writelog, as root, is how a guest's own lines
# reach VirtualBox's log (plain output reaches no log).
log() { VBoxControl --nologo writelog "$*"; }

# Write a file of the shared folder whole: velmara may look at any moment.
put() { printf '%b' "$2" > "$SHARED/$1.tmp" && mv "$SHARED/$1.tmp" "$SHARED/$1"; }

step=$(cat "$STATE/step" 2>/dev/null)
case $step in ''|*[!0-9]*) step=0 ;; esac
log "checkpoint guest: starting at step $step of $STEPS (resumed=${VBOXSIM_RESUMED:-0})"

while [ "$step" -lt "$STEPS" ]; do
    sleep "$STEP_SECONDS"
    step=$((step + 1))
    echo "$step" > "$STATE/step.tmp" && mv "$STATE/step.tmp" "$STATE/step"
    put progress.txt "$(awk -v s="$step" -v n="$STEPS" 'BEGIN { printf "%.4f", s / n }')\n"
    log "checkpoint guest: step $step done"
done

put done.txt "0\n0\nAll $STEPS steps done.\n"
log "checkpoint guest: completion file written"
# Idle until velmara powers the VM off.
while :; do sleep 1; done
