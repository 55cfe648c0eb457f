// SPDX-License-Identifier: MIT
// Unregistering a client service: its daemon processes end, then its entry goes.
#include <cerrno>

#include "ssh_private.h"
#include "vornssh.h"

VORNSSH_EXPORT int VORNServiceSSHUnRegister(const char* key) noexcept {
    using namespace vornssh;
    if (!IsSafeReferenceKey(key)) {
        // Wording fixed by the library's contract.
        VORN_LOG_ERR("Bad parameters.");
        return -1;
    }
    const HeldCoreLock lock(kRegistryLock, kLockWait);
    if (!lock.Held()) {
        // Wording fixed by the library's contract.
        VORN_LOG_ERR("Lock failed. [0x%04X %s:%d]", VORNSSH_LAST_ERROR);
        return -1;
    }
    if (!VLIBCFileExist(kReferenceFile)) return 0;
    // The kill reads the client's value from its entry, so it must come first.
    // Wording fixed by the library's contract.
    if (VORNServiceSSHKillByKey(key) < 0) VORN_LOG_ERR("Failed to kill process for %s", key);
    if (VLIBCFileRemoveKey(kReferenceFile, key) < 0) {
        // Wording fixed by the library's contract.
        VORN_LOG_ERR("Failed to remove key [%s], errno=%s. [0x%04X %s:%d]", key, vorn::ErrorText(errno).c_str(),
                     VORNSSH_LAST_ERROR);
        return -1;
    }
    return 0;
}
