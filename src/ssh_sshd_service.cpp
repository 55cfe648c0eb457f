// SPDX-License-Identifier: MIT
// Starting, stopping and restarting the daemon's unit; it runs while a client needs it.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ssh_private.h"
#include "vorn/unit_states.h"
#include "vornssh.h"
#include "vornsystemd.h"

namespace {

using namespace vornssh;

constexpr int kSnapshotSize = 16;
constexpr int kActive = 1;
constexpr int kInactive = 0;

enum class Clients { Unknown, None, Some };

// Whether a client of the table is registered, from a snapshot of the reference file.
Clients RegisteredClients() {
    SzHashPtr snapshot(VLIBCSzHashAlloc(kSnapshotSize));
    if (!snapshot) return Clients::Unknown;
    const int loaded =
        CallWithOwnedAddress(snapshot, [](SzHash** map) { return VLIBCFileGetPair(kReferenceFile, map); });
    if (loaded < 0) {
        // Wording fixed by the library's contract.
        VORN_LOG_ERR("Failed to get [%s][0x%04X %s:%d]", kReferenceFile, VORNSSH_LAST_ERROR);
        return Clients::Unknown;
    }
    for (const char* key : kDaemonClients) {
        if (VLIBCGetLookDict(snapshot.get(), key) >= 0) return Clients::Some;
    }
    return Clients::None;
}

int ZeroOrMinusOne(bool done) { return done ? 0 : -1; }

bool Passing(int state) {
    return state == VORNCSYSTEMD_STATE_RELOADING || state == VORNCSYSTEMD_STATE_ACTIVATING ||
           state == VORNCSYSTEMD_STATE_DEACTIVATING || state == VORNCSYSTEMD_STATE_REFRESHING;
}

// Unit names are at most 255 characters.
constexpr size_t kUnitNameSize = 256;

// The unit the daemon runs as, found once per call from the unit files, never by asking the
// manager for a name that has no file: "sshd.service", or on Debian, where that name is a link
// that enabling "ssh.service" makes and disabling it (the last stop) removes, the one unit whose
// file declares it as an alias.
struct DaemonUnit {
    char name[kUnitNameSize];
    bool linkMissing;  // found through the declaration: enabling the unit makes the name again
};

// False when the manager did not answer (the wrapper logged it): nothing is decided then.
bool FindDaemonUnit(DaemonUnit* unit) {
    const int found = VORNCSystemdRealUnitGet(kDaemonUnit, unit->name, sizeof unit->name);
    unit->linkMissing = found == VORNCSYSTEMD_REAL_UNIT_DECLARED;
    return found >= 0;
}

// What the manager says of the unit after a start, restart or enable: its state and its main
// process must agree, and after a start with a running daemon. A reload in which names change
// can leave the unit "inactive" while its daemon runs on (systemd 257 merging a stand-in of the
// alias), and every later decision on that state would be wrong: it fails the call.
// when says after what ("after its start"), for the log line.
bool ManagerAgrees(const char* unit, const char* when, bool mustRun) {
    const int state = VORNCSystemdActiveStatusGet(unit);
    unsigned int pid = 0;
    if (state == VORNCSYSTEMD_STATE_NO_ANSWER || VORNCSystemdMainPidGet(unit, &pid) < 0) return false;
    const bool down = state == kInactive || state == VORNCSYSTEMD_STATE_FAILED;
    if (state == kActive ? pid != 0 : !mustRun && !(down && pid != 0)) return true;
    VORN_LOG_ERR(
        "%s is %s with main process %u%s; %s", unit, vorn::UnitStateText(state), pid, when,
        pid == 0 ? "the daemon does not run." : "the manager's state is not the daemon's, nothing is decided on it.");
    return false;
}
bool DaemonRuns(const char* unit, const char* when) { return ManagerAgrees(unit, when, true); }

// Enabling a unit found through its alias makes the name's link, and the reload that follows
// merges whatever unit the manager holds under the name into it. Debian 13's sshd-keygen.service
// orders itself before "sshd.service", so the manager holds a stand-in ("dead") by that name,
// and its state may replace that of a daemon already running. So such a unit is enabled first,
// while it does not run, and then started; one that does not start is disabled again.
int EnableAndStart(const char* unit) {
    if (!VORNCSystemdEnable(unit)) return -1;
    if (ManagerAgrees(unit, " after its enable", false) && VORNCSystemdStart(unit) &&
        DaemonRuns(unit, " after its start"))
        return 0;
    (void)VORNCSystemdDisable(unit);
    return -1;
}

// Daemon control calls take turns, across processes and threads. A job queued in mode
// "replace" cancels the job another caller waits for, which then fails although the daemon
// does restart; and a state read made while another caller's restart runs sees "activating"
// or "deactivating", on which a stop stops and disables the daemon although clients remain.
class ControlTurn : public HeldCoreLock {
public:
    ControlTurn() : HeldCoreLock(kControlLock, kLockWait) {
        if (!Held()) VORN_LOG_ERR("Lock failed. [0x%04X %s:%d]", VORNSSH_LAST_ERROR);
    }
};

// The sockets that start the daemon's unit (its "TriggeredBy"; on Debian 13 "ssh.socket"), and
// whether one listens: a connection to it would start the daemon, so it counts as running.
constexpr size_t kSocketNamesSize = 4096;
// As many as the shortest names fill the room with.
constexpr size_t kMostSockets = kSocketNamesSize / sizeof "a.socket";
struct TriggeringSockets {
    char names[kSocketNamesSize];  // each ended by a NUL, one after another
    int count;
    bool listening[kMostSockets];
    bool anyListening;
};

// The sockets of the unit; false when the manager did not answer.
bool ReadTriggeringSockets(const char* unit, TriggeringSockets* sockets) {
    sockets->count = VORNCSystemdTriggeringSocketsGet(unit, sockets->names, sizeof sockets->names);
    if (sockets->count < 0) return false;
    sockets->count = std::min(sockets->count, static_cast<int>(kMostSockets));
    const char* name = sockets->names;
    for (int i = 0; i < sockets->count; ++i, name += std::strlen(name) + 1) {
        const int state = VORNCSystemdActiveStatusGet(name);
        if (state == VORNCSYSTEMD_STATE_NO_ANSWER) return false;
        sockets->listening[i] = state == kActive;
        sockets->anyListening = sockets->anyListening || sockets->listening[i];
    }
    return true;
}

// No client is left: the listening sockets stop first, so that no connection starts the daemon
// again meanwhile, then the daemon; then the daemon and every socket that starts it are
// disabled, so that none listens again at the next boot. A unit that did not stop stays enabled.
int StopEverything(const char* unit, const TriggeringSockets& sockets) {
    const char* name = sockets.names;
    for (int i = 0; i < sockets.count; ++i, name += std::strlen(name) + 1) {
        if (sockets.listening[i] && !VORNCSystemdStop(name)) return -1;
    }
    if (!VORNCSystemdStop(unit)) return -1;
    bool disabled = VORNCSystemdDisable(unit);
    name = sockets.names;
    for (int i = 0; i < sockets.count; ++i, name += std::strlen(name) + 1)
        disabled = VORNCSystemdDisable(name) && disabled;
    return ZeroOrMinusOne(disabled);
}

}  // namespace

