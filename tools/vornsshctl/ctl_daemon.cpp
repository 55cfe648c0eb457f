// SPDX-License-Identifier: MIT
// start, stop, restart: the daemon's unit, under the library's rule that it runs while a
// client needs it.
#include "ctl_verbs.h"
#include "vorn/unit_states.h"
#include "vornsystemd.h"

namespace vornsshctl {
namespace {

int Control(const Invocation& invocation, int (*call)()) {
    if (call() < 0) return LibraryFailure(invocation);
    return kExitOk;
}

}  // namespace

std::string DaemonStateName(int state) { return vorn::UnitStateText(state); }

int RunStart(const Invocation& invocation) { return Control(invocation, VORNServiceSSHSSHDStart); }
int RunStop(const Invocation& invocation) { return Control(invocation, VORNServiceSSHSSHDStop); }
int RunRestart(const Invocation& invocation) { return Control(invocation, VORNServiceSSHSSHDRestart); }

}  // namespace vornsshctl
