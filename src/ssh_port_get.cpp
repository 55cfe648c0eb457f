// SPDX-License-Identifier: MIT
// Reading the listening port setting.
#include <cctype>
#include <cerrno>

#include "ssh_private.h"
#include "vornssh.h"

namespace {

// The leading decimal number of text, as atoi reads it, but saturating instead of overflowing:
// every value outside the port range stands for the default all the same.
long LeadingNumber(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    long number = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        if (number <= vornssh::kPortMax) number = number * 10 + (*text - '0');
    }
    return negative ? -number : number;
}

}  // namespace

VORNSSH_EXPORT int VORNServiceSSHPortGet(int* port) noexcept {
    using namespace vornssh;
    if (port == nullptr) {
        VORNSSH_SET_ERROR(VLIBC_ERR_ARG);
        return -1;
    }
    const SavedErrorState before;
    char text[16] = {};
    if (VLIBCFileGetKeyValue(kSettingsFile, kPortKey, text, sizeof text, 0) < 0) {
        // Wording fixed by the library's contract.
        VORN_LOG_ERR("Failed to get ssh port [%s]", vorn::ErrorText(errno).c_str());
        return -1;
    }
    const long number = LeadingNumber(text);
    *port = number >= kPortMin && number <= kPortMax ? static_cast<int>(number) : kDefaultPort;
    before.Restore();  // an absent setting (the default port) is no failure
    return 0;
}
