// SPDX-License-Identifier: MIT
// The system-wide lock: one flock(2)-locked file a lock, held per thread. The lock files live
// in a folder that only root may change, and are opened so that nobody else can open them.
#include "core_private.h"
#include "vorn/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <climits>
#include <ctime>

namespace {

constexpr char kRunFolder[] = "/run";
constexpr char kVornFolderName[] = "vorn";  // /run/vorn
constexpr mode_t kVornFolderMode = 0755;
constexpr char kLockFolderName[] = "lock";  // /run/vorn/lock
constexpr mode_t kLockFolderMode = 0700;
constexpr mode_t kLockFileMode = 0600;
constexpr unsigned kOpMask = 0xFF;
constexpr unsigned kKnownOps = VLIBC_LOCK_SH | VLIBC_LOCK_EX | VLIBC_LOCK_NB;
constexpr long kRetryNanoseconds = 10L * 1000 * 1000;

struct Hold {
    unsigned id;
    int fd;
    int depth;  // 0: the slot is free
};

// Each thread's holds. flock locks belong to an open file description, so every hold has
// a descriptor of its own and two threads of one process exclude each other. Trivially
// destructible on purpose: no TLS destructor, and a fork child inherits the table along
// with the descriptors.
constexpr int kSlots = 16;
thread_local Hold tHolds[kSlots];

Hold* FindHold(unsigned id) noexcept {
    for (Hold& hold : tHolds) {
        if (hold.depth > 0 && hold.id == id) return &hold;
    }
    return nullptr;
}

Hold* FreeSlot() noexcept {
    for (Hold& hold : tHolds) {
        if (hold.depth == 0) return &hold;
    }
    return nullptr;
}

// Opens the folder name in parent, making it with exactly mode when it is missing. A folder
// that another user owns or may write to is refused, never repaired: whoever controls it
// could plant links at the lock files' names.
vorn::UniqueFd OpenTrustedFolder(int parent, const char* name, mode_t mode, const char* shownPath) noexcept {
    const bool made = ::mkdirat(parent, name, mode) == 0;
    if (!made && errno != EEXIST) return vorn::UniqueFd();
    vorn::UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        if (errno == ELOOP || errno == ENOTDIR) {
            VORN_LOG_ERR("Lock folder %s is not a folder; refusing it.", shownPath);
        }
        return folder;
    }
    struct stat info;
    if (::fstat(folder.get(), &info) != 0) return vorn::UniqueFd();
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        VORN_LOG_ERR("Lock folder %s belongs to uid %u with mode %04o; refusing it.", shownPath,
                     static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777));
        errno = EPERM;
        return vorn::UniqueFd();
    }
    // The caller's umask must not decide who may look in.
    if (made && (info.st_mode & 07777) != mode && ::fchmod(folder.get(), mode) != 0) return vorn::UniqueFd();
    return folder;
}

timespec Now() noexcept {
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail: a clock Linux always has, a valid address
    return now;
}

// Nanoseconds from a to b.
long long Elapsed(const timespec& a, const timespec& b) noexcept {
    return (static_cast<long long>(b.tv_sec) - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
}

}  // namespace

namespace vorncore {

vorn::UniqueFd OpenLockFile(const char* name) noexcept {
    const vorn::UniqueFd run(::open(kRunFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!run) return vorn::UniqueFd();
    const vorn::UniqueFd vorn = OpenTrustedFolder(run.get(), kVornFolderName, kVornFolderMode, "/run/vorn");
    if (!vorn) return vorn::UniqueFd();
    const vorn::UniqueFd locks = OpenTrustedFolder(vorn.get(), kLockFolderName, kLockFolderMode, "/run/vorn/lock");
    if (!locks) return vorn::UniqueFd();
    // O_NONBLOCK: whatever sits at the name, opening it must not wait (a FIFO would).
    vorn::UniqueFd fd(
        ::openat(locks.get(), name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode));
    if (!fd) return fd;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return vorn::UniqueFd();
    if (!S_ISREG(info.st_mode) || info.st_uid != 0) {
        VORN_LOG_ERR("Lock file /run/vorn/lock/%s is not a regular file of root's; refusing it.", name);
        errno = EPERM;
        return vorn::UniqueFd();
    }
    // An earlier build left its lock files readable by all, so that anyone could hold them.
    if ((info.st_mode & 07777) != kLockFileMode && ::fchmod(fd.get(), kLockFileMode) != 0) return vorn::UniqueFd();
    return fd;
}

bool AcquireWithin(int fd, int operation, int waitSeconds) noexcept {
    const timespec start = Now();
    const long long budget = waitSeconds > 0 ? waitSeconds * 1000000000LL : 0;
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        const long long left = budget - Elapsed(start, Now());
        if (left <= 0) {
            errno = EWOULDBLOCK;
            return false;
        }
        timespec pause{0, static_cast<long>(left < kRetryNanoseconds ? left : kRetryNanoseconds)};
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
}

}  // namespace vorncore

extern "C" {

VLIBC_API int VLIBCFileLock(int lockWord, int wait) noexcept {
    const auto word = static_cast<unsigned>(lockWord);
    const unsigned ops = word & kOpMask;
    const unsigned mode = ops & (VLIBC_LOCK_SH | VLIBC_LOCK_EX);
    if ((ops & ~kKnownOps) != 0 || mode == 0 || mode == (VLIBC_LOCK_SH | VLIBC_LOCK_EX)) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    const unsigned id = word >> 8;
    if (Hold* held = FindHold(id)) {
        if (held->depth == INT_MAX) {
            errno = EOVERFLOW;
            VORNCORE_FAIL(VLIBC_ERR_LOCK);
            return -1;
        }
        ++held->depth;
        return 0;
    }
    Hold* slot = FreeSlot();
    if (slot == nullptr) {
        errno = ENOLCK;
        VORNCORE_FAIL(VLIBC_ERR_LOCK);
        return -1;
    }
    char name[16];
    (void)std::snprintf(name, sizeof name, "%06X.lock", id);
    vorn::UniqueFd fd = vorncore::OpenLockFile(name);
    if (!fd) {
        VORNCORE_FAIL(VLIBC_ERR_LOCK);
        return -1;
    }
    const int operation = mode == VLIBC_LOCK_SH ? LOCK_SH : LOCK_EX;
    if ((ops & VLIBC_LOCK_NB) != 0) {
        if (!vorncore::AcquireWithin(fd.get(), operation, wait)) {
            VORNCORE_FAIL(VLIBC_ERR_LOCK);
            return -1;
        }
    } else {
        while (::flock(fd.get(), operation) != 0) {
            if (errno != EINTR) {
                VORNCORE_FAIL(VLIBC_ERR_LOCK);
                return -1;
            }
        }
    }
    *slot = Hold{id, fd.release(), 1};
    return 0;
}

VLIBC_API int VLIBCFileUnlock(int lockWord) noexcept {
    Hold* held = FindHold(static_cast<unsigned>(lockWord) >> 8);
    if (held == nullptr) return 0;
    if (--held->depth == 0) {
        // Closing, not LOCK_UN: after fork the description is shared with the other
        // process, whose hold must survive this one's release.
        const int saved = errno;
        ::close(held->fd);
        errno = saved;
        *held = Hold{};
    }
    return 0;
}

}  // extern "C"
