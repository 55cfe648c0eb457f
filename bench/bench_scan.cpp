// The process scan, side by side with what a user would run instead (pgrep -f, pkill -9 -f)
// and with its floor: a bare readdir of /proc that opens, reads and closes every cmdline.
// Run as root: build/<dir>/bench/vornssh_bench_scan [rounds].
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "fake_sshd.h"
#include "log_capture.h"
#include "sandbox.h"
#include "vornssh.h"

namespace {

using vornbench::Candidate;
using vornbench::Goal;
using vorntest::FakeSshd;

constexpr char kNoMatch[] = "nomatch-value";
// pgrep's equivalent of the library's test: a daemon title that holds the value.
const std::string kPattern = std::string("^sshd(-session)?:.*") + kNoMatch;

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
        if (cmdline < 0) continue;
        if (read(cmdline, title, sizeof title - 1) < 0) title[0] = '\0';
        close(cmdline);
    }
    closedir(proc);
}

std::vector<std::unique_ptr<FakeSshd>> StartSessions(size_t count, const std::string& user,
                                                      std::vector<std::unique_ptr<FakeSshd>> sessions = {}) {
    while (sessions.size() < count) {
        sessions.push_back(std::make_unique<FakeSshd>("sshd: " + user + std::to_string(sessions.size()) + "@pts/0"));
    }
    return sessions;
}

}  // namespace

int main(int argc, char** argv) {
    if (!vorntest::EnterSandbox()) return 1;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    vorntest::WriteFile("/usr/vorn/etc/sshd.reference", std::string("nomatch=\"") + kNoMatch + "\"\nbatch=\"batch\"\n");
    bool allMet = true;

    std::vector<std::unique_ptr<FakeSshd>> others;
    long memory[2] = {};
    for (const size_t processes : {1000u, 10000u}) {
        others = StartSessions(processes, "other", std::move(others));
        const std::vector<Candidate> scans = {
            {"KillByKey, no match", [] { VORNServiceSSHKillByKey("nomatch"); }, 5, {}},
            {"readdir floor", FloorScan, 5, {}},
            {"pgrep -f", [] { vornbench::RunQuietly({"pgrep", "-f", kPattern}); }, 5, {}},
        };
        const auto seconds = vornbench::RunRounds(scans, rounds);
        const std::string at = " (" + std::to_string(processes) + " processes)";
        allMet &= vornbench::Report("scan vs floor" + at, scans, seconds, 0, 1, {Goal::AtMost, 1.05});
        allMet &= vornbench::Report("scan vs pgrep -f" + at, scans, seconds, 0, 2, {Goal::AtMost, 0.15});
        memory[processes == 1000 ? 0 : 1] =
            vornbench::PeakMemoryAddedKiB([] { VORNServiceSSHKillByKey("nomatch"); });
        vornbench::ReportMemory("scan memory" + at, memory[processes == 1000 ? 0 : 1], 256);
    }
    std::printf("%-44s %ld KiB at 1,000 processes, %ld KiB at 10,000\n", "scan memory, flat in the processes", memory[0],
                memory[1]);
    others.clear();

    // 100 matching sessions signalled, with 1,000 others in the table.
    others = StartSessions(1000, "other");
    std::vector<std::unique_ptr<FakeSshd>> batch;
    const auto fresh = [&batch] {
        batch.clear();
        batch = StartSessions(100, "batch");
    };
    const std::vector<Candidate> kills = {
        {"KillByKey, 100 match", [] { VORNServiceSSHKillByKey("batch"); }, 1, fresh},
        {"pkill -9 -f", [] { vornbench::RunQuietly({"pkill", "-9", "-f", "^sshd(-session)?:.*batch"}); }, 1, fresh},
    };
    const auto seconds = vornbench::RunRounds(kills, rounds);
    allMet &= vornbench::Report("100 kills vs pkill -9 -f (1,100 processes)", kills, seconds, 0, 1, {Goal::AtMost, 1.0});
    batch.clear();
    others.clear();
    vorntest::TakeLogLines();
    return allMet ? 0 : 1;
}
