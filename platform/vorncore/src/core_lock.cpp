// SPDX-License-Identifier: MIT
// The system-wide lock: one flock(2)-locked file a lock, held per thread. The lock files live
// in a folder that only root may change, and are opened so that nobody else can open them.
#include "core_private.h"
#include "vorn/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <climits>
#include <ctime>
#include <new>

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
// destructible on purpose: no TLS destructor.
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

// Every lock file descriptor of the process that is open at this moment. fork(2) copies each
// into the child, sharing the open file description that a flock(2) lock belongs to: a child
// that kept its copy would hold the lock after its parent let go, for as long as it lives (a
// pre-forking server's children live for hours). The child half of the fork handler closes
// every descriptor listed here, so a child holds none of its parent's locks; the parent's holds
// stay as they are.
//
// This is the libraries' one piece of writable data that belongs to the process rather than to
// a thread, since fork acts on the whole process. It carries nothing from call to call: it lists
// only descriptors that a hold or a call under way owns, and it is empty when there are none.
// Constant-initialised and trivially destructible, so nothing runs for it at load or at exit.
class LockFileList {
public:
    // openat(2) with the descriptor listed before any fork can copy it: under the list's mutex,
    // which the fork handler takes before the fork.
    int Open(int folder, const char* name, int flags, mode_t mode) noexcept {
        (void)::pthread_once(&once_, RegisterForkHandler);
        if (!registered_) {
            errno = ENOMEM;  // pthread_atfork's only failure
            return -1;
        }
        (void)::pthread_mutex_lock(&mutex_);
        int fd = ::openat(folder, name, flags, mode);
        if (fd >= 0 && !Add(fd)) {
            ::close(fd);
            fd = -1;
            errno = ENOMEM;
        }
        (void)::pthread_mutex_unlock(&mutex_);
        return fd;
    }

    // Closes fd and takes it off the list in one step, for the same reason.
    void Close(int fd) noexcept {
        const int saved = errno;
        (void)::pthread_mutex_lock(&mutex_);
        for (Block* block = &first_; block != nullptr; block = block->next) {
            for (int& slot : block->slots) {
                if (slot == fd + 1) slot = 0;
            }
        }
        ::close(fd);
        (void)::pthread_mutex_unlock(&mutex_);
        errno = saved;
    }

private:
    static constexpr int kBlockSlots = 64;
    struct Block {
        int slots[kBlockSlots];  // a listed descriptor plus one; 0: free
        Block* next;             // made when this one is full, never freed
    };

    bool Add(int fd) noexcept {
        for (Block* block = &first_;; block = block->next) {
            for (int& slot : block->slots) {
                if (slot == 0) {
                    slot = fd + 1;
                    return true;
                }
            }
            if (block->next == nullptr) block->next = new (std::nothrow) Block {};
            if (block->next == nullptr) return false;
        }
    }

    static void RegisterForkHandler() noexcept;
    static void BeforeFork() noexcept;
    static void InParent() noexcept;
    static void InChild() noexcept;

    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_once_t once_ = PTHREAD_ONCE_INIT;
    bool registered_ = false;
    Block first_ {};
};

constinit LockFileList gLockFiles;

void LockFileList::RegisterForkHandler() noexcept {
    gLockFiles.registered_ = ::pthread_atfork(BeforeFork, InParent, InChild) == 0;
}

// Taken across the fork: the child's copy of the list is then whole, and no descriptor is
// between its open and its listing.
void LockFileList::BeforeFork() noexcept { (void)::pthread_mutex_lock(&gLockFiles.mutex_); }

void LockFileList::InParent() noexcept { (void)::pthread_mutex_unlock(&gLockFiles.mutex_); }