VORNSSH_EXPORT int VORNServiceSSHSSHDStart(void) noexcept {
    const ControlTurn turn;
    if (!turn.Held()) return -1;
    DaemonUnit unit {};
    if (!FindDaemonUnit(&unit)) return -1;
    const int state = VORNCSystemdActiveStatusGet(unit.name);
    // No answer is no state: the manager's silence starts, restarts and enables nothing.
    if (state == VORNCSYSTEMD_STATE_NO_ANSWER) return -1;
    // A running daemon picks up new settings; whether it should run at all is not asked here.
    if (state == kActive)
        return ZeroOrMinusOne(VORNCSystemdRestart(unit.name) && DaemonRuns(unit.name, " after its restart"));
    if (!VLIBCFileExist(kReferenceFile)) {
        VORN_LOG_ERR("File does not exist [%s]", kReferenceFile);
        return -1;
    }
    switch (RegisteredClients()) {
    case Clients::Unknown: return -1;
    case Clients::None: return 0;
    case Clients::Some: break;
    }
    if (unit.linkMissing) return EnableAndStart(unit.name);
    // A unit that did not start is not enabled.
    if (!VORNCSystemdStart(unit.name) || !DaemonRuns(unit.name, " after its start")) return -1;
    return ZeroOrMinusOne(VORNCSystemdEnable(unit.name) && DaemonRuns(unit.name, " after its enable"));
}

VORNSSH_EXPORT int VORNServiceSSHSSHDStop(void) noexcept {
    const ControlTurn turn;
    if (!turn.Held()) return -1;
    DaemonUnit unit {};
    if (!FindDaemonUnit(&unit)) return -1;
    // An administrator's own restart, reload or stop may be under way: it is waited for, and
    // what to do is decided on the state it leaves. Stopping a passing unit would cancel the
    // administrator's job, and stop and disable a daemon that clients still need.
    const int state = VORNCSystemdSettledStatusGet(unit.name);
    // No answer is no state: "another state" would stop and disable a daemon that clients need.
    if (state == VORNCSYSTEMD_STATE_NO_ANSWER) return -1;
    if (Passing(state)) {
        VORN_LOG_ERR("%s is still %s after the state read's deadline; left as it is.", unit.name,
                     vorn::UnitStateText(state));
        return -1;
    }
    TriggeringSockets sockets {};
    // A unit that is not there has no sockets to ask for.
    const bool known = state != VORNCSYSTEMD_STATE_NOT_FOUND;
    if (known && !ReadTriggeringSockets(unit.name, &sockets)) return -1;
    if (state == kInactive && !sockets.anyListening) return ZeroOrMinusOne(ManagerAgrees(unit.name, "", false));
    if (VLIBCFileExist(kReferenceFile)) {
        switch (RegisteredClients()) {
        case Clients::Unknown: return -1;
        case Clients::Some:
            // A client still needs a running daemon; one in any other state is stopped. The
            // sockets stay as they are: an inactive daemon behind a listening one has nothing
            // to restart, the next connection starts it with the settings of that moment.
            if (state == kActive) {
                return ZeroOrMinusOne(VORNCSystemdRestart(unit.name) && DaemonRuns(unit.name, " after its restart"));
            }
            if (state == kInactive) return 0;
            if (!VORNCSystemdStop(unit.name)) return -1;
            return ZeroOrMinusOne(VORNCSystemdDisable(unit.name));
        case Clients::None: break;
        }
    }
    return StopEverything(unit.name, sockets);
}

VORNSSH_EXPORT int VORNServiceSSHSSHDRestart(void) noexcept {
    const ControlTurn turn;
    if (!turn.Held()) return -1;
    DaemonUnit unit {};
    if (!FindDaemonUnit(&unit)) return -1;
    if (!VORNCSystemdTryRestart(unit.name)) return -1;
    return ZeroOrMinusOne(ManagerAgrees(unit.name, " after its restart", false));
}
