/* SPDX-License-Identifier: MIT */
// What may stand in a key of a key=value line, and the control bytes no line may hold: shared
// by the core library's writers, the registry's input rules and the settings' check.
#pragma once

#include <string_view>

namespace vorn {

// C0 controls and DEL: a line break among them would end the line, the others make text that
// no reader shows as written.
constexpr bool IsControlByte(unsigned char byte) noexcept { return byte < 0x20 || byte == 0x7F; }

// A key that a reader could not find again, or would read as another key: an entry's key is
// trimmed, split off at the first '=', unquoted, and a line that begins with '#' is no entry.
constexpr bool IsSafeKey(std::string_view key) noexcept {
    if (key.empty()) return false;
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsControlByte(byte) || byte == ' ' || c == '=' || c == '#' || c == '"') return false;
    }
    return true;
}

}  // namespace vorn
