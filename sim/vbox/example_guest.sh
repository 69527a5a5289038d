#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Example guest program for the VBoxManage simulator: use this file (or a copy) as
# the job's disk image. It works STEPS steps of STEP_SECONDS each, keeps its step in
# the guest state directory (so a saved, restored or restarted VM goes on from
# there), reports progress into the shared folder, writes the completion file at the
# end, and then idles until the VM is powered off.
STEPS=${STEPS:-20}
STEP_SECONDS=${STEP_SECONDS:-1}
PROGRESS_FILE=progress.txt
COMPLETION_FILE=completion.txt
# A line for the VM's log: VBoxControl writelog, as root, is how a guest's own lines
# reach VirtualBox's log (plain output reaches no log).
log() { VBoxControl --nologo writelog "$*"; }

step=$(cat "$VBOXSIM_STATE/step" 2>/dev/null || echo 0)
log "guest up: resumed=$VBOXSIM_RESUMED step=$step of $STEPS"
log "shared folder: ${VBOXSIM_SHARED:-none}, floppy: ${VBOXSIM_FLOPPY:-none}"

while [ "$step" -lt "$STEPS" ]; do
    sleep "$STEP_SECONDS"
    step=$((step + 1))
    echo "$step" > "$VBOXSIM_STATE/step.tmp" && mv "$VBOXSIM_STATE/step.tmp" "$VBOXSIM_STATE/step"
    if [ -n "$VBOXSIM_SHARED" ]; then
        echo "$step $STEPS" | awk '{ printf "%.4f\n", $1 / $2 }' > "$VBOXSIM_SHARED/$PROGRESS_FILE"
    fi
    log "step $step done"
done

if [ -n "$VBOXSIM_SHARED" ] && [ ! -e "$VBOXSIM_SHARED/$COMPLETION_FILE" ]; then
    printf '0\n0\nThe example job is done.\n' > "$VBOXSIM_SHARED/$COMPLETION_FILE.tmp"
    mv "$VBOXSIM_SHARED/$COMPLETION_FILE.tmp" "$VBOXSIM_SHARED/$COMPLETION_FILE"
    log "completion file written"
fi
# Idle like a finished guest: ending the script would power the VM off.
while :; do sleep 1; done
