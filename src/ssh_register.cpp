// Registering a client service in the reference file.
#include "ssh_private.h"
#include "vornssh.h"

SSH_EXPORT int VORNServiceSSHRegister(const char* key, const char* value) noexcept {
    using namespace vornssh;
    if (!IsSafeReferenceKey(key) || !IsSafeReferenceValue(value)) {
        SSH_LOG_ERR("Bad parameters.");
        return -1;
    }
    const HeldCoreLock lock(kRegistryLock, kRegistryLockWait);
    if (!lock.Held()) {
        SSH_LOG_ERR("Lock failed. [0x%04X %s:%d]", VLIBC_LAST_ERROR);
        return -1;
    }
    if (VLIBCFileTouch(kReferenceFile) < 0) {
        SSH_LOG_ERR("Failed to create [%s]. [0x%04X %s:%d]", kReferenceFile, VLIBC_LAST_ERROR);
        return -1;
    }
    if (VLIBCFileSetKeyValue(kReferenceFile, key, value, kReferenceLineFormat) < 0) {
        SSH_LOG_ERR("Failed to set key value [%s=%s]. [0x%04X %s:%d]", key, value, VLIBC_LAST_ERROR);
        return -1;
    }
    return 0;
}
