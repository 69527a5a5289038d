#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# A minimal guest program for the VBoxManage simulator, which runs it as the VM's
# disk image: ten steps of work with progress, then the completion file.
cd "$VBOXSIM_SHARED" || exit 1
step=0
while [ "$step" -lt 10 ]; do
    sleep 1
    step=$((step + 1))
    VBoxControl --nologo writelog "working: step $step of 10"   # a line of the VM's log
    awk -v s="$step" 'BEGIN { print s / 10 }' > progress.tmp
    mv progress.tmp progress.txt              # whole files only
done
printf '0\n0\nThe minimal job is done.\n' > done.tmp
mv done.tmp done.txt
# Idle: velmara powers the VM off and removes it once it has seen done.txt.
while :; do sleep 1; done
