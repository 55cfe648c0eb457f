// Starting, stopping and restarting the daemon's unit; it runs while a client needs it.
#include "ssh_private.h"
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
    const int loaded = CallWithOwnedAddress(snapshot, [](SzHash** map) { return VLIBCFileGetPair(kReferenceFile, map); });
    if (loaded < 0) {
        SSH_LOG_ERR("Failed to get [%s][0x%04X %s:%d]", kReferenceFile, VLIBC_LAST_ERROR);
        return Clients::Unknown;
    }
    for (const char* const* key = kClientKeys; *key != nullptr; ++key) {
        if (VLIBCGetLookDict(snapshot.get(), *key) >= 0) return Clients::Some;
    }
    return Clients::None;
}

int ZeroOrMinusOne(bool done) { return done ? 0 : -1; }

// The daemon control's own lock, id 0x400002: exclusive, retried for up to 5 seconds.
constexpr int kControlLock = 0x40000206;
constexpr int kControlLockWait = 5;

// Daemon control calls take turns, across processes and threads. A job queued in mode
// "replace" cancels the job another caller waits for, which then fails although the daemon
// does restart; and a state read made while another caller's restart runs sees "activating"
// or "deactivating", on which a stop stops and disables the daemon although clients remain.
class ControlTurn : public HeldCoreLock {
public:
    ControlTurn() : HeldCoreLock(kControlLock, kControlLockWait) {
        if (!Held()) SSH_LOG_ERR("Lock failed. [0x%04X %s:%d]", VLIBC_LAST_ERROR);
    }
};

}  // namespace

SSH_EXPORT int VORNServiceSSHSSHDStart(void) noexcept {
    const ControlTurn turn;
    if (!turn.Held()) return -1;
    // A running daemon picks up new settings; whether it should run at all is not asked here.
    if (VORNCSystemdActiveStatusGet(kDaemonUnit) == kActive) return ZeroOrMinusOne(VORNCSystemdRestart(kDaemonUnit));
    if (!VLIBCFileExist(kReferenceFile)) return -1;
    switch (RegisteredClients()) {
    case Clients::Unknown: return -1;
    case Clients::None: return 0;
    case Clients::Some: break;
    }
    // A unit that did not start is not enabled.
    if (!VORNCSystemdStart(kDaemonUnit)) return -1;
    return ZeroOrMinusOne(VORNCSystemdEnable(kDaemonUnit));
}

SSH_EXPORT int VORNServiceSSHSSHDStop(void) noexcept {
    const ControlTurn turn;
    if (!turn.Held()) return -1;
    const int state = VORNCSystemdActiveStatusGet(kDaemonUnit);
    if (state == kInactive) return 0;
    if (VLIBCFileExist(kReferenceFile)) {
        switch (RegisteredClients()) {
        case Clients::Unknown: return -1;
        case Clients::Some:
            // A client still needs a running daemon; one in any other state is stopped.
            if (state == kActive) return ZeroOrMinusOne(VORNCSystemdRestart(kDaemonUnit));
            break;
        case Clients::None: break;
        }
    }
    // A unit that did not stop stays enabled.
    if (!VORNCSystemdStop(kDaemonUnit)) return -1;
    return ZeroOrMinusOne(VORNCSystemdDisable(kDaemonUnit));
}

SSH_EXPORT int VORNServiceSSHSSHDRestart(void) noexcept {
    const ControlTurn turn;
    if (!turn.Held()) return -1;
    return ZeroOrMinusOne(VORNCSystemdTryRestart(kDaemonUnit));
}
