/* SPDX-License-Identifier: MIT */
// The core library's error codes (VLIBC_ERR_* in vorncore.h) with their names and their words:
// the one wording of each code. The tools print the words; libvorncore(3)'s ERRORS section gives
// each code the same words as a sentence, and a test holds the two, and the header's codes, to
// this table. A code added to the header gets its row here and its entry there.
#pragma once

#include "vorncore.h"

namespace vorn {

struct CoreError {
    int code;
    const char* name;   // as vorncore.h defines it
    const char* words;  // what it means, a sentence's words without its capital and full stop
};

inline constexpr CoreError kCoreErrors[] = {
    {VLIBC_ERR_NOTFOUND, "VLIBC_ERR_NOTFOUND", "a key or file is absent (not a failure of the read)"},
    {VLIBC_ERR_NOMEM, "VLIBC_ERR_NOMEM", "a map, list or copy could not be allocated"},
    {VLIBC_ERR_WRITE, "VLIBC_ERR_WRITE",
     "writing, flushing or closing a file failed, or a link another user could redirect was refused"},
    {VLIBC_ERR_ARG, "VLIBC_ERR_ARG", "an argument is null, out of range or a refused key"},
    {VLIBC_ERR_LOCK, "VLIBC_ERR_LOCK",
     "a lock is held elsewhere and the wait ran out, or a lock folder or file is refused, is missing for a "
     "caller that is not root, or cannot be made or opened"},
    {VLIBC_ERR_RENAME, "VLIBC_ERR_RENAME", "renaming the new file over the old one failed"},
    {VLIBC_ERR_READ, "VLIBC_ERR_READ", "opening or reading a file failed"},
};

constexpr const char* CoreErrorText(int code) noexcept {
    for (const CoreError& error : kCoreErrors) {
        if (error.code == code) return error.words;
    }
    return "a code this program does not know";
}

}  // namespace vorn
