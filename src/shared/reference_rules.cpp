// SPDX-License-Identifier: MIT
// What the registry accepts from its callers: keys and values that cannot break or forge a line
// of the reference file, and values that do not reach every daemon process; and the settings
// lists that become words of the daemon's configuration. Each rule says why it refuses, so that
// vornsshctl can refuse with the library's own words before it asks.
#include "vorn/key_rules.h"
#include "vornssh_shared.h"

namespace vornssh {

const char* ReferenceKeyRefusal(const char* key) { return key != nullptr ? vorn::KeyRefusal(key) : "is empty"; }

const char* ReferenceValueRefusal(const char* value) {
    if (value == nullptr || *value == '\0') return "is empty";
    for (const char* c = value; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (vorn::IsControlByte(byte)) return "holds a control character";
        if (byte == '"') return "holds '\"'";
    }
    if (MatchesEveryDaemon(value)) {
        for (const char* c = value; *c == ' '; ++c) {
            if (c[1] == '\0') return "is blank";
        }
        return "occurs in every daemon process's title";
    }
    return nullptr;
}

bool IsSafeReferenceKey(const char* key) { return ReferenceKeyRefusal(key) == nullptr; }
bool IsSafeReferenceValue(const char* value) { return ReferenceValueRefusal(value) == nullptr; }

// A blank, a tab or a control character would add words or whole directives of the caller's
// choosing (and a line of three words is one that no later rewrite replaces). The daemon takes
// quotes and backslashes as its own quoting and escapes ("invalid quotes", or another list than
// the one written), and a '#' that begins a word as a comment ("missing argument"); the reader
// cuts a line at any '#', so a '#' anywhere would read back as another list than the daemon's.
// No algorithm name holds any of them.
const char* SettingListRefusal(std::string_view list) {
    for (const char c : list) {
        switch (const auto byte = static_cast<unsigned char>(c)) {
        case ' ': return "holds a blank";
        case '\t': return "holds a tab";
        case '"': return "holds '\"'";
        case '\'': return "holds '''";
        case '\\': return "holds '\\'";
        case '#': return "holds '#'";
        default:
            if (vorn::IsControlByte(byte)) return "holds a control character";
        }
    }
    return nullptr;
}

}  // namespace vornssh
