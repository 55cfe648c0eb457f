/* SPDX-License-Identifier: MIT */
// What a try keeps on the disk while it runs, so that it can be put back by whatever ends it (the
// waiting try, the service manager's timer, the boot, try-restore): the record of the try, the
// copy of the configuration from before it, what its rewrite wrote, and how the last try ended.
// All of it in a folder that only root may enter, each file replaced durably.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <string>

#include "vorn/unique_fd.h"

namespace vornsshctl {

inline constexpr char kTryFolder[] = "/var/lib/vornsshctl";
inline constexpr char kTryRecordName[] = "try";
inline constexpr char kSavedCopyName[] = "sshd_config.before";
// What the try's rewrite produced, for a revert that finds the file changed since.
inline constexpr char kTriedCopyName[] = "sshd_config.tried";
inline constexpr char kLastTryName[] = "last-try";

// Opens folder (a path of root's), making it (0700, whatever the umask) when create is set and it
// is missing. A folder that is not root's, that another user may write to, or a link in its place
// is refused, never repaired. An empty descriptor on failure, with the reason in problem (errno
// ENOENT when it is missing and not made).
vorn::UniqueFd OpenPrivateFolder(const char* folder, bool create, std::string& problem);

// The try's turn: one end or beginning of a try at a time (a flock on try.lock in the folder).
// A try that waits holds it only while it begins and ends.
class TryTurn {
public:
    // Waits up to wait for the turn; false with the reason in problem.
    bool Take(int folder, std::chrono::seconds wait, std::string& problem);
    void Release() { lock_.reset(); }

private:
    vorn::UniqueFd lock_;
};

// One try: what it tried, who started it, when it runs out and what it did so far.
struct TryRecord {
    std::string id;    // 16 hexadecimal digits
    std::string boot;  // the kernel's boot id when it began
    long long began = 0;
    long long deadline = 0;               // seconds since the epoch
    long long deadlineBootMs = 0;         // CLOCK_BOOTTIME milliseconds: the same deadline within this boot
    int seconds = 0;                      // as asked for
    long long loginUid = -1;              // the audit login uid of the one who started it; -1: none
    std::string terminal;                 // "pts/0"; "" without one
    pid_t waiterPid = 0;                  // the process that waits, and when it started (clock ticks
    unsigned long long waiterStart = 0;   // since boot), which tells it from a later one of its number
    bool daemonRan = false;               // the daemon was active when the try began
    unsigned long long restartTicks = 0;  // when the try restarted the daemon (0: not yet)
    long long restartTime = 0;            // the same, seconds since the epoch
    pid_t mainPid = 0;                    // the daemon's main process after that restart
    std::string timer;                    // the service manager's timer that reverts it ("" not yet)
    bool left = false;                    // its put-back failed: the copy stays
    std::string leftReason;
    std::array<std::string, 3> lists {};  // the tried lists, in the settings table's order; "" not tried
};

// How the last try ended, kept for status.
struct LastTry {
    std::string id;
    long long began = 0;
    long long ended = 0;
    std::string outcome;  // "confirmed", "put back", "left"
    std::string how;      // "not confirmed within 30 seconds", "interrupted", ...
    std::string by;       // who ended it: "the waiting try", "the service manager", ...
    std::string result;   // what the end said
    int serves = -1;      // after a put-back: 1 the daemon serves, 0 it does not, -1 not asked
    std::array<std::string, 3> lists {};
};

// The record in the folder: false with problem empty when there is none.
bool ReadTryRecord(int folder, TryRecord& record, std::string& problem);
bool WriteTryRecord(int folder, const TryRecord& record);
bool ReadLastTry(int folder, LastTry& last);
bool WriteLastTry(int folder, const LastTry& last);

// A file kept in the folder, replaced durably (root's, 0600).
bool KeepTryFile(int folder, const char* name, const std::string& bytes);
// A file the folder holds, read whole; only root's regular file counts. false with problem set
// (errno ENOENT when it is missing).
bool ReadTryFile(int folder, const char* name, std::string& bytes, std::string& problem);
// The record and every copy (the record first: without it, what stays is nobody's).
void RemoveTryFiles(int folder);

// The path of a file of the folder, for the messages.
std::string TryPath(const char* name);

// The kernel's boot id: a record of another boot belongs to a try that a restart ended.
std::string BootId();
// Now, as CLOCK_BOOTTIME milliseconds and as the clock ticks of /proc/PID/stat's start times.
long long BootMsNow();
unsigned long long BootTicksNow();
// Random hexadecimal digits for a try's id.
std::string NewTryId();

// Whether the process that waits for the record's try still runs.
bool WaiterRuns(const TryRecord& record);
// Whether the record is of a try that nothing ends any more, and why: its put-back failed, a
// restart of the machine ended it, or its revert is long overdue (the service manager never ran
// it). Such a copy is left to try-restore and try-discard.
bool IsLeftBehind(const TryRecord& record, std::string* reason = nullptr);
// The settings table's keyword and value of each tried list: "Ciphers X, MACs Y".
std::string TriedListsText(const TryRecord& record);
// A time of the epoch as the local clock shows it ("18:02:41"), and in full, and as UTC for JSON.
std::string ClockTime(long long seconds);
std::string FullTime(long long seconds);
std::string UtcTime(long long seconds);

}  // namespace vornsshctl
