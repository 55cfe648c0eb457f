// SPDX-License-Identifier: MIT
// start, stop, restart: the daemon's unit, under the library's rule that it runs while a
// client needs it.
#include "ctl_verbs.h"
#include "vorn/unit_states.h"
#include "vornssh_shared.h"
#include "vornsystemd.h"

namespace vornsshctl {
namespace {

// The unit the library acted on: the daemon's own, or where the manager knows no unit by that
// name, the one whose file declares it as an alias (as the library's daemon control finds it).
std::string ActedOnUnit() {
    if (VORNCSystemdActiveStatusGet(vornssh::kDaemonUnit) == VORNCSYSTEMD_STATE_NOT_FOUND) {
        char unit[256] = {};
        if (VORNCSystemdAliasUnitGet(vornssh::kDaemonUnit, unit, sizeof unit) == 1) return unit;
    }
    return vornssh::kDaemonUnit;
}

int Control(const Invocation& invocation, int (*call)()) {
    int status = kExitOk;
    if (!RunsAsRoot(invocation, status)) return status;
    if (call() >= 0) return kExitOk;
    const std::string reason = DaemonFailureReason();
    return reason.empty() ? LibraryFailure(invocation) : Failure(invocation, reason);
}

}  // namespace

std::string DaemonFailureReason() {
    const LogOnlyToSystemLog quiet;  // what the questions below meet is not the command's failure
    char detail[512] = {};
    switch (VORNCSystemdLastFailureGet(detail, sizeof detail)) {
    case VORNCSYSTEMD_FAILURE_NO_BUS: return "no system bus answers at \"" + Printable(detail) + "\"";
    case VORNCSYSTEMD_FAILURE_NO_MANAGER: return "the system bus has no service manager (systemd) on it";
    case VORNCSYSTEMD_FAILURE_JOB: break;
    default: return "";
    }
    // As systemctl tells it: the job's result, the service's own verdict and where to read more.
    const std::string job = Printable(detail);
    const std::string unit = ActedOnUnit();
    char id[256] = {};
    char result[64] = {};
    if (VORNCSystemdUnitResultGet(unit.c_str(), id, sizeof id, result, sizeof result) < 0) {
        return "the job for " + Printable(unit) + " ended with result \"" + job + "\"; see \"journalctl -u " +
               Printable(unit) + "\"";
    }
    return "the job for " + Printable(id) + " ended with result \"" + job + "\", the unit's result is \"" +
           Printable(result) + "\"; see \"journalctl -u " + Printable(id) + "\"";
}

std::string DaemonStateName(int state) { return vorn::UnitStateText(state); }

int RunStart(const Invocation& invocation) { return Control(invocation, VORNServiceSSHSSHDStart); }
int RunStop(const Invocation& invocation) { return Control(invocation, VORNServiceSSHSSHDStop); }
int RunRestart(const Invocation& invocation) { return Control(invocation, VORNServiceSSHSSHDRestart); }

}  // namespace vornsshctl