// The child's only thread is the copy of the one that forked: the holds in its table lose
// their descriptors with the rest.
void LockFileList::InChild() noexcept {
    for (Block* block = &gLockFiles.first_; block != nullptr; block = block->next) {
        for (int& slot : block->slots) {
            if (slot != 0) ::close(slot - 1);
            slot = 0;
        }
    }
    for (Hold& hold : tHolds) hold = Hold {};
    (void)::pthread_mutex_unlock(&gLockFiles.mutex_);
}

// Puts errno back when the scope ends: the log lines of a failure must not hide its cause.
class ErrnoKept {
public:
    ErrnoKept() noexcept : saved_(errno) {}
    ErrnoKept(const ErrnoKept&) = delete;
    ErrnoKept& operator=(const ErrnoKept&) = delete;
    ~ErrnoKept() { errno = saved_; }

private:
    int saved_;
};

// Only root makes the lock folders and files. What another user made there, even one allowed
// past the folders' modes (CAP_DAC_OVERRIDE), would be theirs, and every root caller refuses it
// from then on, until the next boot.
bool MayCreate() noexcept { return ::geteuid() == 0; }

// What this call made and then cannot use goes again, so that it bars no later caller.
void RemoveIfMade(bool made, int folder, const char* name, int flags) noexcept {
    if (!made) return;
    const ErrnoKept kept;
    (void)::unlinkat(folder, name, flags);
}

// Opens the folder name in parent, making it with exactly mode when it is missing. A folder
// that another user owns or may write to is refused, never repaired: whoever controls it
// could plant links at the lock files' names.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one line for each way it fails.
vorn::UniqueFd OpenTrustedFolder(int parent, const char* name, mode_t mode, const char* shownPath) noexcept {
    const bool mayCreate = MayCreate();
    const bool made = mayCreate && ::mkdirat(parent, name, mode) == 0;
    if (mayCreate && !made && errno != EEXIST) {
        const ErrnoKept kept;
        VORN_LOG_ERR("Failed to make lock folder %s. %s", shownPath, vorn::ErrorText(errno).c_str());
        return vorn::UniqueFd();
    }
    vorn::UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        const ErrnoKept kept;
        if (errno == ELOOP || errno == ENOTDIR) {
            VORN_LOG_ERR("Lock folder %s is not a folder; refusing it.", shownPath);
        } else if (errno == ENOENT && !mayCreate) {
            VORN_LOG_ERR("Lock folder %s does not exist, and only root may make it.", shownPath);
        } else {
            VORN_LOG_ERR("Failed to open lock folder %s. %s", shownPath, vorn::ErrorText(errno).c_str());
        }
        return folder;
    }
    const auto refuse = [&]() noexcept {
        RemoveIfMade(made, parent, name, AT_REMOVEDIR);
        return vorn::UniqueFd();
    };
    struct stat info;
    if (::fstat(folder.get(), &info) != 0) {
        const ErrnoKept kept;
        VORN_LOG_ERR("Failed to examine lock folder %s. %s", shownPath, vorn::ErrorText(errno).c_str());
        return refuse();
    }
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        VORN_LOG_ERR("Lock folder %s belongs to uid %u with mode %04o; refusing it.", shownPath,
                     static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777));
        errno = EPERM;
        return refuse();
    }
    // The caller's umask must not decide who may look in.
    if (made && (info.st_mode & 07777) != mode && ::fchmod(folder.get(), mode) != 0) {
        const ErrnoKept kept;
        VORN_LOG_ERR("Failed to set the mode of lock folder %s. %s", shownPath, vorn::ErrorText(errno).c_str());
        return refuse();
    }
    return folder;
}

// The lock file name in the open lock folder: made by this call (made), or found there. A root
// caller makes it exclusively, so that it knows whether the file is its own; a name that turns
// up or goes meanwhile is tried again.
vorncore::LockFile OpenOrMakeLockFile(int locks, const char* name, bool& made) noexcept {
    // O_NONBLOCK: whatever sits at the name, opening it must not wait (a FIFO would).
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    made = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (MayCreate()) {
            vorncore::LockFile fd(gLockFiles.Open(locks, name, kFlags | O_CREAT | O_EXCL, kLockFileMode));
            if (fd || errno != EEXIST) {
                made = static_cast<bool>(fd);
                return fd;
            }
        }
        vorncore::LockFile fd(gLockFiles.Open(locks, name, kFlags, 0));
        if (fd || errno != ENOENT || !MayCreate()) return fd;
    }
    return vorncore::LockFile();
}

