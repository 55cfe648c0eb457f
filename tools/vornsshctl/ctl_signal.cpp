// SPDX-License-Identifier: MIT
// kill, reload: signal 9 or 1 to every daemon process of a client.
#include "ctl_verbs.h"

namespace vornsshctl {
namespace {

int Signal(const Invocation& invocation, int (*call)(const char*)) {
    int status = kExitOk;
    if (!RunsAsRoot(invocation, status)) return status;
    if (call(invocation.arguments[0].c_str()) < 0) return LibraryFailure(invocation);
    return kExitOk;
}

}  // namespace

int RunKill(const Invocation& invocation) { return Signal(invocation, VORNServiceSSHKillByKey); }
int RunReload(const Invocation& invocation) { return Signal(invocation, VORNServiceSSHReloadByKey); }

}  // namespace vornsshctl
