# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Tells every interactive login while a change of the SSH daemon's settings waits for its
# confirmation ("vornsshctl conf set --try"): it goes back unless a new login confirms it.
case $- in
*i*)
    if [ -r /run/vornsshctl.notice ]; then
        cat /run/vornsshctl.notice
    fi
    ;;
esac
