// SPDX-License-Identifier: MIT
// The proof of a new login: the confirming process's ancestors, up to the session process that the
// daemon's main process forked. OpenSSH 9.2 forks and re-executes itself for each connection
// ("sshd: root [priv]"), 9.8 and later execute sshd-session ("sshd-session: root [priv]"); either
// way that process is a child of the listener, which the service manager knows as MainPID.
#include "try_proof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ctl_verbs.h"
#include "vorn/fileio.h"
#include "vornssh_shared.h"
#include "vornsystemd.h"

namespace vornsshctl {
namespace {

// Deeper than any real chain of a session's processes; a longer one is not followed.
constexpr int kMaxAncestors = 64;

// The names of the daemon's programs as the kernel shows them: the listener and its sessions.
bool IsDaemonProgram(const std::string& comm) { return comm == "sshd" || comm == "sshd-session"; }

// Whether pid or one of its ancestors is a process of the daemon.
bool DescendsFromDaemon(pid_t pid) {
    for (int depth = 0; depth < kMaxAncestors && pid > 1; ++depth) {
        ProcessStat stat;
        if (!ReadProcessStat(pid, stat)) return false;
        if (IsDaemonProgram(stat.comm)) return true;
        pid = stat.ppid;
    }
    return false;
}

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "HOST";
    return Printable(name);
}

}  // namespace

bool ReadProcessStat(pid_t pid, ProcessStat& stat) {
    const vorn::UniqueFd fd(open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd || !vorn::ReadAll(fd.get(), text)) return false;
    // "PID (COMM) STATE PPID ...": the name may hold blanks and parentheses, so the fields begin
    // after the last ')'.
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    stat.comm = text.substr(open + 1, close - open - 1);
    const char* at = text.c_str() + close + 1;
    // Fields 3 (state) to 22 (starttime): PPID is the 4th, the session the 6th, the terminal the
    // 7th, the start time the 22nd.
    for (int field = 3; field <= 22; ++field) {
        while (*at == ' ') ++at;
        if (*at == '\0') return false;
        char* end = nullptr;
        if (field == 4) stat.ppid = static_cast<pid_t>(std::strtol(at, &end, 10));
        if (field == 6) stat.session = static_cast<pid_t>(std::strtol(at, &end, 10));
        if (field == 7) stat.tty = std::strtoull(at, &end, 10);
        if (field == 22) stat.start = std::strtoull(at, &end, 10);
        while (*at != ' ' && *at != '\0') ++at;
    }
    return true;
}

std::string NewLoginHint() { return "confirm from a new login: ssh " + HostName() + " " + kProgram + " confirm"; }

std::string NewLoginRefusal(pid_t pid, const TryRecord& record) {
    const std::string restart = " at " + ClockTime(record.restartTime);
    if (record.restartTicks == 0) return "the try has not restarted the daemon yet; " + NewLoginHint();
    // The unit behind the daemon's name, as the daemon control finds it; what the questions meet,
    // the refusal says.
    const DaemonUnit daemon = ReadDaemonUnit(false);
    const std::string& unit = daemon.name;
    const unsigned int main = daemon.mainPid;
    if (main == 0) return Printable(unit) + " has no main process that could serve a new login; " + NewLoginHint();
    if (pid <= 0) return "the confirming process is not visible here (another PID namespace); " + NewLoginHint();
    // The oldest daemon process seen on the way up, for a login that is not the restarted daemon's.
    unsigned long long sessionStart = 0;
    bool sawDaemon = false;
    for (int depth = 0; depth < kMaxAncestors && pid > 1; ++depth) {
        ProcessStat stat;
        if (!ReadProcessStat(pid, stat)) break;
        if (static_cast<unsigned int>(stat.ppid) == main) {
            // The session process: the daemon's main process forked it, and only a login that
            // began after the restart counts.
            if (stat.start >= record.restartTicks) return "";
            return "this login began before the restart" + restart + "; " + NewLoginHint();
        }
        if (IsDaemonProgram(stat.comm)) {
            sawDaemon = true;
            sessionStart = stat.start;
        }
        pid = stat.ppid;
    }
    if (!sawDaemon) return "this process runs in no SSH session; " + NewLoginHint();
    if (sessionStart < record.restartTicks)
        return "this login began before the restart" + restart + "; " + NewLoginHint();
    return "this login is not served by " + Printable(unit) + "'s main process " + std::to_string(main) + "; " +
           NewLoginHint();
}

bool InSshSession() {
    if (DescendsFromDaemon(getpid())) return true;
    // A process moved out of its session's tree still reads the terminal of that session: where
    // standard input is this process's controlling terminal, its session's leader is asked too.
    ProcessStat self;
    struct stat input {};
    return ReadProcessStat(getpid(), self) && self.tty != 0 && fstat(STDIN_FILENO, &input) == 0 &&
           S_ISCHR(input.st_mode) && static_cast<unsigned long long>(input.st_rdev) == self.tty && self.session > 0 &&
           DescendsFromDaemon(self.session);
}

}  // namespace vornsshctl
