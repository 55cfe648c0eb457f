// The system-wide lock: one flock(2)-locked file a lock, held per thread.
#include "core_private.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <climits>
#include <ctime>

namespace {

constexpr char kRunFolder[] = "/run/vorn";
constexpr char kLockFolder[] = "/run/vorn/lock";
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

bool MakeFolder(const char* path) noexcept {
    return ::mkdir(path, 0755) == 0 || errno == EEXIST;
}

timespec Now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Nanoseconds from a to b.
long long Elapsed(const timespec& a, const timespec& b) noexcept {
    return (static_cast<long long>(b.tv_sec) - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
}

// Tries every ~10 ms until the lock is granted or waitSeconds have passed.
bool TryFor(int fd, int operation, int waitSeconds) noexcept {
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

}  // namespace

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
    if (!MakeFolder(kRunFolder) || !MakeFolder(kLockFolder)) {
        VORNCORE_FAIL(VLIBC_ERR_WRITE);
        return -1;
    }
    char path[sizeof kLockFolder + 16];
    std::snprintf(path, sizeof path, "%s/%06X.lock", kLockFolder, id);
    vorn::UniqueFd fd(::open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
        VORNCORE_FAIL(VLIBC_ERR_READ);
        return -1;
    }
    const int operation = mode == VLIBC_LOCK_SH ? LOCK_SH : LOCK_EX;
    if ((ops & VLIBC_LOCK_NB) != 0) {
        if (!TryFor(fd.get(), operation, wait)) {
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
