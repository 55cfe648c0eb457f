// SPDX-License-Identifier: MIT
// port, port set N: the listening port setting.
#include "ctl_verbs.h"

namespace vornsshctl {

int RunPort(const Invocation& invocation) {
    if (invocation.arguments.empty()) {
        int port = 0;
        if (VORNServiceSSHPortGet(&port) < 0) return LibraryFailure(invocation);
        Print(std::to_string(port) + "\n");
        return kExitOk;
    }
    // "set N": the verb's count checked the words.
    int status = kExitOk;
    int port = 0;
    if (!ParseDecimal(invocation.arguments[1], port)) {
        return UsageError(invocation, "\"" + Printable(invocation.arguments[1]) + "\" is not a port number");
    }
    if (!PortIsInRange(invocation, port, status) || !RunsAsRoot(invocation, status)) return status;
    if (VORNServiceSSHPortSet(port) < 0) return LibraryFailure(invocation);
    return kExitOk;
}

}  // namespace vornsshctl
