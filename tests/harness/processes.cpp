// SPDX-License-Identifier: MIT
#include "processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "vorn/unique_fd.h"
#include "vorncore.h"

namespace vorntest {

// Forks children for tests and bounds how long the parent waits for them. A child either runs a
// body to its end or takes a lock and keeps it while its end of a pipe stays open. Two pipes link
// a holder to its parent: one carries the child's answer, the other only ever signals by closing.
// The kernel drops the lock when the holder exits, so letting go means ending that process and
// reaping it.
bool ReapWithin(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
    const vorn::UniqueFd handle(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (handle) {
        pollfd ended {handle.get(), POLLIN, 0};
        int polled;
        do {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The time left is worked out anew after each EINTR, so signals do not stretch the
            // deadline. It is clamped to 0 because poll takes a negative timeout as endless.
            polled = poll(&ended, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        } while (polled < 0 && errno == EINTR);
        if (polled == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return false;
        }
    }
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

int RunInChild(const std::function<int()>& body, std::chrono::milliseconds deadline) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(body());
    int status = 0;
    if (!ReapWithin(pid, std::chrono::steady_clock::now() + deadline, &status)) return kTimedOut;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildHolder::ChildHolder(const std::function<bool()>& take, const std::string& what) {
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // With its own copy of the write end open, the child's read below would never see end of
        // file.
        close(release[1]);
        const char took = take() ? 'Y' : 'N';
        if (write(ready[1], &took, 1) != 1) _exit(1);
        char byte;
        while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char took = 'N';
    pollfd answer {ready[0], POLLIN, 0};
    // A child that dies before answering closes the pipe: poll wakes, read returns 0, and the
    // answer counts as N.
    if (poll(&answer, 1, 10000) != 1 || read(ready[0], &took, 1) != 1) took = 'N';
    close(ready[0]);
    if (took != 'Y') {
        // The destructor does not run when a constructor throws, so the child is ended here.
        Release();
        throw std::runtime_error("cannot hold " + what);
    }
}

ChildHolder::~ChildHolder() { Release(); }

void ChildHolder::ReleaseLater(int delayMs) {
    sleeper_ = fork();
    if (sleeper_ == 0) {
        usleep(static_cast<useconds_t>(delayMs) * 1000);
        _exit(0);  // closes the inherited write end: the holder lets go
    }
    close(release_);
    release_ = -1;
}

void ChildHolder::Release() {
    if (release_ >= 0) close(release_);
    release_ = -1;
    for (pid_t* pid : {&pid_, &sleeper_}) {
        if (*pid > 0) waitpid(*pid, nullptr, 0);
        *pid = -1;
    }
}

HeldFlock::HeldFlock(const std::string& path, uid_t uid, int operation)
    : ChildHolder(
          [&] {
              // The group goes first: after setuid the process may no longer change it.
              if (setgid(uid) != 0 || setuid(uid) != 0) return false;
              const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
              return fd >= 0 && flock(fd, operation) == 0;
          },
          "a lock on " + path) {}

CoreLockHolder::CoreLockHolder(int lockWord)
    : ChildHolder([lockWord] { return VLIBCFileLock(lockWord, 0) == 0; }, "the core library's lock") {}

}  // namespace vorntest
