// SPDX-License-Identifier: MIT
// kill, reload: signal 9 or 1 to every daemon process of a client; never, unasked, to the
// caller's own session.
#include "ctl_verbs.h"
#include "vornssh_shared.h"

namespace vornsshctl {

bool SparesOwnSession(const Invocation& invocation, const std::vector<Session>& sessions, const std::string& what,
                      int& status) {
    if (invocation.Has("--force")) return true;
    for (const Session& session : sessions) {
        if (!IsOwnSession(session.pid)) continue;
        status = Failure(invocation, what + " would end your own session (process " + std::to_string(session.pid) +
                                         ", \"" + Printable(session.title) + "\"); --force does it anyway");
        return false;
    }
    return true;
}

bool ScanForChange(const Invocation& invocation, const std::string& key, std::vector<Session>& sessions, int& status,
                   bool signalsNothingDoes) {
    switch (FindSessions(key, sessions)) {
    case SessionScan::Found: return true;
    case SessionScan::NotRegistered: status = Failure(invocation, NotRegistered(key)); return false;
    case SessionScan::SignalsNothing:
        if (signalsNothingDoes) return true;
        status = Failure(invocation, "the value of \"" + Printable(key) +
                                         "\" matches every daemon process, so a kill or reload of it signals nothing");
        return false;
    case SessionScan::Unreadable: status = LibraryFailure(invocation, vornssh::kReferenceFile); return false;
    case SessionScan::NoProcessTable: break;
    }
    status = Failure(invocation, kNoProcessTable);
    return false;
}

std::string SessionCount(size_t count) { return std::to_string(count) + (count == 1 ? " session" : " sessions"); }

namespace {

int Signal(const Invocation& invocation, int (*call)(const char*), const char* signal) {
    int status = kExitOk;
    const std::string& key = invocation.arguments[0];
    if (!RunsAsRoot(invocation, status)) return status;
    std::vector<Session> sessions;
    if (!ScanForChange(invocation, key, sessions, status)) return status;
    if (!SparesOwnSession(invocation, sessions, std::string("sending ") + signal, status)) return status;
    ClearPlatformError();
    if (call(key.c_str()) < 0) {
        return Failure(invocation, "not every session of \"" + Printable(key) +
                                       "\" could be signalled (the reason is in the system log: journalctl -t " +
                                       kProgram + ")");
    }
    Said(sessions.empty()
             ? Printable(key) + " has no session; nothing was signalled"
             : std::string("sent ") + signal + " to " + SessionCount(sessions.size()) + " of " + Printable(key));
    return kExitOk;
}

}  // namespace

int RunKill(const Invocation& invocation) { return Signal(invocation, VORNServiceSSHKillByKey, "signal 9"); }
int RunReload(const Invocation& invocation) {
    return Signal(invocation, VORNServiceSSHReloadByKey, "signal 1 (hang-up)");
}

}  // namespace vornsshctl
