#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Guest program of the networked example, for the VBoxManage simulator. A real guest
# would serve its web application on port 8080 here (the simulator forwards the
# job's port to it); this one only says so. It works STEPS steps of STEP_SECONDS each,
# reports progress, writes one trickle message and one intermediate result early on
# (velmara looks for those every ten seconds), and ends with the completion file.
STEPS=${STEPS:-12}
STEP_SECONDS=${STEP_SECONDS:-1}
SHARED=$VBOXSIM_SHARED
# A line for the VM's log: VBoxControl writelog, as root, is how a guest's own lines
# reach VirtualBox's log (plain output reaches no log).
log() { VBoxControl --nologo writelog "$*"; }

put() { printf '%b' "$2" > "$SHARED/$1.tmp" && mv "$SHARED/$1.tmp" "$SHARED/$1"; }

log "networked guest: web application listening on guest port 8080"
step=0
while [ "$step" -lt "$STEPS" ]; do
    sleep "$STEP_SECONDS"
    step=$((step + 1))
    put progress.txt "$(awk -v s="$step" -v n="$STEPS" 'BEGIN { printf "%.4f", s / n }')\n"
    if [ "$step" -eq 2 ]; then
        put status_trickle.xml "<networked_status><step>$step</step></networked_status>\n"
        put partial_result.dat "first half of the result\n"
        log "networked guest: trickle and intermediate result written"
    fi
done
put done.txt "0\n0\nThe networked job is done.\n"
log "networked guest: completion file written"
while :; do sleep 1; done
