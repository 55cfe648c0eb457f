// SPDX-License-Identifier: MIT
// Text helpers working on C strings in place.
#include "core_private.h"

#include <climits>
#include <cstring>

extern "C" {

VLIBC_API int VLIBCStrTok(const char* text, const char* delimiters, SzList** list) noexcept {
    if (text == nullptr || delimiters == nullptr || list == nullptr || !vorncore::ListUsable(*list)) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    // Declared before the first append so that the early return in the loop drops this call's
    // items again.
    vorncore::ListAppendScope scope(*list);
    const char* cursor = text;
    for (;;) {
        // Skipping the whole run of delimiters means no empty items: ",a,,b," split at "," appends
        // "a" and "b" and returns 2.
        cursor += std::strspn(cursor, delimiters);
        if (*cursor == '\0') break;
        const size_t length = std::strcspn(cursor, delimiters);
        if (vorncore::ListAppend(*list, std::string_view(cursor, length)) != 0) return -1;
        cursor += length;
    }
    return scope.Commit();
}

VLIBC_API int VLIBCStrTrimSpace(char* text, int flags) noexcept {
    if (text == nullptr || flags != 0) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    const size_t length = std::strlen(text);
    const std::string_view kept = vorncore::TrimSpace(std::string_view(text, length));
    // The length is returned as an int, so one that does not fit is refused before text is
    // changed.
    if (kept.size() > static_cast<size_t>(INT_MAX)) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    // kept is a view into text itself, so the ranges may overlap. For "  ab " it starts at 2 with
    // size 2: "ab" moves to the front, the NUL goes to index 2.
    if (kept.data() != text) std::memmove(text, kept.data(), kept.size());
    text[kept.size()] = '\0';
    return static_cast<int>(kept.size());
}

VLIBC_API int VLIBCStrCaseLower(char* text, int start, int flags, int length) noexcept {
    if (text == nullptr || start < 0 || flags != 0) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    // start must lie within the string; look for the NUL before stepping past it.
    if (strnlen(text, static_cast<size_t>(start)) < static_cast<size_t>(start)) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    char* cursor = text + start;
    // A length below 1 means up to the NUL; "ABCD" with start 1 and length 2 becomes "AbcD".
    for (long left = length < 1 ? LONG_MAX : length; left > 0 && *cursor != '\0'; --left) {
        if (*cursor >= 'A' && *cursor <= 'Z') *cursor = static_cast<char>(*cursor - 'A' + 'a');
        ++cursor;
    }
    return 0;
}

}  // extern "C"
