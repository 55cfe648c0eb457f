// SPDX-License-Identifier: MIT
// Whether a client is registered.
#include "ssh_private.h"
#include "vornssh.h"

VORNSSH_EXPORT int VORNServiceSSHIsRegister(const char* key) noexcept {
    using namespace vornssh;
    if (!VLIBCFileExist(kReferenceFile)) return 0;
    const SavedErrorState before;
    char value[64] = {};
    const int found = VLIBCFileGetKeyValue(kReferenceFile, key, value, sizeof value, 0);
    if (found < 0) {
        // Wording fixed by the library's contract.
        VORN_LOG_ERR("Failed to get %s from sshd.conf. [0x%04X %s:%d]", Shown(key), VORNSSH_LAST_ERROR);
        return 0;
    }
    before.Restore();  // an absent key is an answer
    return found > 0 ? 1 : 0;
}
