/* SPDX-License-Identifier: MIT */
// What may stand in a key of a key=value line, and the control bytes no line may hold: shared
// by the core library's writers, the registry's input rules and the settings' check.
#pragma once

#include <string_view>

namespace vorn {

// C0 controls and DEL: a line break among them would end the line, the others make text that
// no reader shows as written.
constexpr bool IsControlByte(unsigned char byte) noexcept { return byte < 0x20 || byte == 0x7F; }

// Why a key is one that a reader could not find again, or would read as another key, in words
// that follow it ("holds a blank"), or null for a safe key: an entry's key is trimmed, split off
// at the first '=', unquoted, and a line that begins with '#' is no entry.
constexpr const char* KeyRefusal(std::string_view key) noexcept {
    if (key.empty()) return "is empty";
    for (const char c : key) {
        switch (const auto byte = static_cast<unsigned char>(c)) {
        case ' ': return "holds a blank";
        case '\t': return "holds a tab";
        case '=': return "holds '='";
        case '#': return "holds '#'";
        case '"': return "holds '\"'";
        default:
            if (IsControlByte(byte)) return "holds a control character";
        }
    }
    return nullptr;
}
constexpr bool IsSafeKey(std::string_view key) noexcept { return KeyRefusal(key) == nullptr; }

}  // namespace vorn
