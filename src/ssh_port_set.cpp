// SPDX-License-Identifier: MIT
// Changing the listening port setting; the "shell" client's sessions end with the change.
#include <cerrno>
#include <cstdio>

#include "ssh_private.h"
#include "vornssh.h"

VORNSSH_EXPORT int VORNServiceSSHPortSet(int port) noexcept {
    using namespace vornssh;
    if (port < kPortMin || port > kPortMax) {
        VORNSSH_SET_ERROR(VLIBC_ERR_ARG);
        return -1;
    }
    int current = kDefaultPort;
    // Wording fixed by the library's contract.
    if (VORNServiceSSHPortGet(&current) < 0)
        VORN_LOG_ERR("Failed to get ssh port [%s]", vorn::ErrorText(errno).c_str());
    if (port == current) return 0;

    char text[16] = {};
    (void)std::snprintf(text, sizeof text, "%d", port);
    if (VLIBCINFOSetKeyValue(kPortKey, text) < 0) {
        // Wording fixed by the library's contract.
        VORN_LOG_ERR("Failed to set ssh port [%s]", vorn::ErrorText(errno).c_str());
        return -1;
    }
    // Wording fixed by the library's contract.
    if (VORNServiceSSHKillByKey(kShellClient) < 0) VORN_LOG_ERR("Failed to kill process for %s", kShellClient);
    return 0;
}
