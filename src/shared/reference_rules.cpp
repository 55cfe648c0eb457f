// The registry's input rules: what a key and a value must not hold.
#include "vornssh_shared.h"

namespace vornssh {
namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

bool IsSafeReferenceKey(const char* key) {
    if (key == nullptr || *key == '\0') return false;
    for (const char* c = key; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (IsControl(byte) || byte == ' ' || byte == '=' || byte == '"' || byte == '#') return false;
    }
    return true;
}

bool IsSafeReferenceValue(const char* value) {
    if (value == nullptr || MatchesEveryDaemon(value)) return false;
    for (const char* c = value; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (IsControl(byte) || byte == '"') return false;
    }
    return true;
}

}  // namespace vornssh
