// SPDX-License-Identifier: MIT
// What the registry accepts from its callers: keys and values that cannot break or forge a line
// of the reference file, and values that do not reach every daemon process.
#include "vorn/key_rules.h"
#include "vornssh_shared.h"

namespace vornssh {

bool IsSafeReferenceKey(const char* key) { return key != nullptr && vorn::IsSafeKey(key); }

bool IsSafeReferenceValue(const char* value) {
    if (value == nullptr || MatchesEveryDaemon(value)) return false;
    for (const char* c = value; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (vorn::IsControlByte(byte) || byte == '"') return false;
    }
    return true;
}

}  // namespace vornssh
