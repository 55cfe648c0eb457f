// start, stop, restart: the daemon's unit, under the library's rule that it runs while a
// client needs it.
#include "ctl_verbs.h"
#include "vornsystemd.h"

namespace vornsshctl {
namespace {

int Control(const Invocation& invocation, int (*call)()) {
    if (call() < 0) return LibraryFailure(invocation);
    return kExitOk;
}

}  // namespace

std::string DaemonStateName(int state) {
    switch (state) {
    case VORNCSYSTEMD_STATE_INACTIVE: return "inactive";
    case VORNCSYSTEMD_STATE_ACTIVE: return "active";
    case VORNCSYSTEMD_STATE_RELOADING: return "reloading";
    case VORNCSYSTEMD_STATE_FAILED: return "failed";
    case VORNCSYSTEMD_STATE_ACTIVATING: return "activating";
    case VORNCSYSTEMD_STATE_DEACTIVATING: return "deactivating";
    case VORNCSYSTEMD_STATE_MAINTENANCE: return "maintenance";
    case VORNCSYSTEMD_STATE_REFRESHING: return "refreshing";
    case VORNCSYSTEMD_STATE_NOT_FOUND: return "not-found";
    case VORNCSYSTEMD_STATE_NO_ANSWER: return "no-answer";
    default: return "unknown";
    }
}

int RunStart(const Invocation& invocation) { return Control(invocation, VORNServiceSSHSSHDStart); }
int RunStop(const Invocation& invocation) { return Control(invocation, VORNServiceSSHSSHDStop); }
int RunRestart(const Invocation& invocation) { return Control(invocation, VORNServiceSSHSSHDRestart); }

}  // namespace vornsshctl
