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

// The clients that need the daemon; any other key in the reference file does not count.
constexpr const char* const kClientKeys[] = {"sftpd", "shell", "rsync", nullptr};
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
        VORN_LOG_ERR("Failed to get [%s][0x%04X %s:%d]", kReferenceFile, VLIBC_LAST_ERROR);
        return Clients::Unknown;
    }
    for (const char* const* key = kClientKeys; *key != nullptr; ++key) {
        if (VLIBCGetLookDict(snapshot.get(), *key) >= 0) return Clients::Some;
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

// The unit the daemon runs as, and its state: "sshd.service", or where the manager knows no
// unit by that name, the one unit whose file declares it as an alias. On Debian that name is a
// link that enabling "ssh.service" makes and disabling it (the last stop) removes; enabling the
// real unit makes the link again.
struct DaemonUnit {
    char name[kUnitNameSize];
    int state;
};

DaemonUnit FindDaemonUnit(int (*stateOf)(const char*)) {
    DaemonUnit unit{};
    (void)std::snprintf(unit.name, sizeof unit.name, "%s", kDaemonUnit);
    unit.state = stateOf(unit.name);
    if (unit.state != VORNCSYSTEMD_STATE_NOT_FOUND) return unit;
    char real[kUnitNameSize] = {};
    if (VORNCSystemdAliasUnitGet(kDaemonUnit, real, sizeof real) != 1) return unit;
    std::memcpy(unit.name, real, sizeof real);
    unit.state = stateOf(unit.name);
    return unit;
}

// The daemon control's own lock, id 0x400002: exclusive, retried for up to 5 seconds.
constexpr int kControlLock = VLIBC_LOCK_WORD(0x400002, VLIBC_LOCK_EX | VLIBC_LOCK_NB);
constexpr int kControlLockWait = 5;

// Daemon control calls take turns, across processes and threads. A job queued in mode
// "replace" cancels the job another caller waits for, which then fails although the daemon
// does restart; and a state read made while another caller's restart runs sees "activating"
// or "deactivating", on which a stop stops and disables the daemon although clients remain.
class ControlTurn : public HeldCoreLock {
public:
    ControlTurn() : HeldCoreLock(kControlLock, kControlLockWait) {
        if (!Held()) VORN_LOG_ERR("Lock failed. [0x%04X %s:%d]", VLIBC_LAST_ERROR);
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

SSH_EXPORT int VORNServiceSSHSSHDStart(void) noexcept {
    const ControlTurn turn;
    if (!turn.Held()) return -1;
    const DaemonUnit unit = FindDaemonUnit(VORNCSystemdActiveStatusGet);
    // A running daemon picks up new settings; whether it should run at all is not asked here.
    if (unit.state == kActive) return ZeroOrMinusOne(VORNCSystemdRestart(unit.name));
    if (!VLIBCFileExist(kReferenceFile)) {
        VORN_LOG_ERR("File does not exist [%s]", kReferenceFile);
        return -1;
    }
    switch (RegisteredClients()) {
    case Clients::Unknown: return -1;
    case Clients::None: return 0;
    case Clients::Some: break;
    }
    // A unit that did not start is not enabled.
    if (!VORNCSystemdStart(unit.name)) return -1;
    return ZeroOrMinusOne(VORNCSystemdEnable(unit.name));
}

SSH_EXPORT int VORNServiceSSHSSHDStop(void) noexcept {
    const ControlTurn turn;
    if (!turn.Held()) return -1;
    // An administrator's own restart, reload or stop may be under way: it is waited for, and
    // what to do is decided on the state it leaves. Stopping a passing unit would cancel the
    // administrator's job, and stop and disable a daemon that clients still need.
    const DaemonUnit unit = FindDaemonUnit(VORNCSystemdSettledStatusGet);
    const int state = unit.state;
    if (Passing(state)) {
        VORN_LOG_ERR("%s is still %s after the state read's deadline; left as it is.", unit.name,
                     vorn::UnitStateText(state));
        return -1;
    }
    TriggeringSockets sockets{};
    // A unit that is not there, or a manager that did not answer, has no sockets to ask for.
    const bool known = state != VORNCSYSTEMD_STATE_NOT_FOUND && state != VORNCSYSTEMD_STATE_NO_ANSWER;
    if (known && !ReadTriggeringSockets(unit.name, &sockets)) return -1;
    if (state == kInactive && !sockets.anyListening) return 0;
    if (VLIBCFileExist(kReferenceFile)) {
        switch (RegisteredClients()) {
        case Clients::Unknown: return -1;
        case Clients::Some:
            // A client still needs a running daemon; one in any other state is stopped. The
            // sockets stay as they are: an inactive daemon behind a listening one has nothing
            // to restart, the next connection starts it with the settings of that moment.
            if (state == kActive) return ZeroOrMinusOne(VORNCSystemdRestart(unit.name));
            if (state == kInactive) return 0;
            if (!VORNCSystemdStop(unit.name)) return -1;
            return ZeroOrMinusOne(VORNCSystemdDisable(unit.name));
        case Clients::None: break;
        }
    }
    return StopEverything(unit.name, sockets);
}

SSH_EXPORT int VORNServiceSSHSSHDRestart(void) noexcept {
    const ControlTurn turn;
    if (!turn.Held()) return -1;
    return ZeroOrMinusOne(VORNCSystemdTryRestart(kDaemonUnit));
}
