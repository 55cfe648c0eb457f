// SPDX-License-Identifier: MIT
// start, stop, restart: the daemon's unit, under the library's rule that it runs while a
// client needs it. Each says in one line what it did; none restarts a daemon whose configuration
// the daemon refuses, nor stops the daemon the caller came in through, unless forced.
#include <algorithm>
#include <cstring>

#include "ctl_verbs.h"
#include "vorn/unit_states.h"
#include "vornssh_shared.h"
#include "vornsystemd.h"

namespace vornsshctl {
namespace {

// Carries out the start, stop and restart verbs in one common sequence. Each verb requires root,
// takes a snapshot of the unit and its clients with Look, and works out from it what the library's
// call will do. It then runs the guards which that outcome calls for, makes the call, and words
// its line from the snapshot and a second read of the unit. The library decides for itself, so the
// conditions computed here have to follow its rule, or guards and messages would describe
// something that did not happen.
constexpr size_t kUnitNameSize = 256;

// What the library decides on: the unit's state and the registered clients of the table.
struct Before {
    DaemonUnit unit;
    std::vector<std::string> clients;  // the registered keys that need the daemon, in the table's order
    bool registry = false;             // the reference file exists
};

// Takes the snapshot before anything changes, as the verbs later compare it with the unit's new
// state.
Before Look() {
    const Unlogged quiet;  // the library's call asks again, and logs what it meets
    Before before {ReadDaemonUnit(false), {}, false};
    std::vector<Client> registered;
    // ReadClients is asked only when the file exists; without the file no client is found, and
    // clients stays empty.
    before.registry = VLIBCFileExist(vornssh::kReferenceFile) && ReadClients(registered);
    // Looping over the table and not over the registered clients fixes the order, leaves out keys
    // that do not need the daemon, and lists a key once even if it is registered twice.
    for (const char* key : vornssh::kDaemonClients) {
        if (std::any_of(registered.begin(), registered.end(), [key](const Client& c) { return c.key == key; }))
            before.clients.emplace_back(key);
    }
    return before;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
    return text;
}

// For a list with at least one key: one gives "a is registered", two give "a, b are registered".
// The callers reach it only after finding clients non-empty.
std::string Registered(const std::vector<std::string>& clients) {
    return Joined(clients) + (clients.size() == 1 ? " is registered" : " are registered");
}

// False for a unit without sockets; one active socket is enough.
bool Listening(const DaemonUnit& unit) {
    return std::any_of(unit.sockets.begin(), unit.sockets.end(),
                       [](const SocketStatus& s) { return s.state == VORNCSYSTEMD_STATE_ACTIVE; });
}

std::string Sockets(const DaemonUnit& unit) {
    std::vector<std::string> names;
    names.reserve(unit.sockets.size());
    for (const SocketStatus& socket : unit.sockets) names.push_back(Printable(socket.unit));
    return Joined(names);
}

// The daemon's own check of its configuration before a start or restart; false after the
// daemon's words and the failure line, unless --force.
bool DaemonAccepts(const Invocation& invocation, const std::string& unit, const char* doing, int& status) {
    // With --force the check is not even run, so no words of the daemon appear.
    if (invocation.Has("--force")) return true;
    const DaemonCheck check = RunDaemonCheck();
    // Without the daemon's program there is nothing to ask; the unit's start says what it says.
    if (!check.ran || check.accepted) return true;
    ShowDaemonWords(check.output);
    // status is set only on the way to returning false; the caller returns it at once.
    status = Failure(invocation, std::string("sshd -t refuses ") + vornssh::kSshdConfig + ", so " + Printable(unit) +
                                     " was left as it is (--force " + doing + " it anyway)");
    return false;
}

// Belongs right after the failed library call, since the reason is looked up as the library's last
// failure. The general text serves when that lookup yields none.
int DaemonFailure(const Invocation& invocation) {
    const std::string reason = DaemonFailureReason();
    if (!reason.empty()) return Failure(invocation, reason);
    return Failure(invocation,
                   "the service manager did not answer or refused (the reason is in the system log: "
                   "journalctl -t " +
                       std::string(kProgram) + ", or run with --verbose)");
}

std::string MainProcess(unsigned int pid) { return "main process " + std::to_string(pid); }

}  // namespace

// Fills the unit in stages and returns at the first one that makes the rest pointless, so later
// fields keep their defaults. The verbs here pass full as false, as they use neither the unit
// file's state nor the start time.
DaemonUnit ReadDaemonUnit(bool full) {
    const LogOnlyToSystemLog quiet;  // no answer is an answer to show
    DaemonUnit unit;
    char name[kUnitNameSize] = {};
    unit.found = VORNCSystemdRealUnitGet(vornssh::kDaemonUnit, name, sizeof name);
    // Later questions use the name found here; if the lookup fails, the configured name remains,
    // so messages still have a unit to name.
    unit.name = unit.found >= 0 ? name : vornssh::kDaemonUnit;
    if (unit.found < 0) {
        unit.why = DaemonFailureReason();
        return unit;
    }
    unit.state = VORNCSystemdActiveStatusGet(unit.name.c_str());
    // Asked directly after the status query, before another call to the library can come between
    // the failure and its reason.
    if (unit.state == VORNCSYSTEMD_STATE_NO_ANSWER) unit.why = DaemonFailureReason();
    if (unit.state == VORNCSYSTEMD_STATE_NO_ANSWER || unit.state == VORNCSYSTEMD_STATE_NOT_FOUND) return unit;
    (void)VORNCSystemdMainPidGet(unit.name.c_str(), &unit.mainPid);
    char sockets[4096];
    // The names lie one after another in the buffer, each ended by a NUL. With "a.socket" and
    // "b.socket" the count is 2 and the pointer moves on by 8 + 1 to reach the second. A negative
    // count skips the loop, so the unfilled buffer is never read.
    const int count = VORNCSystemdTriggeringSocketsGet(unit.name.c_str(), sockets, sizeof sockets);
    const char* socket = sockets;
    for (int i = 0; i < count; ++i, socket += std::strlen(socket) + 1) {
        unit.sockets.push_back({socket, VORNCSystemdActiveStatusGet(socket)});
    }
    if (!full) return unit;
    char fileState[64] = {};
    if (VORNCSystemdUnitFileStateGet(unit.name.c_str(), fileState, sizeof fileState) == 0) unit.fileState = fileState;
    (void)VORNCSystemdActiveSinceGet(unit.name.c_str(), &unit.since, &unit.sinceMicroseconds);
    return unit;
}

std::string DaemonFailureReason() {
    const LogOnlyToSystemLog quiet;  // what the questions below meet is not the command's failure
    char detail[512] = {};
    // What detail holds depends on the returned value: the bus address for NO_BUS, the job's
    // result for JOB. Only JOB goes on past the switch; an unlisted value gives "", which leaves
    // the wording to the caller.
    switch (VORNCSystemdLastFailureGet(detail, sizeof detail)) {
    case VORNCSYSTEMD_FAILURE_NO_BUS: return "no system bus answers at \"" + Printable(detail) + "\"";
    case VORNCSYSTEMD_FAILURE_NO_MANAGER: return "the system bus has no service manager (systemd) on it";
    case VORNCSYSTEMD_FAILURE_JOB: break;
    default: return "";
    }
    // As systemctl tells it: the job's result, the service's own verdict and where to read more.
    const std::string job = Printable(detail);
    char real[kUnitNameSize] = {};
    const std::string unit =
        VORNCSystemdRealUnitGet(vornssh::kDaemonUnit, real, sizeof real) >= 0 ? real : vornssh::kDaemonUnit;
    char id[kUnitNameSize] = {};
    char result[64] = {};
    // Without the unit's own result the message still gives the job's result, under the name found
    // above instead of id.
    if (VORNCSystemdUnitResultGet(unit.c_str(), id, sizeof id, result, sizeof result) < 0) {
        return "the job for " + Printable(unit) + " ended with result \"" + job + "\"; see \"journalctl -u " +
               Printable(unit) + "\"";
    }
    return "the job for " + Printable(id) + " ended with result \"" + job + "\", the unit's result is \"" +
           Printable(result) + "\"; see \"journalctl -u " + Printable(id) + "\"";
}

std::string DaemonStateName(int state) { return vorn::UnitStateText(state); }

int RunStart(const Invocation& invocation) {
    int status = kExitOk;
    if (!RunsAsRoot(invocation, status)) return status;
    const Before before = Look();
    // Start on an active daemon is a restart, which changes the check's wording, the failure
    // branch and the final line.
    const bool running = before.unit.state == VORNCSYSTEMD_STATE_ACTIVE;
    // A start that would run the daemon, or a state unknown, is checked first.
    const bool starts = running || !before.clients.empty() || before.unit.state == VORNCSYSTEMD_STATE_NO_ANSWER;
    if (starts && !DaemonAccepts(invocation, before.unit.name, running ? "restarts" : "starts", status)) return status;
    ClearPlatformError();
    if (VORNServiceSSHSSHDStart() < 0) {
        // A missing registry explains the failure only when the daemon was not running; otherwise
        // the library's reason is reported.
        if (!before.registry && !running) {
            return Failure(invocation, std::string("nothing started: ") + vornssh::kReferenceFile +
                                           " does not exist, so no client is registered");
        }
        return DaemonFailure(invocation);
    }
    // Read again because the main process is a new one after the call.
    const DaemonUnit after = ReadDaemonUnit(false);
    const std::string unit = Printable(after.name);
    if (running) {
        Said("restarted " + unit + " (" + MainProcess(after.mainPid) + ", before " + MainProcess(before.unit.mainPid) +
             ")");
    } else if (before.clients.empty()) {
        // Takes three entries of the table by index, so a change in the length of kDaemonClients
        // has to be carried over to this line.
        Said("nothing started: no client is registered (" + std::string(vornssh::kDaemonClients[0]) + ", " +
             vornssh::kDaemonClients[1] + " or " + vornssh::kDaemonClients[2] + ")");
    } else {
        Said("started and enabled " + unit + " (" + MainProcess(after.mainPid) + "): " + Registered(before.clients));
    }
    return kExitOk;
}

int RunStop(const Invocation& invocation) {
    int status = kExitOk;
    if (!RunsAsRoot(invocation, status)) return status;
    const Before before = Look();
    const DaemonUnit& unit = before.unit;
    const int state = unit.state;
    // An active socket counts as running, because the next connection would start the daemon
    // through it.
    const bool runs = state == VORNCSYSTEMD_STATE_ACTIVE || Listening(unit);
    // Registered clients turn a stop of an active daemon into a restart, and leave an inactive one
    // alone.
    const bool restarts = !before.clients.empty() && state == VORNCSYSTEMD_STATE_ACTIVE;
    const bool keeps = !before.clients.empty() && state == VORNCSYSTEMD_STATE_INACTIVE;
    // True for an active daemon or a listening socket without clients, and for states such as
    // failed even with clients. An inactive unit with no listening socket has nothing to stop, and
    // an unanswered state is not counted as a stop.
    const bool stops =
        state != VORNCSYSTEMD_STATE_NO_ANSWER && (runs || state != VORNCSYSTEMD_STATE_INACTIVE) && !restarts && !keeps;
    if (restarts && !DaemonAccepts(invocation, unit.name, "restarts", status)) return status;
    // The session is looked at only for a real stop; a restart or an untouched unit keeps the way
    // in open.
    if (stops && !invocation.Has("--force") && CallerInSshSession()) {
        return Failure(invocation, "stopping " + Printable(unit.name) +
                                       " would leave no way to log in over SSH again, and this session came in "
                                       "through it; --force stops it anyway");
    }
    ClearPlatformError();
    if (VORNServiceSSHSSHDStop() < 0) return DaemonFailure(invocation);
    const DaemonUnit after = ReadDaemonUnit(false);
    const std::string name = Printable(after.name);
    if (restarts) {
        Said(name + " kept running (restarted, " + MainProcess(after.mainPid) + "): " + Registered(before.clients));
    } else if (!runs && state == VORNCSYSTEMD_STATE_INACTIVE) {
        // Tested before keeps, whose message promises a start by socket: an inactive unit with
        // clients but no listening socket ends here.
        Said(name + " does not run; nothing was stopped");
    } else if (keeps) {
        Said(name + " left as it is (inactive; " + Sockets(unit) +
             " starts it at the next connection): " + Registered(before.clients));
    } else {
        const std::string was = state == VORNCSYSTEMD_STATE_ACTIVE || state == VORNCSYSTEMD_STATE_INACTIVE
                                    ? ""
                                    : " (it was " + DaemonStateName(state) + ")";
        // The sockets come from the snapshot taken before the stop. Clients can be registered here
        // if the state was neither active nor inactive, hence the conditional ending.
        Said("stopped and disabled " + name + (unit.sockets.empty() ? "" : " and " + Sockets(unit)) + was +
             (before.clients.empty() ? ": no client is registered" : ""));
    }
    return kExitOk;
}

int RunRestart(const Invocation& invocation) {
    int status = kExitOk;
    if (!RunsAsRoot(invocation, status)) return status;
    const Before before = Look();
    const bool running = before.unit.state == VORNCSYSTEMD_STATE_ACTIVE;
    // A daemon known not to run is not checked, as the call then restarts nothing.
    if ((running || before.unit.state == VORNCSYSTEMD_STATE_NO_ANSWER) &&
        !DaemonAccepts(invocation, before.unit.name, "restarts", status)) {
        return status;
    }
    ClearPlatformError();
    if (VORNServiceSSHSSHDRestart() < 0) return DaemonFailure(invocation);
    const DaemonUnit after = ReadDaemonUnit(false);
    // The state after the call decides the message, so a unit that was not running is reported as
    // such and the verb still succeeds.
    if (after.state == VORNCSYSTEMD_STATE_ACTIVE) {
        Said("restarted " + Printable(after.name) + " (" + MainProcess(after.mainPid) + ")");
    } else {
        Said(Printable(after.name) + " does not run (" + DaemonStateName(after.state) + "); nothing was restarted");
    }
    return kExitOk;
}

}  // namespace vornsshctl
