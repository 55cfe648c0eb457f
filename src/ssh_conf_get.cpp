// SPDX-License-Identifier: MIT
// Reading the daemon's settings: the port and the cipher, key-exchange and MAC lists.
#include <cstdio>
#include <cstring>

#include "ssh_conf_private.h"
#include "vornssh.h"

namespace vornssh {
namespace {

// Loads the settings that the configuration file states before its first conditional block
// into map, keywords in lower case, the first line of a keyword winning. A missing file holds
// no settings.
int ParseSSHDConfig(SzHashPtr& map) {
    if (!map) {
        VORNSSH_SET_ERROR(VLIBC_ERR_ARG);
        return -1;
    }
    if (!VLIBCFileExist(kSshdConfig)) return 0;
    SzListPtr words(VLIBCSzListAlloc(kConfContainerSize));
    if (!words) {
        VORNSSH_SET_ERROR(VLIBC_ERR_NOMEM);
        return -1;
    }
    SzListPtr lines(VLIBCSzListAlloc(kConfContainerSize));
    if (!lines) {
        VORNSSH_SET_ERROR(VLIBC_ERR_NOMEM);
        return -1;
    }
    if (CallWithOwnedAddress(lines, [](SzList** list) { return VLIBCFileReadLines(kSshdConfig, list); }) < 0) return -1;

    for (int32_t i = 0; i < lines->nItem; ++i) {
        // The list owns its copies of the lines, so they are trimmed and cut in place.
        char* line = lines->ppItem[i];
        if (VLIBCStrTrimSpace(line, 0) < 0 || line[0] == '#') continue;
        if (char* comment = std::strchr(line, '#')) *comment = '\0';
        if (!SplitsIntoTwoWords(line, words)) continue;
        char* keyword = words->ppItem[0];
        VLIBCStrCaseLower(keyword, 0, 0, 0);
        if (std::strcmp(keyword, kMatchKey) == 0) return 0;
        if (VLIBCGetLookDict(map.get(), keyword) >= 0) continue;
        if (StoreSetting(map, keyword, words->ppItem[1]) < 0) {
            VORNSSH_SET_ERROR(VLIBC_ERR_READ);
            return -1;
        }
    }
    return 0;
}

}  // namespace
}  // namespace vornssh

VORNSSH_EXPORT int VORNServiceSSHConfGet(SSH_CONF* conf) noexcept {
    using namespace vornssh;
    if (conf == nullptr) {
        VORNSSH_SET_ERROR(VLIBC_ERR_ARG);
        return -1;
    }
    std::memset(conf, 0, sizeof *conf);
    SzHashPtr settings(VLIBCSzHashAlloc(kConfContainerSize));
    if (!settings) {
        VORNSSH_SET_ERROR(VLIBC_ERR_NOMEM);
        return -1;
    }
    if (VORNServiceSSHPortGet(&conf->port) < 0) return -1;
    if (ParseSSHDConfig(settings) < 0) return -1;
    for (const SettingName& name : kSettingNames) {
        // Longer values are cut: the field keeps 1023 characters and its NUL.
        if (const char* value = VLIBCSzHashGetValue(settings.get(), name.key)) {
            // Cut to the field: a longer value is read as its first 1023 characters.
            (void)std::snprintf(conf->*name.field, sizeof(conf->*name.field), "%s", value);
        }
    }
    return 0;
}
