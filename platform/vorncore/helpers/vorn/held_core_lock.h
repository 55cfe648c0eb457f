/* SPDX-License-Identifier: MIT */
// One of the core library's system-wide locks held for a scope, by the libraries and the tools.
#pragma once

#include "vorncore.h"

namespace vorn {

// Takes lockWord (VLIBC_LOCK_WORD) with wait seconds of retries and releases it on every way
// out, only when it was taken: a caller that already held the lock keeps its own hold.
class HeldCoreLock {
public:
    HeldCoreLock(int lockWord, int wait) noexcept : word_(lockWord), held_(VLIBCFileLock(lockWord, wait) == 0) {}
    HeldCoreLock(const HeldCoreLock&) = delete;
    HeldCoreLock& operator=(const HeldCoreLock&) = delete;
    // The release ignores the word's operation bits.
    ~HeldCoreLock() {
        if (held_) VLIBCFileUnlock(word_);
    }
    bool Held() const noexcept { return held_; }

private:
    int word_;
    bool held_;
};

}  // namespace vorn
