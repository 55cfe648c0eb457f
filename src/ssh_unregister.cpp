// Unregistering a client service: its daemon processes end, then its entry goes.
#include <cerrno>
#include <cstring>

#include "ssh_private.h"
#include "vornssh.h"

SSH_EXPORT int VORNServiceSSHUnRegister(const char* key) noexcept {
    using namespace vornssh;
    if (!IsSafeReferenceKey(key)) {
        SSH_LOG_ERR("Bad parameters.");
        return -1;
    }
    const HeldCoreLock lock(kRegistryLock, kRegistryLockWait);
    if (!lock.Held()) {
        SSH_LOG_ERR("Lock failed. [0x%04X %s:%d]", VLIBC_LAST_ERROR);
        return -1;
    }
    if (!VLIBCFileExist(kReferenceFile)) return 0;
    // The kill reads the client's value from its entry, so it must come first.
    if (VORNServiceSSHKillByKey(key) < 0) SSH_LOG_ERR("Failed to kill process for %s", key);
    if (VLIBCFileRemoveKey(kReferenceFile, key) < 0) {
        SSH_LOG_ERR("Failed to remove key [%s], errno=%s. [0x%04X %s:%d]", key, std::strerror(errno),
                    VLIBC_LAST_ERROR);
        return -1;
    }
    return 0;
}
