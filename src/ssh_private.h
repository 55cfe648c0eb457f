// What the library's units share: fixed names, the log macros and owners of resources.
#pragma once

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "vorn/unique_fd.h"
#include "vorncore.h"

namespace vornssh {

inline constexpr char kReferenceFile[] = "/usr/vorn/etc/sshd.reference";
inline constexpr char kReferenceLineFormat[] = "%s=\"%s\"\n";
inline constexpr char kSettingsFile[] = "/etc/vorninfo.conf";
inline constexpr char kPortKey[] = "ssh_port";
inline constexpr int kPortMin = 1;
inline constexpr int kPortMax = 65535;
inline constexpr int kDefaultPort = 22;
// The client whose sessions listen on the port: they end when it changes.
inline constexpr char kShellClient[] = "shell";
// The daemon's unit, as the service manager knows it.
inline constexpr char kDaemonUnit[] = "sshd.service";
// A client's value as the signalling reads it: longer values take part in matching cut to 127
// characters.
inline constexpr int kClientValueSize = 128;

// The registry lock: exclusive, retried for up to kRegistryLockWait seconds.
inline constexpr int kRegistryLock = 0x40000006;
inline constexpr int kRegistryLockWait = 5;
inline constexpr int kRegistryUnlock = 0x40000000;

// Error codes this library records itself.
inline constexpr int kErrArgument = 0x0D00;

// Log lines never print a null pointer, whatever the caller passed.
inline const char* Shown(const char* text) { return text != nullptr ? text : "(null)"; }

struct SzHashFree {
    void operator()(SzHash* map) const { VLIBCSzHashFree(map); }
};
struct SzListFree {
    void operator()(SzList* list) const { VLIBCSzListFree(list); }
};
using SzHashPtr = std::unique_ptr<SzHash, SzHashFree>;
using SzListPtr = std::unique_ptr<SzList, SzListFree>;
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

// Runs a platform call that takes the address of an owned map or list and may replace it,
// keeping the owner on whatever the call leaves there.
template <typename T, typename Deleter, typename Call>
int CallWithOwnedAddress(std::unique_ptr<T, Deleter>& owner, Call&& call) {
    T* raw = owner.release();
    const int result = call(&raw);
    owner.reset(raw);
    return result;
}

// A daemon process of the caller's PID namespace that serves a client, as the scan found it. A
// process whose namespace cannot be read is never one.
struct ClientProcess {
    int folder;      // its own /proc/N folder, open for the visit
    int procFolder;  // /proc
    pid_t pid;       // as /proc numbers it
    const char* title;
    int line;        // which of the client's lines, in the file's order, it serves (the first whose value it holds)
};
using ClientProcessVisitor = void (*)(void* context, const ClientProcess& process);

// Blank values, and values that lie within the words the daemon itself puts into titles
// ("sshd: ", "[priv]", "@notty", "pts/1", ...), would reach sessions of every client.
bool MatchesEveryDaemon(const char* value);

// How a visit of one registered client's daemon processes went.
enum class ClientScan {
    Done,                // /proc walked to its end
    NotRegistered,       // no reference file, or no line of the key
    Unreadable,          // the reference file cannot be read (error state set)
    MatchesEveryDaemon,  // a value of the key would reach every session of every client: it took no part
    NoProcessTable,      // /proc cannot be listed (logged)
    OwnNamespaceUnknown, // the caller's own PID namespace cannot be read (logged): nothing visited
};
// Visits exactly the processes that a kill or reload of key reaches: the values of every line
// of the key in the reference file, each refused when MatchesEveryDaemon (the others are still
// scanned for, and the answer is MatchesEveryDaemon), each process visited once. Logs nothing
// but the scan's own lines: the caller decides what a refusal means to it.
ClientScan ScanProcessesOfClient(const char* key, ClientProcessVisitor visit, void* context);

// A reference-file key names one line "key=\"value\"": it must not be able to break or forge one,
// and a value must not reach every daemon process.
bool IsSafeReferenceKey(const char* key);
bool IsSafeReferenceValue(const char* value);

}  // namespace vornssh

// Every line begins with the reporting unit and line.
#define SSH_LOG(priority, format, ...) \
    syslog(priority, "%s:%d " format, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define SSH_LOG_ERR(format, ...) SSH_LOG(LOG_ERR, format __VA_OPT__(, ) __VA_ARGS__)

// The arguments for a trailing "[0x%04X %s:%d]": the platform's last recorded error.
#define VLIBC_LAST_ERROR VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine()

#define SSH_SET_ERROR(code) VLIBCErrSetEx(code, __FILE_NAME__, __LINE__)

#define SSH_EXPORT extern "C" __attribute__((visibility("default")))
