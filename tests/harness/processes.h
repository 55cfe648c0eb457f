/* SPDX-License-Identifier: MIT */
// Child processes for tests: a body run with a deadline, and a lock held as another user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace vorntest {

inline constexpr uid_t kNobody = 65534;
inline constexpr int kTimedOut = -2;

// Reaps the child pid into *status once it ends; one still running at deadline is killed with
// signal 9 and reaped, and the answer is false.
bool ReapWithin(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status);

// Runs body in a forked child and returns the exit status it returns; -1 when a signal ended
// it; kTimedOut (after killing it) when it did not end within deadline.
int RunInChild(const std::function<int()>& body, std::chrono::milliseconds deadline = std::chrono::seconds(30));

// A child process that takes something (a lock) and keeps it until this object goes, or until
// ReleaseLater's delay has passed; the child's exit lets go of whatever it held.
class ChildHolder {
public:
    ChildHolder(const ChildHolder&) = delete;
    ChildHolder& operator=(const ChildHolder&) = delete;
    ~ChildHolder();

    // Lets go after delayMs milliseconds, without waiting for it.
    void ReleaseLater(int delayMs);
    // Lets go now and waits for the holder to end.
    void Release();

protected:
    // Runs take in the child; throws (naming what) when it does not succeed within 10 s.
    ChildHolder(const std::function<bool()>& take, const std::string& what);

private:
    pid_t pid_ = -1;
    pid_t sleeper_ = -1;
    int release_ = -1;
};

// Opens path read-only as uid and holds flock(2) operation on it.
class HeldFlock : public ChildHolder {
public:
    HeldFlock(const std::string& path, uid_t uid, int operation);
};

// Holds one of the core library's locks (lockWord, exclusive).
class CoreLockHolder : public ChildHolder {
public:
    explicit CoreLockHolder(int lockWord);
};

}  // namespace vorntest
