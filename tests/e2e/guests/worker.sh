#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Guest program of the end-to-end tests, run by the VBoxManage simulator as the VM's
# disk image. Every behaviour comes from GUEST_* variables of the environment that
# reaches the VM; all are optional. It keeps its step in the VM's state directory,
# so a saved or restored VM goes on from where its snapshot was.
#   GUEST_STEPS (5), GUEST_STEP_SECONDS (1)   how long it works
#   GUEST_BURN                 busy-loop rounds per step, for CPU time the wrapper can see
#   GUEST_PROGRESS_FILE        progress file in the shared folder, rewritten every step
#   GUEST_TRICKLE_AT, GUEST_TRICKLE_FILE, GUEST_TRICKLE_TEXT    a trickle file at that step
#   GUEST_UPLOAD_AT, GUEST_UPLOAD_FILE                          an upload file at that step
#   GUEST_TEMP_EXIT_AT, GUEST_TEMP_EXIT_FILE, GUEST_TEMP_EXIT_TEXT    a temporary-exit file
#   GUEST_SAY_AT, GUEST_SAY     a request to the stand-in (VBOXSIM:ABORT, VBOXSIM:POWEROFF ...)
#   GUEST_COMPLETION_FILE, GUEST_COMPLETION_TEXT   written after the last step
#   GUEST_FLOPPY_GREP          a text looked up in the floppy image, result to floppy_seen.txt
SHARED=$VBOXSIM_SHARED
STATE=${VBOXSIM_STATE:-.}
STEPS=${GUEST_STEPS:-5}
# A line for the VM's log: VBoxControl writelog, as root, is how a guest's own lines
# reach VirtualBox's log (plain output reaches no log).
log() { VBoxControl --nologo writelog "$*"; }

# Files appear under their final names only when complete.
put() {
    [ -n "$SHARED" ] || return 0
    printf '%s' "$2" > "$SHARED/$1.part" && mv "$SHARED/$1.part" "$SHARED/$1"
}

step=$(cat "$STATE/step" 2>/dev/null)
case $step in
    ''|*[!0-9]*) step=0 ;;
esac
log "e2e guest: up, resumed=${VBOXSIM_RESUMED:-0}, step $step of $STEPS"

if [ -n "$GUEST_FLOPPY_GREP" ] && [ -n "$VBOXSIM_FLOPPY" ]; then
    # The wrapper writes the floppy once it has seen the VM online: look for a while.
    tries=0
    while [ "$tries" -lt 20 ]; do
        seen=$(tr -c '[:print:]' '\n' < "$VBOXSIM_FLOPPY" | grep -- "$GUEST_FLOPPY_GREP")
        [ -n "$seen" ] && break
        tries=$((tries + 1))
        sleep 0.5
    done
    put floppy_seen.txt "$seen"
fi

while [ "$step" -lt "$STEPS" ]; do
    sleep "${GUEST_STEP_SECONDS:-1}"
    i=0
    while [ "$i" -lt "${GUEST_BURN:-0}" ]; do i=$((i + 1)); done
    step=$((step + 1))
    echo "$step" > "$STATE/step.part" && mv "$STATE/step.part" "$STATE/step"
    if [ -n "$GUEST_PROGRESS_FILE" ]; then
        put "$GUEST_PROGRESS_FILE" "$(awk -v s="$step" -v n="$STEPS" 'BEGIN { printf "%.4f\n", s / n }')"
    fi
    [ "$step" = "${GUEST_TRICKLE_AT:-}" ] && put "$GUEST_TRICKLE_FILE" "$GUEST_TRICKLE_TEXT"
    [ "$step" = "${GUEST_UPLOAD_AT:-}" ] && put "$GUEST_UPLOAD_FILE" "uploaded by the guest at step $step"
    [ "$step" = "${GUEST_TEMP_EXIT_AT:-}" ] && put "$GUEST_TEMP_EXIT_FILE" "$GUEST_TEMP_EXIT_TEXT"
    # A VBOXSIM: request is for the VirtualBox stand-in itself, on the plain output.
    [ "$step" = "${GUEST_SAY_AT:-}" ] && echo "$GUEST_SAY"
    log "e2e guest: step $step"
done

if [ -n "$GUEST_COMPLETION_FILE" ] && [ ! -e "$SHARED/$GUEST_COMPLETION_FILE" ]; then
    put "$GUEST_COMPLETION_FILE" "$GUEST_COMPLETION_TEXT"
    log "e2e guest: completion file written"
fi
# Idle as a finished guest does, until velmara powers the VM off (a program that
# ends would leave its VM running idle as well).
while :; do sleep 1; done
