// SPDX-License-Identifier: MIT
// The per-thread error state.
#include "core_private.h"

#include <cstring>

namespace {

struct ErrorState {
    int code;
    int line;
    char unit[64];
};

// Trivially destructible and zero-initialised: no TLS constructor or destructor runs, and a
// thread that never failed reads code 0 and unit "".
thread_local ErrorState tError;

}  // namespace

extern "C" {

VLIBC_API void VLIBCErrSetEx(int code, const char* unit, int line) noexcept {
    tError.code = code;
    tError.line = line;
    size_t length = 0;
    if (unit != nullptr) {
        length = strnlen(unit, sizeof tError.unit - 1);
        std::memcpy(tError.unit, unit, length);
    }
    tError.unit[length] = '\0';
}

VLIBC_API int VLIBCErrGet(void) noexcept { return tError.code; }

VLIBC_API const char* VLIBCErrorGetFile(void) noexcept { return tError.unit; }

VLIBC_API int VLIBCErrorGetLine(void) noexcept { return tError.line; }

}  // extern "C"
