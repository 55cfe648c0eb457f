// SPDX-License-Identifier: MIT
// The line rule that the settings reader and writer share.
#include "ssh_conf_private.h"

namespace vornssh {

bool SplitsIntoTwoWords(const char* line, SzListPtr& words) {
    VLIBCSzListRemoveAll(words.get());
    // The tokeniser copies every word it finds: only a line of two words goes to it.
    if (!SplitsIntoTwoWords(std::string_view(line))) return false;
    return CallWithOwnedAddress(words, [line](SzList** list) { return VLIBCStrTok(line, kWordDelimiters, list); }) == 2;
}

int StoreSetting(SzHashPtr& map, const char* key, const char* value) {
    return CallWithOwnedAddress(map, [key, value](SzHash** raw) { return VLIBCSzHashSetValue(raw, key, value); });
}

}  // namespace vornssh
