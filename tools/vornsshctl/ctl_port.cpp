// SPDX-License-Identifier: MIT
// port, port set N: the listening port setting, which the daemon does not read: the line says
// which port the daemon listens on.
#include <algorithm>

#include "ctl_verbs.h"
#include "vornssh_shared.h"

namespace vornsshctl {

// The client whose sessions end when the port changes.
constexpr char kShellClient[] = "shell";

bool PortChangeSparesOwnSession(const Invocation& invocation, std::vector<Session>& ended, int& status) {
    ended.clear();
    switch (FindSessions(kShellClient, ended)) {
    case SessionScan::Found:
    case SessionScan::NotRegistered:
    case SessionScan::SignalsNothing: break;
    case SessionScan::Unreadable: status = LibraryFailure(invocation, vornssh::kReferenceFile); return false;
    case SessionScan::NoProcessTable: status = Failure(invocation, kNoProcessTable); return false;
    }
    return SparesOwnSession(invocation, ended, "changing the port (it ends the shell client's sessions)", status);
}

std::string PortChangeText(int port, size_t ended) {
    std::string text = "stored " + std::to_string(port) + " as ssh_port in " + vornssh::kSettingsFile;
    if (ended > 0) text += "; ended " + SessionCount(ended) + " of " + kShellClient;
    const Effective daemon = ReadEffective(SSH_CONF {});
    if (!daemon.known) return text + "; the daemon's own port is unknown: " + daemon.reason;
    if (std::find(daemon.ports.begin(), daemon.ports.end(), port) != daemon.ports.end()) {
        return text + "; the daemon listens on it";
    }
    return text + "; the daemon still listens on " + EffectivePorts(daemon) +
           " (neither vornsshctl nor the library writes the port into " + vornssh::kSshdConfig + ")";
}

int RunPort(const Invocation& invocation) {
    int stored = 0;
    if (invocation.arguments.empty()) {
        if (VORNServiceSSHPortGet(&stored) < 0) return LibraryFailure(invocation, vornssh::kSettingsFile);
        Print(std::to_string(stored) + "\n");
        return kExitOk;
    }
    // "set N": the verb's count checked the words.
    int status = kExitOk;
    int port = 0;
    if (!ParseDecimal(invocation.arguments[1], port)) {
        return UsageError(invocation, "\"" + Printable(invocation.arguments[1]) + "\" is not a port number");
    }
    if (!PortIsInRange(invocation, port, status) || !RunsAsRoot(invocation, status)) return status;
    if (VORNServiceSSHPortGet(&stored) < 0) return LibraryFailure(invocation, vornssh::kSettingsFile);
    if (stored == port) {
        Said("ssh_port is " + std::to_string(port) + " already; nothing changed");
        return kExitOk;
    }
    std::vector<Session> ended;
    if (!PortChangeSparesOwnSession(invocation, ended, status)) return status;
    ClearPlatformError();
    if (VORNServiceSSHPortSet(port) < 0) return LibraryFailure(invocation, vornssh::kSettingsFile);
    Said(PortChangeText(port, ended.size()));
    return kExitOk;
}

}  // namespace vornsshctl
