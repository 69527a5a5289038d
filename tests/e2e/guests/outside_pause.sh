#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Guest program of the end-to-end tests: its VM is paused by another program
# (a volunteer's VBoxManage controlvm pause, run here from a session of its own so
# that the pause, which stops the guest's process group, does not stop it), then
# it idles.
sleep 2
setsid VBoxManage -q controlvm "$VBOXSIM_VM_NAME" pause >/dev/null 2>&1 </dev/null &
while true; do sleep 1; done
