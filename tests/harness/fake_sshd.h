/* SPDX-License-Identifier: MIT */
// Fake daemon processes whose process title (argv[0]) the test chooses.
#pragma once

#include <sys/types.h>

#include <string>

namespace vorntest {

// How a fake daemon ended.
enum class Fate {
    Killed,  // by signal 9
    HungUp,  // by signal 1
    Spared,  // still running when Finish() ended it with signal 15
    Other,
};
const char* FateName(Fate fate);

class FakeSshd {
public:
    // Starts a process titled `title` and returns once it is ready for signals (throws when it
    // is not ready within 10 s). With otherPidNamespace it is the first process of a PID
    // namespace of its own; it runs as uid (and the group of that number), root by default.
    explicit FakeSshd(const std::string& title, bool otherPidNamespace = false, uid_t uid = 0);
    FakeSshd(FakeSshd&& other) noexcept;
    FakeSshd& operator=(FakeSshd&&) = delete;
    FakeSshd(const FakeSshd&) = delete;
    ~FakeSshd();

    pid_t pid() const { return pid_; }
    // Whether the process has not ended yet; it is left as it is.
    bool Running() const;
    // Sends signal 15 and reaps the process, telling how it ended. A signal the library sent
    // earlier always wins over this one; a process that outlives signal 15 by 10 s is killed
    // and counts as Other. Later calls return the same fate.
    Fate Finish();

private:
    pid_t pid_ = -1;
    bool finished_ = false;
    Fate fate_ = Fate::Other;
};

}  // namespace vorntest
