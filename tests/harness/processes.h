// Child processes for tests: a body run with a deadline, and a lock held as another user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace vorntest {

inline constexpr uid_t kNobody = 65534;
inline constexpr int kTimedOut = -2;

// Runs body in a forked child and returns the exit status it returns; -1 when a signal ended
// it; kTimedOut (after killing it) when it did not end within deadline.
int RunInChild(const std::function<int()>& body, std::chrono::milliseconds deadline = std::chrono::seconds(30));

// A child process that opens path read-only as uid and holds flock(2) operation on it, until
// this object goes. Throws when the lock cannot be had.
class HeldFlock {
public:
    HeldFlock(const std::string& path, uid_t uid, int operation);
    HeldFlock(const HeldFlock&) = delete;
    HeldFlock& operator=(const HeldFlock&) = delete;
    ~HeldFlock();

private:
    void Release();

    pid_t pid_ = -1;
    int release_ = -1;
};

// A child process that holds one of the core library's locks (lockWord, exclusive) until this
// object goes, or until ReleaseLater's delay has passed. Throws when it cannot take the lock.
class CoreLockHolder {
public:
    explicit CoreLockHolder(int lockWord);
    CoreLockHolder(const CoreLockHolder&) = delete;
    CoreLockHolder& operator=(const CoreLockHolder&) = delete;
    ~CoreLockHolder();

    // Lets go after delayMs milliseconds, without waiting for it.
    void ReleaseLater(int delayMs);
    // Lets go now and waits for the holder to end.
    void Release();

private:
    pid_t pid_ = -1;
    pid_t sleeper_ = -1;
    int release_ = -1;
};

}  // namespace vorntest
