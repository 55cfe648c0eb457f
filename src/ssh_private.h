/* SPDX-License-Identifier: MIT */
// What the library's units share: fixed names, the log macros and owners of resources.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "vorn/held_core_lock.h"
#include "vorn/log.h"
#include "vorn/unique_fd.h"
#include "vorncore.h"
#include "vornssh_shared.h"

namespace vornssh {

inline constexpr char kReferenceLineFormat[] = "%s=\"%s\"\n";
inline constexpr char kPortKey[] = "ssh_port";
inline constexpr int kDefaultPort = 22;
// The client whose sessions listen on the port: they end when it changes.
inline constexpr char kShellClient[] = "shell";

// Log lines never print a null pointer, whatever the caller passed.
inline const char* Shown(const char* text) { return text != nullptr ? text : "(null)"; }

// The caller's error state as a call found it, for a call to put back when it succeeds although
// a platform read it made recorded VLIBC_ERR_NOTFOUND (a missing settings file, an absent key:
// an answer, not a failure). Successful calls leave the caller's state alone.
class SavedErrorState {
public:
    SavedErrorState() noexcept : code_(VLIBCErrGet()), line_(VLIBCErrorGetLine()) {
        (void)std::snprintf(unit_, sizeof unit_, "%s", VLIBCErrorGetFile());
    }
    void Restore() const noexcept { VLIBCErrSetEx(code_, unit_, line_); }

private:
    int code_;
    int line_;
    char unit_[64];  // as long as the core keeps it
};

using FilePtr = vorn::UniqueFile;
using vorn::HeldCoreLock;
using vorn::UniqueFd;

}  // namespace vornssh

// The arguments for a trailing "[0x%04X %s:%d]": the platform's last recorded error.
#define VORNSSH_LAST_ERROR VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine()

#define VORNSSH_SET_ERROR(code) VLIBCErrSetEx(code, __FILE_NAME__, __LINE__)

#define VORNSSH_EXPORT extern "C" __attribute__((visibility("default")))
