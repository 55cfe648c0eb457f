// SPDX-License-Identifier: MIT
// Signalling the daemon processes of a registered client.
#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>
#include <charconv>

#include "ssh_private.h"
#include "vornssh.h"

namespace vornssh {
namespace {

struct SignalScan {
    int signo;
    int procIsOurs = -1;  // whether /proc numbers processes as the caller does; -1: not asked yet
    bool failed = false;  // a matched process could not be signalled (logged)
};

// /proc may belong to another PID namespace than the caller's (a caller in a namespace of its
// own that kept the outer /proc): its numbers then name other processes for kill(2).
bool ProcIsOurs(SignalScan& scan, int procFolder) {
    if (scan.procIsOurs < 0) {
        char self[32] = {};
        const ssize_t length = readlinkat(procFolder, "self", self, sizeof self - 1);
        pid_t pid = 0;
        scan.procIsOurs = length > 0 && std::from_chars(self, self + length, pid).ec == std::errc {} && pid == getpid();
    }
    return scan.procIsOurs == 1;
}

// The signal goes through the process's /proc folder, so it reaches the process whose title
// was checked. Kernels before 5.1 lack the call (ENOSYS), and some seccomp profiles refuse it
// (EPERM); kill(2) is then the fallback, where its number means the same process. A process
// that may not be signalled by either (no CAP_KILL for another user's session) fails the call:
// its session lives on.
void SignalClientProcess(void* context, const ClientProcess& process) {
    auto& scan = *static_cast<SignalScan*>(context);
    if (syscall(SYS_pidfd_send_signal, process.folder, scan.signo, nullptr, 0) == 0) return;
    int error = errno;
    if (error == ESRCH) return;   // it ended meanwhile
    if (error == EINVAL) return;  // a process the caller's namespace cannot see
    if ((error == ENOSYS || error == EPERM) && ProcIsOurs(scan, process.procFolder)) {
        if (kill(process.pid, scan.signo) == 0) return;
        error = errno;
        if (error == ESRCH) return;
    }
    VORN_LOG_ERR("Failed to signal [/proc/%d]. %s", process.pid, vorn::ErrorText(error).c_str());
    scan.failed = true;
}

int SignalSSHDProcesses(const char* key, int signo) {
    SignalScan scan {signo};
    switch (ScanProcessesOfClient(key, SignalClientProcess, &scan)) {
    case ClientScan::Done: return scan.failed ? -1 : 0;
    case ClientScan::NotRegistered:
    case ClientScan::Unreadable:
        // Wording fixed by the library's contract.
        VORN_LOG_ERR("Failed to get key value [%s]. [0x%04X %s:%d]", Shown(key), VORNSSH_LAST_ERROR);
        return -1;
    case ClientScan::MatchesEveryDaemon:
        VORN_LOG_ERR("Value of [%s] matches every daemon process; nothing signalled.", key);
        return -1;
    case ClientScan::NoProcessTable:
    case ClientScan::OwnNamespaceUnknown:
    case ClientScan::ProcessesHidden: break;
    }
    return -1;
}

}  // namespace
}  // namespace vornssh

VORNSSH_EXPORT int VORNServiceSSHKillByKey(const char* key) noexcept {
    return vornssh::SignalSSHDProcesses(key, SIGKILL);
}

VORNSSH_EXPORT int VORNServiceSSHReloadByKey(const char* key) noexcept {
    return vornssh::SignalSSHDProcesses(key, SIGHUP);
}
