/* SPDX-License-Identifier: MIT */
// What proves that a confirmation comes from a new login through the restarted daemon, and
// whether a terminal belongs to an SSH session.
#pragma once

#include <sys/types.h>

#include <string>

#include "try_state.h"

namespace vornsshctl {

// A process as /proc/PID/stat shows it.
struct ProcessStat {
    pid_t ppid = 0;
    pid_t session = 0;             // the id of its session
    unsigned long long tty = 0;    // the device number of its controlling terminal (0: none)
    unsigned long long start = 0;  // clock ticks since boot
    std::string comm;
};
bool ReadProcessStat(pid_t pid, ProcessStat& stat);

// Why a confirmation from process pid does not count for the record's try, in one line that says
// what to do instead; empty when it counts. It counts only when pid runs in an SSH session whose
// session process was forked by the daemon's current main process after the try's restart:
// neither a session that began before it, nor a process in no SSH session.
std::string NewLoginRefusal(pid_t pid, const TryRecord& record);

// What to do instead: "confirm from a new login: ssh HOST vornsshctl confirm".
std::string NewLoginHint();

// Whether this process, or the session of the terminal on its standard input, descends from the
// SSH daemon: an Enter typed there proves no new login.
bool InSshSession();

}  // namespace vornsshctl
