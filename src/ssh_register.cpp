// SPDX-License-Identifier: MIT
// Registering a client service in the reference file.
#include "ssh_private.h"
#include "vornssh.h"

VORNSSH_EXPORT int VORNServiceSSHRegister(const char* key, const char* value) noexcept {
    using namespace vornssh;
    if (!IsSafeReferenceKey(key) || !IsSafeReferenceValue(value)) {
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
    if (VLIBCFileTouch(kReferenceFile) < 0) {
        // Wording fixed by the library's contract.
        VORN_LOG_ERR("Failed to create [%s]. [0x%04X %s:%d]", kReferenceFile, VORNSSH_LAST_ERROR);
        return -1;
    }
    if (VLIBCFileSetKeyValue(kReferenceFile, key, value, kReferenceLineFormat) < 0) {
        // Wording fixed by the library's contract.
        VORN_LOG_ERR("Failed to set key value [%s=%s]. [0x%04X %s:%d]", key, value, VORNSSH_LAST_ERROR);
        return -1;
    }
    return 0;
}
