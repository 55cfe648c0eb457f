// SPDX-License-Identifier: MIT
// The process scan, side by side with what a user would run instead (pgrep -f, pkill -9 -f)
// and with its floor: a bare readdir of /proc that opens, reads and closes every cmdline.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_sections.h"
#include "bench_util.h"
#include "fake_sshd.h"
#include "sandbox.h"
#include "vornssh.h"

namespace vornbench {
namespace {

using vorntest::FakeSshd;

// No title started here holds this value, so a scan for it goes through the whole process table
// and signals nothing, and can be repeated on the same processes.
constexpr char kNoMatch[] = "nomatch-value";
// pgrep's equivalent of the library's test: a daemon title that holds the value.
const std::string kPattern = std::string("^sshd(-session)?:.*") + kNoMatch;

// Opens relative to the directory's own descriptor, so "/proc" is not resolved again for each
// process. The titles are read but not compared.
void FloorScan() {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    const int folder = dirfd(proc);
    char path[sizeof(dirent::d_name) + 16];
    char title[1024];
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "%s/cmdline", entry->d_name);
        const int cmdline = openat(folder, path, O_RDONLY | O_CLOEXEC);
        // A process may end between readdir and openat; its entry is then skipped.
        if (cmdline < 0) continue;
        if (read(cmdline, title, sizeof title - 1) < 0) title[0] = '\0';
        close(cmdline);
    }
    closedir(proc);
}

// Tops `sessions` up to `count` and numbers each title by its index. Handed 1,000 sessions and a
// count of 10,000, it starts 9,000 more, from other1000 to other9999.
std::vector<std::unique_ptr<FakeSshd>> StartSessions(size_t count, const std::string& user,
                                                     std::vector<std::unique_ptr<FakeSshd>> sessions = {}) {
    while (sessions.size() < count) {
        sessions.push_back(std::make_unique<FakeSshd>("sshd: " + user + std::to_string(sessions.size()) + "@pts/0"));
    }
    return sessions;
}

}  // namespace

void MeasureScan(int rounds) {
    vorntest::ResetLibraryFiles();
    // Both keys used below are registered up front: "nomatch" leads to a value in no title,
    // "batch" to the text that the 100 sessions' titles hold.
    vorntest::WriteFile("/usr/vorn/etc/sshd.reference", std::string("nomatch=\"") + kNoMatch + "\"\nbatch=\"batch\"\n");

    std::vector<std::unique_ptr<FakeSshd>> others;
    long memory[2] = {-1, -1};
    for (const size_t processes : {1000u, 10000u}) {
        others = StartSessions(processes, "other", std::move(others));
        const auto pgrep = [] { RunQuietly({"pgrep", "-f", kPattern}); };
        const std::vector<Candidate> scans = {
            {.name = "KillByKey, no match", .run = [] { VORNServiceSSHKillByKey("nomatch"); }, .calls = 5},
            {.name = "readdir floor", .run = FloorScan, .calls = 5},
            {.name = "pgrep -f", .run = pgrep, .calls = 5},
        };
        const auto seconds = RunRounds(scans, rounds);
        const std::string at = ", " + std::to_string(processes) + " processes";
        // The two numbers are indexes into `scans`, so reordering that list changes what is
        // compared.
        Report("scan" + at + ", vs floor", scans, seconds, 0, 1, {Goal::AtMost, 1.05});
        Report("scan" + at + ", vs pgrep -f", scans, seconds, 0, 2, {Goal::AtMost, 0.15});
        memory[processes == 1000 ? 0 : 1] =
            ProbeMemory("memory: KillByKey" + at, 256, [] { VORNServiceSSHKillByKey("nomatch"); });
        if (processes == 10000) {
            ProbeMemory("memory: ReloadByKey" + at, 256, [] { VORNServiceSSHReloadByKey("nomatch"); });
        }
    }
    if (memory[0] >= 0 && memory[1] >= 0) {
        Note("the scan's memory is flat in the processes: " + std::to_string(memory[0]) + " KiB at 1,000, " +
             std::to_string(memory[1]) + " KiB at 10,000");
    }
    // Emptied before the next start: the assignment alone would build the 1,000 new sessions while
    // the 10,000 old ones were still held.
    others.clear();

    // 100 matching sessions signalled, with 1,000 others in the table.
    others = StartSessions(1000, "other");
    std::vector<std::unique_ptr<FakeSshd>> batch;
    // A kill uses up its sessions, so each candidate gets a new hundred as its prepare step.
    // Clearing first keeps the old and new hundreds from existing together, which would put 200
    // matching titles in the table.
    const auto fresh = [&batch] {
        batch.clear();
        batch = StartSessions(100, "batch");
    };
    const auto pkill = [] { RunQuietly({"pkill", "-9", "-f", "^sshd(-session)?:.*batch"}); };
    const std::vector<Candidate> kills = {
        {.name = "KillByKey, 100 match", .run = [] { VORNServiceSSHKillByKey("batch"); }, .prepare = fresh},
        {.name = "pkill -9 -f", .run = pkill, .prepare = fresh},
    };
    const auto seconds = RunRounds(kills, rounds);
    Report("100 kills among 1,100 processes, vs pkill -9 -f", kills, seconds, 0, 1, {Goal::AtMost, 1.0});
    batch.clear();
    others.clear();
    NoteLogLines("scan");
}

}  // namespace vornbench
