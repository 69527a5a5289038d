#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Guest program of the fixed-duration example, for the VBoxManage simulator (which
# runs it as the VM's disk image). It waits for velmara's text on the floppy, reads
# the user and host from it, then computes until velmara powers the VM off at the
# end of the job's duration. A real guest would read /dev/fd0 instead of
# $VBOXSIM_FLOPPY.
F=${VBOXSIM_FLOPPY:-/dev/fd0}
HOST_TO_GUEST_CTRL=28670   # 1 while a text from velmara waits in bytes 0..14334
# A line for the VM's log: VBoxControl writelog, as root, is how a guest's own lines
# reach VirtualBox's log (plain output reaches no log).
log() { VBoxControl --nologo writelog "$*"; }

byte() { dd if="$F" bs=1 skip="$1" count=1 2>/dev/null | od -An -tu1 | tr -d ' '; }

# velmara writes the floppy a moment after the VM has come up.
waited=0
until [ "$(byte $HOST_TO_GUEST_CTRL)" = 1 ]; do
    sleep 0.2
    waited=$((waited + 1))
    if [ "$waited" -ge 300 ]; then log "fixed-duration guest: no text on the floppy"; break; fi
done
payload=$(dd if="$F" bs=14335 count=1 2>/dev/null | tr -d '\000')
# Acknowledge: the text has been read.
printf '\000' | dd of="$F" bs=1 seek=$HOST_TO_GUEST_CTRL count=1 conv=notrunc 2>/dev/null

user=$(printf '%s\n' "$payload" | sed -n 's/^GAVRA_USERNAME=//p')
host=$(printf '%s\n' "$payload" | sed -n 's/^GAVRA_HOSTID=//p')
# The authenticator (GAVRA_AUTHENTICATOR) is the user's secret: never log it.
log "fixed-duration guest: working for user $user on host $host"

seconds=0
while :; do
    sleep 1
    seconds=$((seconds + 1))
    log "fixed-duration guest: computing, $seconds s"
done
