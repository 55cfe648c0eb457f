// port, port set N: the listening port setting.
#include "ctl_verbs.h"

namespace vornsshctl {

int RunPort(const Invocation& invocation) {
    int status = kExitOk;
    if (invocation.arguments.empty()) {
        int port = 0;
        ClearPlatformError();
        if (VORNServiceSSHPortGet(&port) < 0) return LibraryFailure(invocation);
        Print(std::to_string(port) + "\n");
        return kExitOk;
    }
    if (invocation.arguments[0] != "set") {
        return UsageError(invocation, "unknown port command \"" + Printable(invocation.arguments[0]) + "\"");
    }
    if (!ExpectArguments(invocation, 2, 2, status)) return status;
    int port = 0;
    if (!ParsePortNumber(invocation.arguments[1], port)) {
        return UsageError(invocation, "\"" + Printable(invocation.arguments[1]) + "\" is not a port number");
    }
    if (!PortIsInRange(invocation, port, status) || !RunsAsRoot(invocation, status)) return status;
    ClearPlatformError();
    if (VORNServiceSSHPortSet(port) < 0) return LibraryFailure(invocation);
    return kExitOk;
}

}  // namespace vornsshctl
