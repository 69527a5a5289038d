#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The demo's guest: the VBoxManage simulator runs this file when it is the VM's disk
# image (vm_image.vdi). It works STEPS steps of STEP_SECONDS each, keeps its step in
# the VM's state directory so that a saved or restored VM goes on from there, reports
# progress and one trickle through the shared folder, writes the completion file at
# the end and then idles until the wrapper powers the VM off.
STEPS=${STEPS:-25}
STEP_SECONDS=${STEP_SECONDS:-1}
TRICKLE_STEP=${TRICKLE_STEP:-8}
SHARED=$VBOXSIM_SHARED
STATE=${VBOXSIM_STATE:-.}
# A line for the VM's log: VBoxControl writelog, as root, is how a guest's own lines
# reach VirtualBox's log (plain output reaches no log).
log() { VBoxControl --nologo writelog "$*"; }

if [ -z "$SHARED" ] || [ ! -d "$SHARED" ]; then
    log "demo guest: no shared folder, nothing to do"
    while :; do sleep 1; done
fi

# Files appear under their final names only when complete: the wrapper may look at
# any moment.
put() {
    printf '%s\n' "$2" > "$SHARED/$1.part" && mv "$SHARED/$1.part" "$SHARED/$1"
}

step=$(cat "$STATE/step" 2>/dev/null)
case $step in
    ''|*[!0-9]*) step=0 ;;
esac
log "demo guest: up (resumed=${VBOXSIM_RESUMED:-0}), at step $step of $STEPS"

while [ "$step" -lt "$STEPS" ]; do
    sleep "$STEP_SECONDS"
    step=$((step + 1))
    echo "$step" > "$STATE/step.part" && mv "$STATE/step.part" "$STATE/step"
    put progress.txt "$(awk -v s="$step" -v n="$STEPS" 'BEGIN { printf "%.4f\n", s / n }')"
    if [ "$step" -eq "$TRICKLE_STEP" ]; then
        put demo_trickle.xml "<demo_result><step>$step</step><of>$STEPS</of></demo_result>"
        log "demo guest: trickle written at step $step"
    fi
    log "demo guest: step $step done"
done

if [ ! -e "$SHARED/completion.txt" ]; then
    put completion.txt "$(printf '0\n0\nThe demo job is done.')"
    log "demo guest: completion file written"
fi
# A guest that ends powers the VM off; the wrapper is to do that after completion.
while :; do sleep 1; done
