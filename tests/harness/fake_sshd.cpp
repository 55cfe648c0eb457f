// SPDX-License-Identifier: MIT
#include "fake_sshd.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vorntest {
namespace {

// Bounds the wait for the ready byte as well as the wait for the end after signal 15.
constexpr int kDeadlineMs = 10000;

// Whether the child pid has ended, or ends within timeoutMs; it is not reaped.
bool EndsWithin(pid_t pid, int timeoutMs) {
    // A pidfd becomes readable when its process ends, which gives a wait with a timeout and leaves
    // the exit status for waitpid.
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) return true;  // no handle to wait on: the caller's waitpid decides
    pollfd ended {handle, POLLIN, 0};
    int polled;
    while ((polled = poll(&ended, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    close(handle);
    return polled == 1;
}

}  // namespace

const char* FateName(Fate fate) {
    switch (fate) {
    case Fate::Killed: return "killed";
    case Fate::HungUp: return "hung up";
    case Fate::Spared: return "spared";
    case Fate::Other: break;
    }
    return "other";
}

FakeSshd::FakeSshd(const std::string& title, bool otherPidNamespace, uid_t uid) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // A raw clone behaves as fork here, and can give the child a PID namespace of its own.
    const long flags = SIGCHLD | (otherPidNamespace ? CLONE_NEWPID : 0);
    const pid_t pid = static_cast<pid_t>(syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr));
    if (pid < 0) throw std::runtime_error("clone failed");
    if (pid == 0) {
        dup2(ready[1], STDOUT_FILENO);
        // The user is changed last, because a process that has given up root may no longer change
        // its groups.
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
        char* const argv[] = {const_cast<char*>(title.c_str()), nullptr};
        execv(FAKE_SSHD_PATH, argv);
        _exit(127);
    }
    // With the parent's copy closed, a child that dies before it is ready ends the pipe, and the
    // read returns 0 without waiting out the deadline.
    close(ready[1]);
    char byte = 0;
    ssize_t n = -1;
    pollfd readable {ready[0], POLLIN, 0};
    int polled;
    while ((polled = poll(&readable, 1, kDeadlineMs)) < 0 && errno == EINTR) {
    }
    if (polled == 1) {
        while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
        }
    }
    close(ready[0]);
    pid_ = pid;
    // n is 1 when the ready byte came, 0 when the child ended first and -1 after a timeout. Finish
    // reaps the child here, since no destructor runs for an object whose constructor throws.
    if (n != 1) {
        Finish();
        throw std::runtime_error("fake daemon did not start");
    }
}

FakeSshd::FakeSshd(FakeSshd&& other) noexcept : pid_(other.pid_), finished_(other.finished_), fate_(other.fate_) {
    // With finished_ set, Finish on the moved-from object returns early and never reaches kill
    // with -1, which would signal every process it may.
    other.pid_ = -1;
    other.finished_ = true;
}

FakeSshd::~FakeSshd() {
    if (pid_ > 0) Finish();
}

bool FakeSshd::Running() const {
    if (finished_) return false;
    siginfo_t info {};
    // WNOWAIT leaves an ended child to be reaped by Finish; si_pid stays 0 while the child still
    // runs.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

Fate FakeSshd::Finish() {
    if (finished_) return fate_;
    finished_ = true;
    // Harmless if the process has already ended: it has not been reaped, so its pid cannot belong
    // to another process.
    kill(pid_, SIGTERM);
    if (!EndsWithin(pid_, kDeadlineMs)) {
        kill(pid_, SIGKILL);  // it did not answer signal 15: that is no fate the tests expect
        waitpid(pid_, nullptr, 0);
        return fate_ = Fate::Other;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return fate_ = Fate::Other;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return fate_ = Fate::Killed;
    // The fake daemon exits with 100 plus the signal's number: 101 for signal 1, and 115 for the
    // signal 15 sent above.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 100 + SIGHUP) return fate_ = Fate::HungUp;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 100 + SIGTERM) return fate_ = Fate::Spared;
    return fate_ = Fate::Other;
}

}  // namespace vorntest
