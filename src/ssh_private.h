// What the library's units share: fixed names, the log macros and owners of resources.
#pragma once

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "vorn/unique_fd.h"
#include "vorncore.h"
#include "vornssh_shared.h"

namespace vornssh {

inline constexpr char kReferenceLineFormat[] = "%s=\"%s\"\n";
inline constexpr char kPortKey[] = "ssh_port";
inline constexpr int kDefaultPort = 22;
// The client whose sessions listen on the port: they end when it changes.
inline constexpr char kShellClient[] = "shell";

// The registry lock: exclusive, retried for up to kRegistryLockWait seconds.
inline constexpr int kRegistryLock = 0x40000006;
inline constexpr int kRegistryLockWait = 5;
inline constexpr int kRegistryUnlock = 0x40000000;

// Error codes this library records itself.
inline constexpr int kErrArgument = 0x0D00;

// Log lines never print a null pointer, whatever the caller passed.
inline const char* Shown(const char* text) { return text != nullptr ? text : "(null)"; }

using FilePtr = vorn::UniqueFile;
using vorn::UniqueFd;

// Releases the registry lock on every way out of a registry update, including the ways out
// taken before the lock was asked for: releasing an unheld lock is harmless.
class RegistryUnlockAtExit {
public:
    RegistryUnlockAtExit() = default;
    RegistryUnlockAtExit(const RegistryUnlockAtExit&) = delete;
    RegistryUnlockAtExit& operator=(const RegistryUnlockAtExit&) = delete;
    ~RegistryUnlockAtExit() { VLIBCFileUnlock(kRegistryUnlock); }
};

// Holds one of the core library's locks (exclusive, retried for wait seconds) for a scope, and
// releases it on every way out when it was taken.
class HeldCoreLock {
public:
    HeldCoreLock(int lockWord, int wait) : word_(lockWord), held_(VLIBCFileLock(lockWord, wait) == 0) {}
    HeldCoreLock(const HeldCoreLock&) = delete;
    HeldCoreLock& operator=(const HeldCoreLock&) = delete;
    ~HeldCoreLock() {
        if (held_) VLIBCFileUnlock(word_ & ~0xFF);
    }
    bool Held() const { return held_; }

private:
    int word_;
    bool held_;
};

}  // namespace vornssh

// Every line begins with the reporting unit and line.
#define SSH_LOG(priority, format, ...) \
    syslog(priority, "%s:%d " format, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define SSH_LOG_ERR(format, ...) SSH_LOG(LOG_ERR, format __VA_OPT__(, ) __VA_ARGS__)

// The arguments for a trailing "[0x%04X %s:%d]": the platform's last recorded error.
#define VLIBC_LAST_ERROR VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine()

#define SSH_SET_ERROR(code) VLIBCErrSetEx(code, __FILE_NAME__, __LINE__)

#define SSH_EXPORT extern "C" __attribute__((visibility("default")))