timespec Now() noexcept {
    timespec now {};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail: a clock Linux always has, a valid address
    return now;
}

// Nanoseconds from a to b.
long long Elapsed(const timespec& a, const timespec& b) noexcept {
    return (static_cast<long long>(b.tv_sec) - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
}

}  // namespace

namespace vorncore {

void CloseLockFile(int fd) noexcept { gLockFiles.Close(fd); }

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one line for each way it fails.
LockFile OpenLockFile(const char* name) noexcept {
    const vorn::UniqueFd run(::open(kRunFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!run) {
        const ErrnoKept kept;
        VORN_LOG_ERR("Failed to open %s. %s", kRunFolder, vorn::ErrorText(errno).c_str());
        return LockFile();
    }
    const vorn::UniqueFd vorn = OpenTrustedFolder(run.get(), kVornFolderName, kVornFolderMode, "/run/vorn");
    if (!vorn) return LockFile();
    const vorn::UniqueFd locks = OpenTrustedFolder(vorn.get(), kLockFolderName, kLockFolderMode, "/run/vorn/lock");
    if (!locks) return LockFile();
    bool made = false;
    LockFile fd = OpenOrMakeLockFile(locks.get(), name, made);
    if (!fd) {
        const ErrnoKept kept;
        if (errno == ELOOP) {
            VORN_LOG_ERR("Lock file /run/vorn/lock/%s is not a regular file of root's; refusing it.", name);
        } else if (errno == ENOENT && !MayCreate()) {
            VORN_LOG_ERR("Lock file /run/vorn/lock/%s does not exist, and only root may make it.", name);
        } else {
            VORN_LOG_ERR("Failed to open lock file /run/vorn/lock/%s. %s", name, vorn::ErrorText(errno).c_str());
        }
        return fd;
    }
    const auto refuse = [&]() noexcept {
        RemoveIfMade(made, locks.get(), name, 0);
        return LockFile();
    };
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) {
        const ErrnoKept kept;
        VORN_LOG_ERR("Failed to examine lock file /run/vorn/lock/%s. %s", name, vorn::ErrorText(errno).c_str());
        return refuse();
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != 0) {
        VORN_LOG_ERR("Lock file /run/vorn/lock/%s is not a regular file of root's; refusing it.", name);
        errno = EPERM;
        return refuse();
    }
    // An earlier build left its lock files readable by all, so that anyone could hold them.
    if ((info.st_mode & 07777) != kLockFileMode && ::fchmod(fd.get(), kLockFileMode) != 0) {
        const ErrnoKept kept;
        VORN_LOG_ERR("Failed to set the mode of lock file /run/vorn/lock/%s. %s", name, vorn::ErrorText(errno).c_str());
        return refuse();
    }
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
        timespec pause {0, static_cast<long>(left < kRetryNanoseconds ? left : kRetryNanoseconds)};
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
    vorncore::LockFile fd = vorncore::OpenLockFile(name);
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
    *slot = Hold {id, fd.release(), 1};
    return 0;
}

VLIBC_API int VLIBCFileUnlock(int lockWord) noexcept {
    Hold* held = FindHold(static_cast<unsigned>(lockWord) >> 8);
    if (held == nullptr) return 0;
    if (--held->depth == 0) {
        // Closing, not LOCK_UN: a description shared with another process (a child made
        // without the C library's fork, which keeps it until it execs) must not lose the lock
        // through this release.
        vorncore::CloseLockFile(held->fd);
        *held = Hold {};
    }
    return 0;
}

}  // extern "C"
