// The line rule that the settings reader and writer share.
#include "ssh_conf_private.h"

namespace vornssh {

bool SplitsIntoTwoWords(const char* line, SzListPtr& words) {
    VLIBCSzListRemoveAll(words.get());
    return WithAddress(words, [line](SzList** list) { return VLIBCStrTok(line, kWordDelimiters, list); }) == 2;
}

int StoreSetting(SzHashPtr& map, const char* key, const char* value) {
    return WithAddress(map, [key, value](SzHash** raw) { return VLIBCSzHashSetValue(raw, key, value); });
}

}  // namespace vornssh
