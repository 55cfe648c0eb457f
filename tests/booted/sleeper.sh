# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# A boot that waits to be interrupted (interrupted.sh's run, by bed.sh: bed_boot).
bed_boot
echo "bed: waiting to be interrupted"
sleep 600
