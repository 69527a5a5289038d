#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Guest program of the hostile-input test: plants in the shared folder what a
# misbehaving guest could. Under the job's file names it puts symbolic links to
# PLANT_TARGET and PLANT_DONE_TARGET (host files outside the slot), a folder, a FIFO
# with an endless writer and a trickle file of PLANT_BIG_MB megabytes; once the file
# PLANT_GATE appears in the shared folder it replaces the linked completion file by
# a real one whose message line is PLANT_BIG_MB megabytes long, and idles.
S=$VBOXSIM_SHARED
# A line for the VM's log: VBoxControl writelog, as root, is how a guest's own lines
# reach VirtualBox's log (plain output reaches no log).
log() { VBoxControl --nologo writelog "$*"; }
ln -s "$PLANT_TARGET" "$S/trickle.txt"
ln -s "$PLANT_TARGET" "$S/upload.dat"
ln -s "$PLANT_DONE_TARGET" "$S/done.txt"
mkdir "$S/temp_exit.txt"
mkfifo "$S/progress.txt"
yes 0.5 > "$S/progress.txt" 2>/dev/null &
head -c $((${PLANT_BIG_MB:-16} * 1048576)) /dev/zero | tr '\0' 'x' > "$S/big_trickle.txt.part"
mv "$S/big_trickle.txt.part" "$S/big_trickle.txt"
log "planter: planted"
while [ ! -e "$S/${PLANT_GATE:-go}" ]; do sleep 0.2; done
rm -f "$S/done.txt"
{
    echo 0
    echo 0
    head -c $((${PLANT_BIG_MB:-16} * 1048576)) /dev/zero | tr '\0' 'y'
    echo
} > "$S/done.txt.part"
mv "$S/done.txt.part" "$S/done.txt"
log "planter: done"
while :; do sleep 1; done
