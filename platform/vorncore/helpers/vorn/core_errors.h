/* SPDX-License-Identifier: MIT */
// The core library's error codes (VLIBC_ERR_* in vorncore.h) in plain words, as the tools print
// them. A code added there gets its words here.
#pragma once

#include "vorncore.h"

namespace vorn {

constexpr const char* CoreErrorText(int code) noexcept {
    switch (code) {
    case VLIBC_ERR_NOTFOUND: return "key or file absent";
    case VLIBC_ERR_NOMEM: return "a map, list or copy could not be allocated";
    case VLIBC_ERR_WRITE: return "writing, flushing or closing a file failed";
    case VLIBC_ERR_ARG: return "an argument is null or out of range";
    case VLIBC_ERR_LOCK: return "the lock is held elsewhere and the wait ran out";
    case VLIBC_ERR_RENAME: return "renaming a new file over the old one failed";
    case VLIBC_ERR_READ: return "opening or reading a file failed";
    default: return "a code this program does not know";
    }
}

}  // namespace vorn
